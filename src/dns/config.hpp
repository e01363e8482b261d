#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vx::dns {

// What the daemon takes from a resolv.conf file.
struct config_t {
  // In file order; duplicates stay.
  std::vector<boost::asio::ip::address> nameservers;
  // From the last `domain` or `search` item.
  std::vector<std::string> search;
  std::optional<std::uint32_t> attempts;
  std::optional<std::uint32_t> timeout; // seconds
  std::optional<std::uint32_t> ndots;

  bool operator==(const config_t&) const = default;
};

// Reads the resolver file at path. Throws boost::system::system_error when
// the file cannot be opened or read, std::runtime_error when it names no
// usable name server.
config_t load_config(const std::string& path);

// The same reading of a text already in memory. Nothing in a text is an
// error: unknown lines and unusable values are skipped, so the result may
// have no name servers.
config_t parse_config(std::string_view text);

} // namespace vx::dns
