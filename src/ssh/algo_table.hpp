#pragma once

#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zt::ssh::transport {

// Algorithms by name in preference order: names are unique, lookup is
// hashed, iteration follows the order of registration, and registering a
// name again moves it to the end.
template <class Entry>
class algo_table_t {
public:
  algo_table_t() = default;
  // The index points into the list's nodes.
  algo_table_t(const algo_table_t&) = delete;
  algo_table_t& operator=(const algo_table_t&) = delete;

  void add(const std::string& name, Entry entry) {
    if (auto it = index_.find(name); it != index_.end()) {
      auto node = it->second;
      index_.erase(it);
      entries_.erase(node);
    }
    entries_.emplace_back(name, std::move(entry));
    auto node = std::prev(entries_.end());
    index_.emplace(std::string_view(node->first), node);
  }

  // Null when the name is not registered.
  const Entry* find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  bool contains(std::string_view name) const { return index_.count(name) != 0; }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& entry : entries_) {
      result.push_back(entry.first);
    }
    return result;
  }

private:
  using list_t = std::list<std::pair<std::string, Entry>>;
  list_t entries_;
  std::unordered_map<std::string_view, typename list_t::iterator> index_;
};

}  // namespace zt::ssh::transport
