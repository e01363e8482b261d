#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <utility>

#include "share/party.hpp"

namespace vx::lindle {

// Items waiting by party, taken by turns: one item of each party that has
// any, in the order the parties came, round and round. An item of a party
// that has few waits at most one turn of each other party, however many
// items those have waiting. Each step costs a map look-up, whatever waits.
template <class Item>
class party_turns_t {
public:
  bool empty() const noexcept { return turns_.empty(); }
  std::size_t size() const noexcept { return size_; }
  // Parties with an item waiting.
  std::size_t parties() const noexcept { return turns_.size(); }

  void push(const share::party_t& party, Item item)
  {
    auto [queue, added] = queues_.try_emplace(party);
    if (added) turns_.push_back(queue);
    queue->second.push_back(std::move(item));
    ++size_;
  }

  // The item whose turn it is. Not empty.
  const Item& front() const { return turns_.front()->second.front(); }

  // Takes the item whose turn it is; its party's next item, if any, waits
  // for the party's next turn. Not empty.
  Item pop()
  {
    const auto queue = turns_.front();
    turns_.pop_front();
    Item item = std::move(queue->second.front());
    queue->second.pop_front();
    --size_;
    if (queue->second.empty()) queues_.erase(queue);
    else turns_.push_back(queue);
    return item;
  }

  // The party whose turn it is lets it pass: it takes its next turn behind
  // the others, its items as they were. Not empty.
  void pass()
  {
    turns_.push_back(turns_.front());
    turns_.pop_front();
  }

  // Takes the oldest item of `party`, out of turn (one that has gone stale
  // there). Costs a walk over the parties with items waiting when it empties
  // the party's queue. Not empty for `party`.
  Item pop_oldest_of(const share::party_t& party)
  {
    const auto queue = queues_.find(party);
    Item item = std::move(queue->second.front());
    queue->second.pop_front();
    --size_;
    if (queue->second.empty()) {
      turns_.erase(std::find(turns_.begin(), turns_.end(), queue));
      queues_.erase(queue);
    }
    return item;
  }

  // Everything, the parties' queues emptied.
  void clear()
  {
    turns_.clear();
    queues_.clear();
    size_ = 0;
  }

private:
  using queues_t = std::map<share::party_t, std::deque<Item>>;
  queues_t queues_;
  // The parties with items, the one whose turn it is first.
  std::deque<typename queues_t::iterator> turns_;
  std::size_t size_ = 0;
};

}  // namespace vx::lindle
