#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vx::channel::url {

// The longest URL that is checked, on either side of the channel: far above
// any URL the web uses (servers refuse request lines past 8 to 32 KiB). A
// longer one is refused as a bad request and never passed on.
inline constexpr std::size_t max_url_size = 256 * 1024;

// Why a URL of `size` bytes is refused, as both sides answer it; nothing when
// it may be checked.
inline std::optional<std::string> url_size_refusal(std::size_t size)
{
  if (size <= max_url_size) return std::nullopt;
  return "URL of " + std::to_string(size) + " bytes is longer than the " + std::to_string(max_url_size) +
         " a check may have";
}

}  // namespace vx::channel::url
