#pragma once

#include <cstddef>

namespace vx::channel::file {

// Files one requester may have being scanned at once. A requester offers the
// files it is checking now and each costs a Pellow job, a chunk request and
// the entry that waits for it; a busy host checks a few dozen at a time, and
// the requesting side here offers one file per local scan. Past the bound a
// newly offered file is answered unknown at once.
inline constexpr std::size_t max_client_interests = 4096;
// The same, summed over the FILE channels of one node link, so that a peer
// gains little by opening more channels: four channels at the full bound.
inline constexpr std::size_t max_link_interests = 16384;
// The same, summed over every requester of the node, local or linked, so
// that many links or local clients gain little either: four links at the
// full bound.
inline constexpr std::size_t max_node_interests = 4 * max_link_interests;

struct interest_limits_t {
  std::size_t client = max_client_interests;
  std::size_t link = max_link_interests;
  std::size_t node = max_node_interests;
};

// Which bound stops a requester from having more files scanned.
enum class interest_bound_t { client, link, node };
inline constexpr std::size_t interest_bound_count = 3;

struct interest_room_t {
  // New files that may start a scan now.
  std::size_t files;
  // The bound that sets `files`: the narrowest one's when several leave the same.
  interest_bound_t bound;
};

// Pure: the room a requester with `client_interests` files being scanned has,
// when its link (or the requester alone, off a link) has `link_interests`
// and the node `node_interests`.
interest_room_t interest_room(std::size_t client_interests, std::size_t link_interests, std::size_t node_interests,
                              const interest_limits_t& limits);

}  // namespace vx::channel::file
