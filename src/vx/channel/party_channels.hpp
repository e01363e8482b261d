#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx::channel {

// The channels of one type that one party holds, so that what they hold
// can be counted together against the party's bounds and share. A party is
// named by a key: the source of a peer's links (party_key), one link by its
// serial, which no later link reuses, or the uid of local clients (uid_key).
// A channel without a key counts alone. `Held` is what the group keeps
// counted as its channels' work starts and ends, so that weighing a request
// against the party's share costs the same however many channels the party
// has.
template <class Channel, class Held = std::size_t>
class party_channels_t {
public:
  using key_t = std::optional<std::string>;

  explicit party_channels_t(key_t key) : key_(std::move(key)) {}

  party_channels_t(const party_channels_t&) = delete;
  party_channels_t& operator=(const party_channels_t&) = delete;

  // The group of the channels in `channels` (each with its group given by
  // `group_of`) that `key` names; a new group if none does.
  template <class Channels, class GroupOf>
  static std::shared_ptr<party_channels_t> shared_for(const key_t& key, const Channels& channels, GroupOf group_of) {
    if (key) {
      for (const auto& channel : channels)
        if (channel && group_of(*channel)->key() == key) return group_of(*channel);
    }
    return std::make_shared<party_channels_t>(key);
  }

  const key_t& key() const { return key_; }
  // The channels of the party, the newest last.
  const std::vector<const Channel*>& channels() const { return channels_; }
  void join(const Channel& channel) { channels_.push_back(&channel); }
  void leave(const Channel& channel) {
    channels_.erase(std::remove(channels_.begin(), channels_.end(), &channel), channels_.end());
  }

  // Kept by the channels as their work starts and ends.
  Held held{};

  // What `count` gives for each channel, added up: for what changes too
  // often to be kept (an aux file's blocks on disk).
  template <class Count>
  auto total(Count count) const {
    std::invoke_result_t<Count, const Channel&> sum{};
    for (const Channel* channel : channels_) sum += std::invoke(count, *channel);
    return sum;
  }

private:
  key_t key_;
  std::vector<const Channel*> channels_;
};

// The key of one link's channels: its serial; none without one.
inline std::optional<std::string> link_key(std::optional<std::uint64_t> serial) {
  if (!serial) return std::nullopt;
  return "link " + std::to_string(*serial);
}

// The party a link's channels count for: the source the peer connected from
// (vx::link::link_t::source), which a peer cannot multiply as it can keys
// and links; a link this node opened has none and counts by itself.
inline std::optional<std::string> party_key(std::optional<std::uint64_t> serial, const std::string& source) {
  if (!source.empty()) return "source " + source;
  return link_key(serial);
}

// The key of the local clients of one uid (io::local_client_uid), all of
// whose connections are one party: a connection costs nothing to multiply.
// It never names a peer's party, whose keys start "source " or "link ".
inline std::string uid_key(std::uint64_t uid) { return "uid " + std::to_string(uid); }

// How the party is named in the log.
inline const char* party_word(const std::string& source) { return source.empty() ? "link" : "source"; }

}  // namespace vx::channel
