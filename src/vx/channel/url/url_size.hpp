#pragma once

#include <cstddef>

namespace vx::channel::url {

// The longest URL that is checked, on either side of the channel: far above
// any URL the web uses (servers refuse request lines past 8 to 32 KiB). A
// longer one is refused as a bad request and never passed on.
inline constexpr std::size_t max_url_size = 256 * 1024;

}  // namespace vx::channel::url
