#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "io/message_size.hpp"

namespace vx::channel::url {

// The longest URL that is checked, on either side of the channel: far above
// any URL the web uses (servers refuse request lines past 8 to 32 KiB). A
// longer one is refused as a bad request and never passed on.
inline constexpr std::size_t max_url_size = 256 * 1024;
static_assert(max_url_size >= 32 * 1024, "every URL a web server takes is checked");

// What a check's message holds beside its URL: the envelope, the serial and
// the addresses, room for 3,000 IPv6 addresses where a host has a handful.
inline constexpr std::size_t url_envelope_allowance = 64 * 1024;

// The largest message a peer's URL channel carries: a longer frame ends the
// channel as soon as its length arrives, before its bytes are held.
inline constexpr std::size_t max_url_message_size = max_url_size + url_envelope_allowance;
static_assert(max_url_message_size < io::max_message_size, "tighter than what every stream takes");

// Why a URL of `size` bytes is refused, as both sides answer it; nothing when
// it may be checked.
inline std::optional<std::string> url_size_refusal(std::size_t size)
{
  if (size <= max_url_size) return std::nullopt;
  return "URL of " + std::to_string(size) + " bytes is longer than the " + std::to_string(max_url_size) +
         " a check may have";
}

}  // namespace vx::channel::url
