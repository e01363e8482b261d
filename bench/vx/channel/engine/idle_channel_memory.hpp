#pragma once

// What one idle channel a peer opened costs the serving node, for each kind
// of channel, measured over real links: this process serves as the daemon
// does (node acceptor, link store, channel acceptor and the kind's serving
// side), a child process is the peer that opens the links and channels and
// then ends, closing all its links at once.

#include <cstddef>
#include <string>

namespace vx::bench {

enum class channel_kind_t { file, url, engine };

struct idle_channels_t {
  std::string kind;
  std::size_t links = 0;
  std::size_t channels = 0;
  // What one more idle channel on a link holds: heap as the allocator counts
  // it, and the anonymous resident memory it took.
  double heap_per_channel = 0;
  double resident_per_channel = 0;
  // Once the peer's process ended: the longest the loop took to come back
  // to a handler that posts itself again at once, and how long until every
  // channel and link had gone.
  double longest_turn_seconds = 0;
  double teardown_seconds = 0;
  // Empty when every channel opened and went.
  std::string failure;
};

// `links` links of `channels_per_link` channels each.
idle_channels_t measure_idle_channels(channel_kind_t kind, std::size_t links, std::size_t channels_per_link);

}  // namespace vx::bench
