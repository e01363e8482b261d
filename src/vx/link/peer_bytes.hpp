#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "cf/log_throttle.hpp"
#include "io/message_size.hpp"
#include "share/holders.hpp"
#include "share/party.hpp"
#include "share/rule.hpp"
#include "vx/link/peer_channels.hpp"

namespace vx::link {

// The window a busy channel is given past its idle one (idle_window), so
// that a stream of messages flows without waiting for each window
// adjustment: the SSH library's default window.
inline constexpr std::size_t busy_window = 0x30000;

// What the channels of peers may make the node hold beyond what an idle
// channel holds (idle_channel_bytes, in the pool of channels): each
// message's read buffer from its first byte to its user's release, the
// message waiting whole until its user takes it, and a busy channel's
// window past the idle one, which the peer may fill unasked. Every source
// is sure of two messages of the largest size...
inline constexpr std::size_t guaranteed_source_message_bytes = 2 * io::max_message_size;
// ...while up to eight sources hold some, and of an even part of the node
// with more: a node of any source, and a new one, gets its messages in
// beside those that hold the rest...
inline constexpr std::size_t peer_message_budget = std::size_t{1} << 30;
// ...one source holds at most four (its links' channels together)...
inline constexpr std::size_t max_source_message_bytes = 4 * io::max_message_size;
// ...and a quarter of the node is taken only by sources below their share.
inline constexpr std::size_t peer_message_reserve = peer_message_budget / 4;

inline constexpr share::limits_t peer_message_share{.node = peer_message_budget,
                                                     .party = max_source_message_bytes,
                                                     .guaranteed = guaranteed_source_message_bytes,
                                                     .reserve = peer_message_reserve,
                                                     .guaranteed_shrinks = true,
                                                     .gives_way = true};
// Once the pool has let go of this much since the most it held, the heap's
// free pages go back to the system: what many channels held in small
// buffers (say, as a source's links close) would otherwise stay resident,
// scattered through the heap. Above what an honest node's messages make the
// pool swing by, which large messages return on their own.
inline constexpr std::size_t heap_return_pool_drop = std::size_t{16} << 20;
// What one source alone may hold, with as many links and keys as it likes.
inline constexpr std::size_t max_message_bytes_of_one_source =
    share::rule_t(peer_message_share).most_one_party_holds();

// The largest message fits what a source is sure of beside the busy
// windows of every channel of one link.
static_assert(guaranteed_source_message_bytes >= io::max_message_size + guaranteed_source_channels * busy_window);
// One source leaves the shared room to others, and the reserve besides.
static_assert(max_message_bytes_of_one_source + peer_message_reserve < peer_message_budget);
// Every source holding channels on every link the node accepts is sure of
// the busy windows of a channel of each kind.
static_assert(share::rule_t(peer_message_share).even_share(max_accepted_links) >= channel_kinds * busy_window);

// The pool of peers' message bytes: counted by party (share::party_t; a
// link this node opened counts by itself), each channel's as they are
// taken and given back, and shared by the one rule (peer_message_share). A
// channel whose bytes do not fit waits for them, oldest first among its
// party's; while a party below its even share waits, one at or past its
// share takes none; and one below its share that finds the node full has
// the newest channels of the party that holds most (while past the share)
// closed for it, as many as free what it waits for.
class peer_bytes_t {
public:
  // A channel its party may be asked to give up.
  class closable_t {
  public:
    // As the log names it: "a channel of link …".
    virtual std::string closable_name() const = 0;
    // Closes, not inside this call; its bytes count until it has gone.
    virtual void close_for_bytes() = 0;

  protected:
    ~closable_t() = default;
  };

  // Called once the bytes it waited for are taken; it must only post.
  using waiter_t = std::function<void()>;

  class account_t;

private:
  struct state_t;

public:
  // One channel's bytes, counted for its party until the account goes.
  class account_t {
  public:
    account_t(peer_bytes_t& pool, const share::party_t& party, std::uint64_t order, closable_t& channel);
    // Bytes of something its party is never asked to give up (a
    // connection's output), only counted.
    account_t(peer_bytes_t& pool, const share::party_t& party);
    // Gives back all it holds; a wait under way is dropped.
    ~account_t();
    account_t(const account_t&) = delete;
    account_t& operator=(const account_t&) = delete;

    const share::party_t& party() const noexcept { return party_; }
    std::size_t held() const noexcept { return held_; }
    bool waiting() const noexcept { return wanted_ != 0; }

    // `bytes` more now, when the pool admits them and no older wait of its
    // party stands before; nothing when refused.
    bool try_take(std::size_t bytes);
    // `bytes` more that are held already, never refused: a copy a
    // channel's user keeps of what the channel counted.
    void count(std::size_t bytes);
    // `bytes` more now, or, once they fit, `waiter` is called with them
    // taken (true: taken now). One wait at a time.
    bool take_or_wait(std::size_t bytes, waiter_t waiter);
    void cancel_wait();
    void give_back(std::size_t bytes);

    // Whether its party holds its even share or more.
    bool at_share() const;
    // `waiter` is called once its party holds less than its even share; it
    // must only post. One at a time; dropped with the account.
    void wait_below_share(waiter_t waiter);

  private:
    friend struct state_t;
    std::shared_ptr<state_t> state_;
    share::party_t party_;
    std::uint64_t order_;
    // None for one that is only counted.
    closable_t* channel_;
    std::size_t held_ = 0;
    // Asked to close for another party: takes nothing more, and what it
    // held then comes back as it goes.
    bool closing_ = false;
    std::size_t closing_bytes_ = 0;
    // The wait under way: what it asks for, the waiter, and its place.
    std::size_t wanted_ = 0;
    waiter_t waiter_;
    std::list<account_t*>::iterator in_line_;
    // Waiting for its party to come below its share, and its place.
    waiter_t below_share_waiter_;
    std::list<account_t*>::iterator below_share_place_;
    std::optional<share::holders_t<account_t>::position_t> member_;
  };

  explicit peer_bytes_t(const boost::asio::any_io_executor& executor,
                        const share::limits_t& limits = peer_message_share);
  peer_bytes_t(const peer_bytes_t&) = delete;
  peer_bytes_t& operator=(const peer_bytes_t&) = delete;

  std::size_t all() const noexcept;
  std::size_t held_by(const share::party_t& party) const;
  // Channels waiting for bytes now.
  std::size_t waiting() const noexcept;
  // Where a new channel stands among its party's: the greatest is the newest.
  std::uint64_t next_order() noexcept { return ++opened_; }

private:
  std::shared_ptr<state_t> state_;
  std::uint64_t opened_ = 0;
};

}  // namespace vx::link
