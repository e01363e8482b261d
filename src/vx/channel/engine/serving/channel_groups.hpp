#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>

namespace vx::channel::engine {

// The ENGINE channels grouped by what they share with the others of their
// group (the channels of one node link their counts against the link's
// bounds; those of one party the throttles of their log lines), by a key:
// a channel that comes finds its group, and one that goes leaves it, without
// a walk over the other channels. A group goes with its last channel.
template <class Key, class State>
class channel_groups_t {
  struct group_t {
    State state;
    std::size_t channels = 0;
  };

public:
  // One channel's place in its group, until it goes. A channel of no key
  // has a state of its own.
  class member_t {
  public:
    member_t(channel_groups_t& groups, const std::optional<Key>& key) : groups_(groups) {
      if (!key) {
        alone_ = std::make_unique<State>();
        return;
      }
      entry_ = &*groups_.groups_.try_emplace(*key).first;
      ++entry_->second.channels;
    }
    ~member_t() {
      if (entry_ == nullptr || --entry_->second.channels != 0) return;
      groups_.groups_.erase(groups_.groups_.find(entry_->first));
    }

    member_t(const member_t&) = delete;
    member_t& operator=(const member_t&) = delete;

    State& state() noexcept { return entry_ != nullptr ? entry_->second.state : *alone_; }
    const State& state() const noexcept { return entry_ != nullptr ? entry_->second.state : *alone_; }

  private:
    channel_groups_t& groups_;
    // Stays where it is while other groups come and go.
    typename std::unordered_map<Key, group_t>::value_type* entry_ = nullptr;
    std::unique_ptr<State> alone_;
  };

  channel_groups_t() = default;
  channel_groups_t(const channel_groups_t&) = delete;
  channel_groups_t& operator=(const channel_groups_t&) = delete;

  // Groups with a channel.
  std::size_t size() const noexcept { return groups_.size(); }

private:
  std::unordered_map<Key, group_t> groups_;
};

}  // namespace vx::channel::engine
