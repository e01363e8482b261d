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

struct interest_limits_t {
  std::size_t client = max_client_interests;
  std::size_t link = max_link_interests;
};

// Which bound stops a requester from having more files scanned.
enum class interest_bound_t { client, link };
inline constexpr std::size_t interest_bound_count = 2;

struct interest_room_t {
  // New files that may start a scan now.
  std::size_t files;
  // The bound that sets `files`: the client's own when the two leave the same.
  interest_bound_t bound;
};

// Pure: the room a requester with `client_interests` files being scanned has,
// when its link (or the requester alone, off a link) has `link_interests`.
interest_room_t interest_room(std::size_t client_interests, std::size_t link_interests,
                              const interest_limits_t& limits);

}  // namespace vx::channel::file
