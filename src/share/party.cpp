/*
 * Reduces an address, a link serial or a uid to one comparable value. The three factories fill the
 * same fields (kind, 16 address bytes, scope, number) and leave at zero those their kind does not
 * use. Equality and hash run over these fields, so whatever a factory erases makes two peers one
 * party. For printing, text() joins kind_word() and name(), and name() goes through address() for
 * a source.
 */
#include "share/party.hpp"

namespace vx::share {
namespace {

constexpr std::size_t interface_id_bytes = 8;
// Beyond every uid (32 bits): no local client proved one.
constexpr std::uint64_t unknown_uid = std::uint64_t{1} << 32;

}  // namespace

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

party_t party_t::source(const boost::asio::ip::address& from) {
  const boost::asio::ip::address address = unmapped(from);
  if (address.is_v4()) {
    // The mapped form lets address() tell IPv4 from the bytes alone. An IPv6 source cannot look
    // like it, since its last eight bytes, where ff ff would stand, are cleared below.
    const auto mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4());
    return party_t(kind_t::source, mapped.to_bytes(), 0, 0);
  }
  // The scope stays: the kernel names the interface a link-local peer came
  // in on, so peers on one link never take what peers on another one share.
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  auto bytes = v6.to_bytes();
  // Clears bytes 8 to 15, so 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::.
  for (std::size_t i = bytes.size() - interface_id_bytes; i < bytes.size(); ++i) bytes[i] = 0;
  return party_t(kind_t::source, bytes, static_cast<std::uint32_t>(v6.scope_id()), 0);
}

party_t party_t::link(std::uint64_t serial) { return party_t(kind_t::link, {}, 0, serial); }

party_t party_t::uid(std::optional<std::uint32_t> uid) {
  // uid 0 is a real uid, so a missing one needs a number of its own.
  return party_t(kind_t::uid, {}, 0, uid ? std::uint64_t{*uid} : unknown_uid);
}

const char* party_t::kind_word() const noexcept {
  switch (kind_) {
    case kind_t::source:
      return "source";
    case kind_t::link:
      return "link";
    case kind_t::uid:
      return "uid";
  }
  return "party";
}

boost::asio::ip::address party_t::address() const {
  const boost::asio::ip::address_v6 v6(bytes_, scope_);
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  return v6;
}

std::string party_t::name() const {
  // The kind counts here: a link with serial 4294967296 has the same number_ as unknown_uid and
  // still prints its serial.
  if (kind_ == kind_t::uid && number_ == unknown_uid) return "unknown";
  if (kind_ != kind_t::source) return std::to_string(number_);
  const boost::asio::ip::address source = address();
  if (source.is_v4()) return source.to_string();
  // The scope by number, behind the prefix length.
  const std::string network = boost::asio::ip::address_v6(bytes_).to_string() + "/64";
  return scope_ == 0 ? network : network + "%" + std::to_string(scope_);
}

std::string party_t::text() const { return std::string(kind_word()) + " " + name(); }

std::size_t party_t::hash() const noexcept {
  // FNV-1a over what tells parties apart.
  std::uint64_t h = 14695981039346656037ull;
  // Feeds the low byte first, whatever the machine's byte order. Each party feeds 1 + 16 + 4 + 8 =
  // 29 bytes, so neighbouring fields cannot run into each other.
  const auto mix = [&h](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (value >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  mix(static_cast<std::uint64_t>(kind_), 1);
  for (const std::uint8_t byte : bytes_) mix(byte, 1);
  mix(scope_, 4);
  mix(number_, 8);
  return static_cast<std::size_t>(h);
}

std::ostream& operator<<(std::ostream& out, const party_t& party) { return out << party.text(); }

}  // namespace vx::share
