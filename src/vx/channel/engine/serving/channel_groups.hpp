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
    member_t(channel_groups_t& groups, const std::optional<Key>& key) : groups_(groups), key_(key) {
      if (!key_) {
        alone_ = std::make_unique<State>();
        state_ = alone_.get();
        return;
      }
      group_t& group = groups_.groups_[*key_];
      ++group.channels;
      state_ = &group.state;
    }
    ~member_t() {
      if (!key_) return;
      const auto found = groups_.groups_.find(*key_);
      if (--found->second.channels == 0) groups_.groups_.erase(found);
    }

    member_t(const member_t&) = delete;
    member_t& operator=(const member_t&) = delete;

    State& state() noexcept { return *state_; }
    const State& state() const noexcept { return *state_; }

  private:
    channel_groups_t& groups_;
    std::optional<Key> key_;
    std::unique_ptr<State> alone_;
    State* state_ = nullptr;
  };

  channel_groups_t() = default;
  channel_groups_t(const channel_groups_t&) = delete;
  channel_groups_t& operator=(const channel_groups_t&) = delete;

  // Groups with a channel.
  std::size_t size() const noexcept { return groups_.size(); }

private:
  // Its elements stay where they are while others come and go.
  std::unordered_map<Key, group_t> groups_;
};

}  // namespace vx::channel::engine
