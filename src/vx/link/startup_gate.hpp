#pragma once

#include <cstddef>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace vx::link {

// Bounds on connections that have not finished the handshake, after
// OpenSSH's MaxStartups (begin:rate:full) and PerSourceMaxStartups. A real
// mesh has one handshake per peer node under way at most, and rarely that.
// Handshakes under way from one source (link_source: an IPv4 address or an
// IPv6 /64, a link-local one on each interface apart).
inline constexpr std::size_t max_handshakes_per_source = 32;
// Handshakes under way before new connections are dropped at random...
inline constexpr std::size_t handshake_drop_begin = 256;
// ...this percentage of them, rising linearly to all of them...
inline constexpr unsigned handshake_drop_rate_percent = 30;
// ...at this many handshakes under way.
inline constexpr std::size_t max_handshakes = 1024;
// One source alone never brings on the early drop, so others still start
// their handshakes however fast it connects.
static_assert(max_handshakes_per_source < handshake_drop_begin);
// Descriptors no accepted peer may take, so that links, OrsaD, local clients
// and the daemon's files still find some; at most a quarter of the limit
// (io::descriptor_ceiling).
inline constexpr std::size_t peer_descriptor_reserve = 1024;

struct startup_limits_t {
  std::size_t per_source = max_handshakes_per_source;
  std::size_t begin = handshake_drop_begin;
  unsigned rate_percent = handshake_drop_rate_percent;
  std::size_t full = max_handshakes;
  std::size_t descriptor_reserve = peer_descriptor_reserve;
};

// Decides whether a newly accepted peer connection may start its handshake,
// and counts the handshakes under way per source. Pure: the caller passes
// the descriptor, the limit (io::descriptor_limit) and a random draw.
class startup_gate_t {
public:
  enum class verdict_t { admit, descriptors_reserved, source_full, dropped_early, full };
  static constexpr std::size_t verdict_count = 5;

  explicit startup_gate_t(const startup_limits_t& limits = {}) : limits_(limits) {}

  // `draw` is uniform in [0, 100): the early drop takes it when it is below
  // the drop percentage for the handshakes under way now.
  verdict_t check(const boost::asio::ip::address& address, int descriptor, std::size_t descriptor_limit,
                  unsigned draw) const;

  // A handshake of a peer at that address starts or ends.
  void add(const boost::asio::ip::address& address);
  void remove(const boost::asio::ip::address& address);

  std::size_t pending() const noexcept { return pending_; }
  // Under way from the source of that address.
  std::size_t pending_from(const boost::asio::ip::address& address) const;
  const startup_limits_t& limits() const noexcept { return limits_; }

  // Percent of new connections dropped with `pending` handshakes under way.
  unsigned drop_percent(std::size_t pending) const;
  // The lowest descriptor number an accepted peer may not hold.
  std::size_t descriptor_ceiling(std::size_t descriptor_limit) const;

  // The reason a refused connection is given in the log.
  static const char* describe(verdict_t verdict);

private:
  startup_limits_t limits_;
  std::map<boost::asio::ip::address, std::size_t> per_source_;
  std::size_t pending_ = 0;
};

}  // namespace vx::link
