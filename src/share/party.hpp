#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace vx::share {

// Whom a pool counts work for: what a peer or local client proved, never a
// key, link or connection, which cost nothing to multiply, nor what it
// states. Made in one place from what the connection proved, compared,
// hashed and printed one way by every pool.
class party_t {
public:
  enum class kind_t : std::uint8_t { source, link, uid };

  // The source a peer connects from, which all its nodes share: an IPv4
  // address, or an IPv6 /64, the smallest network a site is given and one
  // host can fill with addresses of its own; a link-local /64 on each
  // interface apart. An IPv4 peer of an IPv6 listener is its IPv4 address.
  static party_t source(const boost::asio::ip::address& from);
  // A link this node opened, by its serial, which no later link reuses: it
  // counts by itself.
  static party_t link(std::uint64_t serial);
  // The local clients of one uid (SO_PEERCRED), or of an unknown one.
  static party_t uid(std::optional<std::uint32_t> uid);

  kind_t kind() const noexcept { return kind_; }
  bool is_source() const noexcept { return kind_ == kind_t::source; }
  // "source", "link" or "uid".
  const char* kind_word() const noexcept;
  // Without the kind: "192.0.2.7", "2001:db8:1:2::/64", "fe80::/64%2" for a
  // link-local one on interface 2, "7", "1000", "unknown".
  std::string name() const;
  // The kind and the name: "source 192.0.2.7", "link 7", "uid unknown".
  std::string text() const;
  // For a source, the network it stands for: its IPv4 address, or its /64
  // with the scope.
  boost::asio::ip::address address() const;
  std::size_t hash() const noexcept;

  friend bool operator==(const party_t&, const party_t&) = default;
  friend auto operator<=>(const party_t&, const party_t&) = default;

private:
  party_t(kind_t kind, const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope, std::uint64_t number)
      : kind_(kind), scope_(scope), number_(number), bytes_(bytes) {}

  kind_t kind_;
  // A source: its network, an IPv4 one in IPv4-mapped form, and the scope.
  std::uint32_t scope_;
  // A link's serial or a uid; unknown_uid for no uid.
  std::uint64_t number_;
  std::array<std::uint8_t, 16> bytes_;
};

std::ostream& operator<<(std::ostream& out, const party_t& party);

// The IPv4 address of an IPv4 peer of an IPv6 listener; any other as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

}  // namespace vx::share

template <>
struct std::hash<vx::share::party_t> {
  std::size_t operator()(const vx::share::party_t& party) const noexcept { return party.hash(); }
};
