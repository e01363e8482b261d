#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>

#include "vx/channel/engine/link_bounds.hpp"

namespace vx::channel::engine {

// Scans one local client may have waiting for a turn; past it a scan is
// refused at once. A real client waits on a handful.
inline constexpr std::size_t max_client_waiting_scans = 4096;
// Scans all local clients together may have waiting. A client with fewer
// than reserved_client_waiting_scans waiting still gets in past it, so that
// a party filling the node's bound over a few connections keeps nobody out;
// with at most 256 local clients the node holds at most 8,192 plus 256 times
// 16 waiting scans. A waiting scan holds about 1.3 KiB besides two copies of
// its path (at most 4095 bytes).
inline constexpr std::size_t max_node_waiting_scans = 2 * max_client_waiting_scans;
inline constexpr std::size_t reserved_client_waiting_scans = 16;
// Turns one client may hold at once: the other half of the channel's turns
// stays for the others, even when its scans never end.
inline constexpr std::size_t max_client_running_scans = max_link_scans / 2;
// The last turns of the channel, which only a client holding no turn may
// take: scans never end by a deadline, so without them two connections
// holding their most would keep every other client's scan waiting until
// they leave. Two honest clients with long queues still hold 192 between
// them.
inline constexpr std::size_t turns_kept_for_clients_holding_none = max_link_scans / 4;
static_assert(reserved_client_waiting_scans < max_client_waiting_scans &&
              max_client_waiting_scans <= max_node_waiting_scans && max_client_running_scans < max_link_scans &&
              max_client_running_scans + turns_kept_for_clients_holding_none < max_link_scans);

// A scan that could not wait for its turn.
class scan_refused_t : public std::runtime_error {
public:
  enum class bound_t { client, node };
  scan_refused_t(bound_t bound, const char* text) : std::runtime_error(text), bound_(bound) {}
  bound_t bound() const { return bound_; }

private:
  bound_t bound_;
};

struct scan_turn_limits_t {
  std::size_t running = max_link_scans;
  std::size_t client_running = max_client_running_scans;
  std::size_t client_waiting = max_client_waiting_scans;
  std::size_t node_waiting = max_node_waiting_scans;
  std::size_t reserved_waiting = reserved_client_waiting_scans;
  std::size_t kept_for_clients_holding_none = turns_kept_for_clients_holding_none;
};

// Who gets the channel's turns for remote scans: at most `running` at once,
// the rest wait, and a turn that comes free goes to the clients with
// waiting scans in rotation, one scan each, so that one client's long queue
// delays another's scan by at most one turn. Clients holding less than
// their fair share (the turns divided among the clients with scans) come
// first, so one whose scans last long does not gather turns while others
// wait. The last `kept_for_clients_holding_none` turns go only to clients
// holding none.
// A client is the local connection that asked (its key is the daemon's own
// object for it, never anything the client says).
class scan_turns_t {
public:
  // Whose scan a turn serves; scans started without a client share the key
  // of none.
  using owner_t = const void*;

  using limits_t = scan_turn_limits_t;

  struct client_t;
  struct turn_t {
    // Runs when a scan that had to wait is let through.
    std::function<void()> admitted;
    client_t* client;
    bool running;
  };
  using turns_t = std::list<turn_t>;
  // A turn moves between lists by splicing, so its handle stays valid until
  // end().
  using handle_t = turns_t::iterator;

  struct client_t {
    owner_t owner;
    turns_t waiting;
    std::size_t running = 0;
  };

  explicit scan_turns_t(const limits_t& limits = {}) : limits_(limits) {}

  // A running turn when there is room, the client may hold one more and
  // no turn is owed to those waiting; a waiting one otherwise. Throws
  // scan_refused_t when the client or the node has as many waiting as it
  // may.
  handle_t take(owner_t owner, std::function<void()> admitted);
  // Ends a running or waiting turn. True when a turn came free that a
  // waiting scan may have: admit() should run soon.
  bool end(handle_t turn);
  // The next waiting scan whose turn it is, now running; none when the room
  // is full or no client with waiting scans may hold another.
  std::optional<handle_t> admit();

  const limits_t& limits() const { return limits_; }
  std::size_t running() const { return running_.size(); }
  std::size_t waiting() const { return waiting_; }
  // Clients with running or waiting scans.
  std::size_t clients() const { return clients_.size(); }

private:
  using clients_t = std::map<owner_t, client_t>;

  // Room for one more turn of this client: below its own bound, and a
  // reserved turn only when it holds none.
  bool may_run(const client_t& client) const;
  // The turns divided among the clients with running or waiting scans.
  std::size_t fair_share() const;
  // The first client after the one served last, wrapping around once, that
  // has a waiting scan and passes `chosen`.
  clients_t::iterator next_waiting(const std::function<bool(const client_t&)>& chosen);

  limits_t limits_;
  clients_t clients_;
  turns_t running_;
  std::size_t waiting_ = 0;
  // Set when a turn came free while scans wait, until admit() has run.
  bool owed_ = false;
  // The client served last; the rotation goes on after it.
  std::optional<owner_t> last_served_;
};

}  // namespace vx::channel::engine
