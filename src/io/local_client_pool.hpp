#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "cf/log_throttle.hpp"
#include "io/local_client_share.hpp"

namespace vx::io {

// The local connections that hold places of one pool (a socket's client
// slots, or the descriptors all local clients may hold), by uid and, within
// a uid, oldest first. What the places are is the caller's: the pool counts
// and finds the connection to give way; local_client_verdict decides.
class local_client_pool_t {
public:
  using uid_t = std::uint64_t;

  // A connection in the pool.
  class member_t {
  public:
    // No message under way and no request of its client still being
    // served: closing it loses nothing its client sent or waits for.
    virtual bool idle() const = 0;

  protected:
    ~member_t() = default;
  };

private:
  struct uid_state_t {
    std::list<member_t*> members;
  };
  using uid_position_t = std::map<uid_t, uid_state_t>::iterator;

public:
  struct position_t {
    uid_position_t uid;
    std::list<member_t*>::iterator member;
  };

  // `places` is asked at each decision: it may follow a limit that changes.
  explicit local_client_pool_t(std::function<std::size_t()> places) : places_(std::move(places)) {}
  local_client_pool_t(const local_client_pool_t&) = delete;
  local_client_pool_t& operator=(const local_client_pool_t&) = delete;

  std::size_t places() const { return places_(); }
  std::size_t count() const noexcept { return count_; }
  std::size_t held_by(uid_t uid) const;

  position_t add(uid_t uid, member_t& member);
  void remove(const position_t& position);
  static uid_t uid_of(const position_t& position) { return position.uid->first; }

  // What a new connection of `uid` finds, with one connection of `gone`
  // left out (one that gives way in another pool and so leaves this one).
  uid_holdings_t holdings(uid_t uid, std::optional<uid_t> gone = std::nullopt) const;
  // The newest idle connection, other than `spared`, of the uid that holds
  // most besides `uid`, or of the next while one holds more than `share`
  // and has none idle; null when there is none. With one connection of
  // `gone` left out, as for holdings(), and `spared` being that one.
  member_t* newest_idle_of_most(uid_t uid, std::size_t share, const member_t* spared = nullptr,
                                std::optional<uid_t> gone = std::nullopt) const;

  // Told once per interval when a connection gives way, or one is refused
  // for a full pool or for its reserve.
  util::log_throttle_t displacement_log;
  util::log_throttle_t refusal_log;
  util::log_throttle_t reserve_log;

private:
  void recount(uid_position_t uid, std::size_t from, std::size_t to);

  std::function<std::size_t()> places_;
  std::size_t count_ = 0;
  std::map<uid_t, uid_state_t> uids_;
  // Each uid holding any, by what it holds: the one holding most is last.
  std::set<std::pair<std::size_t, uid_t>> by_holdings_;
};

// The descriptors that the local clients of all local sockets together hold:
// at most local_client_descriptor_part of the descriptor limit, read at each
// decision.
std::shared_ptr<local_client_pool_t> local_client_descriptors();

}  // namespace vx::io
