#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "cf/log_throttle.hpp"
#include "io/local_client_pool.hpp"
#include "io/message_size.hpp"
#include "io/message_stream.hpp"
#include "io/read_allowance.hpp"
#include "io/send_queue_total.hpp"
#include "share/party.hpp"

namespace vx::io {

// Clients connected to one local socket at once, shared by uid (see
// local_client_share.hpp). Local clients are programs on this host, each
// with a handful of connections at most.
inline constexpr std::size_t max_local_clients = 256;
// A socket's reserve holds the guaranteed parts of eight uids, and a lone
// uid still takes seven eighths of its slots.
static_assert(local_client_reserve(max_local_clients) >= 8 * local_client_guaranteed);
static_assert(most_one_uid_holds(max_local_clients) == max_local_clients - max_local_clients / 8);
// Bytes waiting to be written to one local client before it counts as not
// reading and is closed: two messages of the largest size.
inline constexpr std::size_t max_local_send_queue = 2 * max_message_size;
// Bytes waiting to be written to all clients of one local socket together;
// past it, the client holding the most is closed: four messages of the
// largest size, so that the largest answer always fits beside another.
inline constexpr std::size_t max_local_send_queue_total = 4 * max_message_size;
// Bytes the partial messages of one socket's clients hold together beyond
// the read_buffer_keep bytes each keeps; past it, reading from those that
// need more pauses: four messages of the largest size.
inline constexpr std::size_t max_local_partial_messages = 4 * max_message_size;
// Bytes the partial messages of the clients of one uid hold together, over
// all their connections to a socket: half of it, so that the clients of
// another uid find room for messages of the largest size beside them.
inline constexpr std::size_t max_local_party_partial_messages = max_local_partial_messages / 2;
static_assert(max_local_party_partial_messages >= max_message_size, "one uid's largest message fits its part");
static_assert(max_local_partial_messages - max_local_party_partial_messages >= max_message_size,
              "another uid's largest message fits beside one uid's most");
// How long a client may send nothing of a message it has begun before it is
// closed and what its message held is freed. A local client writes a message
// in one go; only one that stalls on purpose, or hangs, comes near this.
inline constexpr std::chrono::seconds local_message_progress_timeout{30};
// The slowest pace, in bytes a second, at which a message must arrive: one
// it has begun must end within the progress timeout plus its length at this
// rate (65 s for the largest FILE request, about 17.5 min for 64 MiB),
// however its bytes come. A program on this host writes thousands of times
// faster.
inline constexpr std::size_t local_message_min_rate = 64 * 1024;

struct local_client_limits_t {
  std::size_t clients = max_local_clients;
  std::size_t send_queue = max_local_send_queue;
  std::size_t partial_messages = max_local_partial_messages;
  std::size_t send_queue_total = max_local_send_queue_total;
  std::chrono::steady_clock::duration message_progress = local_message_progress_timeout;
  std::size_t party_partial_messages = max_local_party_partial_messages;
  std::size_t message_min_rate = local_message_min_rate;
  // The descriptors the clients share with those of the other local
  // sockets; null for the process's own (local_client_descriptors()).
  std::shared_ptr<local_client_pool_t> descriptors{};
};

// The uid a local connection proved (SO_PEERCRED), or an unknown uid when
// it cannot be read.
share::party_t local_client_party(boost::asio::local::stream_protocol::socket& socket);

// The clients of one local socket: the slots they hold and the descriptors
// they hold with the other sockets' clients, both shared by uid; the read
// allowance their partial messages share (each uid, from the connection's
// credentials, one party of it), and the total of bytes waiting to be
// written to them. Every stream it makes holds it, so it lives as long as
// the last of them.
class local_clients_t : public std::enable_shared_from_this<local_clients_t> {
public:
  explicit local_clients_t(const local_client_limits_t& limits)
      : limits_(limits),
        slots_([clients = limits.clients] { return clients; }),
        descriptors_(limits.descriptors ? limits.descriptors : local_client_descriptors()),
        read_allowance_(std::make_shared<read_allowance_t>(limits.partial_messages, limits.party_partial_messages)),
        send_queue_total_(std::make_shared<send_queue_total_t>(limits.send_queue_total)) {}
  local_clients_t(const local_clients_t&) = delete;
  local_clients_t& operator=(const local_clients_t&) = delete;

  const local_client_limits_t& limits() const noexcept { return limits_; }
  std::size_t count() const noexcept { return slots_.count(); }
  const local_client_pool_t& descriptors() const noexcept { return *descriptors_; }
  const read_allowance_t& read_allowance() const noexcept { return *read_allowance_; }
  const send_queue_total_t& send_queue_total() const noexcept { return *send_queue_total_; }

  // Whether a new connection of `uid` gets a slot and a descriptor: free
  // ones, or those of the newest idle connections of the uids that hold
  // most, which are closed now. The refusal is logged.
  bool admit(const share::party_t& uid);

  // The framed stream over one accepted client, counted while it lives and
  // held to the limits.
  std::unique_ptr<message_stream_t> make_stream(boost::asio::local::stream_protocol::socket&& socket);

  // The socket's path, for the log lines about its clients.
  void set_path(std::string path) { path_ = std::move(path); }

private:
  class stream_t;

  // A message of the clients of `uid` waits because they hold what they may.
  void note_party_bound(read_allowance_t::party_bound_t bound, const share::party_t& uid, std::size_t holds);

  local_client_limits_t limits_;
  local_client_pool_t slots_;
  std::shared_ptr<local_client_pool_t> descriptors_;
  std::shared_ptr<read_allowance_t> read_allowance_;
  std::shared_ptr<send_queue_total_t> send_queue_total_;
  std::string path_;
  util::log_throttle_t party_limit_log_;
  util::log_throttle_t party_share_log_;
};

}  // namespace vx::io
