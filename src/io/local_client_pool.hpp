#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "cf/log_throttle.hpp"
#include "io/local_client_share.hpp"
#include "share/holders.hpp"
#include "share/party.hpp"

namespace vx::io {

// The local connections that hold places of one pool (a socket's client
// slots, or the descriptors all local clients may hold), by uid and, within
// a uid, oldest first. What the places are is the caller's: the pool counts
// and finds the connection to give way; local_client_share decides.
class local_client_pool_t {
public:
  // A connection in the pool.
  class member_t {
  public:
    // No message under way and no request of its client still being
    // served: closing it loses nothing its client sent or waits for.
    virtual bool idle() const = 0;

  protected:
    ~member_t() = default;
  };

  using position_t = share::holders_t<member_t>::position_t;

  // `places` is asked at each decision: it may follow a limit that changes.
  explicit local_client_pool_t(std::function<std::size_t()> places) : places_(std::move(places)) {}
  local_client_pool_t(const local_client_pool_t&) = delete;
  local_client_pool_t& operator=(const local_client_pool_t&) = delete;

  std::size_t places() const { return places_(); }
  std::size_t count() const noexcept { return holders_.all(); }
  std::size_t held_by(const share::party_t& uid) const { return holders_.held_by(uid); }

  position_t add(const share::party_t& uid, member_t& member);
  void remove(const position_t& position);

  // What a new connection of `uid` finds, with one connection of `gone`
  // left out (one that gives way in another pool and so leaves this one).
  share::holdings_t holdings(const share::party_t& uid, const std::optional<share::party_t>& gone = std::nullopt) const;
  // The newest idle connection, other than `spared`, of the uid that holds
  // most besides `uid`, or of the next while one holds more than `share`
  // and has none idle; null when there is none. With one connection of
  // `gone` left out, as for holdings(), and `spared` being that one.
  member_t* newest_idle_of_most(const share::party_t& uid, std::size_t share, const member_t* spared = nullptr,
                                const std::optional<share::party_t>& gone = std::nullopt) const;

  // Told once per interval when a connection gives way, or one is refused
  // for a full pool or for its reserve.
  util::log_throttle_t displacement_log;
  util::log_throttle_t refusal_log;
  util::log_throttle_t reserve_log;

private:
  std::function<std::size_t()> places_;
  share::holders_t<member_t> holders_;
  // The order of the last connection added.
  std::uint64_t added_ = 0;
};

// The descriptors that the local clients of all local sockets together hold:
// at most local_client_descriptor_part of the descriptor limit, read at each
// decision.
std::shared_ptr<local_client_pool_t> local_client_descriptors();

}  // namespace vx::io
