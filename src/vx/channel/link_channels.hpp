#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vx::channel {

// The channels of one type that arrived on one node link, so that what they
// hold can be counted together against the link's bounds. A link is named by
// its serial, which no later link reuses; a channel without one (a local
// client) counts alone.
template <class Channel>
class link_channels_t {
public:
  explicit link_channels_t(std::optional<std::uint64_t> serial) : serial_(serial) {}

  link_channels_t(const link_channels_t&) = delete;
  link_channels_t& operator=(const link_channels_t&) = delete;

  // The group of the channels in `channels` (each with its group given by
  // `group_of`) that came on the link `serial`; a new group if none did.
  template <class Channels, class GroupOf>
  static std::shared_ptr<link_channels_t> shared_for(std::optional<std::uint64_t> serial, const Channels& channels,
                                                     GroupOf group_of) {
    if (serial) {
      for (const auto& channel : channels)
        if (channel && group_of(*channel)->serial() == serial) return group_of(*channel);
    }
    return std::make_shared<link_channels_t>(serial);
  }

  const std::optional<std::uint64_t>& serial() const { return serial_; }
  void join(const Channel& channel) { channels_.push_back(&channel); }
  void leave(const Channel& channel) {
    channels_.erase(std::remove(channels_.begin(), channels_.end(), &channel), channels_.end());
  }

  // What `count` gives for each channel, added up.
  template <class Count>
  auto total(Count count) const {
    std::invoke_result_t<Count, const Channel&> sum{};
    for (const Channel* channel : channels_) sum += std::invoke(count, *channel);
    return sum;
  }

private:
  std::optional<std::uint64_t> serial_;
  std::vector<const Channel*> channels_;
};

}  // namespace vx::channel
