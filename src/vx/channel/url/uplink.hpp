#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <google/protobuf/repeated_field.h>

#include "cf/log_throttle.hpp"
#include "io/callback_wrapper.hpp"
#include "io/message_size.hpp"
#include "io/send_account.hpp"
#include "io/serialized_message.hpp"
#include "lindle/check_deadlines.hpp"
#include "lindle/adaptive_window.hpp"
#include "lindle/deadline_timer.hpp"
#include "lindle/fail_batches.hpp"
#include "lindle/window_turns.hpp"
#include "share/holders.hpp"
#include "share/party.hpp"
#include "share/rule.hpp"
#include "util/party_lines.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/channel_source.hpp"
#include "vx/channel/url/uplink_ipc.hpp"
#include "vx/channel/url/uplink_window.hpp"
#include "vx/channel/url/url_size.hpp"

namespace vx::channel::url {

// Who a check is made for. The checks of one party (a local client's uid)
// share the room to wait in here, and are written to the uplink by turns of
// party; a check whose `owner` has gone when its turn comes is dropped
// unsent and its callback never called.
struct check_party_t {
  share::party_t party;
  std::weak_ptr<const void> owner;
};

// The node's route to its uplink for URL checks: numbers each check with its
// own serial, gets a URL channel from its provider when it has none, writes
// the checks on it by turns of party, within the window, and completes each
// when its answer comes, or fails every check in progress when the channel,
// the request for it or the provider goes. A check not answered within its
// deadline fails alone, as one the uplink could not take. Nothing is
// retried: the next check asks for a new channel. Failures are told a
// batch per turn of the loop (lindle::lindle_fail_batch).
class uplink_t : public uplink_ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  // On success no error, the category bit mask and the legal URL (empty when
  // there is none); on failure the error, 0 and an empty text.
  using callback_t = std::function<void(std::exception_ptr error, std::uint32_t categories, std::string legal_url)>;

  // The bytes of checks that may wait to be written to the uplink, while the
  // channel comes, while the window is full or while its link has no room
  // for them: hundreds of the longest checks, hundreds of thousands of
  // ordinary ones. A quarter of what a link holds, so that writing them at
  // once leaves its other channels room.
  static constexpr std::size_t max_waiting_check_bytes = io::max_message_size;
  // What one party's checks may hold of that.
  static constexpr std::size_t max_party_waiting_check_bytes = max_waiting_check_bytes / 2;
  // What a party is let in to while there is any room: a few of the longest
  // checks, thousands of ordinary ones.
  static constexpr std::size_t party_waiting_check_guaranteed = 1024 * 1024;
  // Of the room, what only parties below their guaranteed part take.
  static constexpr std::size_t party_waiting_check_reserve = max_waiting_check_bytes / 4;
  // The pool: past its guaranteed part a party takes the less of the room
  // above the reserve the more it has waiting.
  static constexpr share::limits_t waiting_check_share{.node = max_waiting_check_bytes,
                                                       .party = max_party_waiting_check_bytes,
                                                       .guaranteed = party_waiting_check_guaranteed,
                                                       .reserve = party_waiting_check_reserve};

  // From a check until its answer, the channel's coming and its wait for
  // its party's turn included. The uplink gives Lindle 60 s from when
  // Lindle is given the check (lindle_t::default_check_deadline), after the
  // check's turn in the uplink's queue; the way there and back takes a
  // fraction of the rest. A party that makes checks faster than they are
  // answered waits behind its own: its checks may pass this deadline and
  // fail here, which costs only that party.
  static constexpr std::chrono::seconds default_answer_deadline{90};

  // `waiting_limit` bounds the bytes of checks waiting to be written, the
  // party shares of waiting_check_share within it; `answer_deadline` the
  // wait of each check for its answer; `window` the checks at the uplink.
  explicit uplink_t(boost::asio::io_context& io, std::size_t waiting_limit = max_waiting_check_bytes,
                    std::chrono::steady_clock::duration answer_deadline = default_answer_deadline,
                    const vx::lindle::adaptive_window_limits_t& window = uplink_window);
  // Drops every check in progress without calling its callback.
  ~uplink_t() override;

  uplink_t(const uplink_t&) = delete;
  uplink_t& operator=(const uplink_t&) = delete;

  // The addresses are 4- or 16-byte network-order addresses, passed on as
  // they are. Never calls the callback from within: without a provider the
  // check fails with "No uplink configured" once the event loop runs, and a
  // check whose message is larger than an uplink takes (max_url_message_size),
  // or that would take the checks waiting to be written past their limit or
  // its party past its share, fails alone, never sent. One not answered
  // within the deadline fails alone with "No answer from the uplink within
  // ..." (a channel_provider_t::error_t, as when the uplink cannot be had).
  void check_url(const std::string& url, const google::protobuf::RepeatedPtrField<std::string>& addresses,
                 const check_party_t& party, callback_t callback);

  // An empty provider means no uplink. Drops the channel and fails every
  // check in progress with "Canceled".
  void set_provider(std::unique_ptr<channel_provider_t> provider);

  // Checks written to the uplink and not answered yet.
  std::size_t checks_at_uplink() const noexcept { return turns_.held(); }

private:
  // A check made and not answered. One that failed at its deadline while
  // the uplink holds it stays, without its callback, until the answer, or
  // one more deadline, when the channel goes.
  struct pending_check_t {
    callback_t callback;
    share::party_t party;
    // What it counts in the window while it is at the uplink; none while it
    // waits here (every check counts some).
    std::size_t window_bytes = 0;
    // When it was written: its answer's latency runs from there.
    std::chrono::steady_clock::time_point written{};
    // Its deadline's entry, until it is answered or taken due.
    vx::lindle::check_deadlines_t::handle_t deadline{};

    bool at_uplink() const noexcept { return window_bytes != 0; }
  };
  struct queued_check_t {
    std::uint32_t serial;
    io::serialized_message_t frame;
    std::weak_ptr<const void> owner;
    // What it counts in the window.
    std::size_t window_bytes;

    std::size_t bytes() const noexcept { return window_bytes; }
  };

  void obtain_uplink();
  void on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
  void fail_all(std::exception_ptr error);
  // Writes waiting checks by turns of party while the window has room
  // (lindle::window_turns_t), once there is a channel.
  void write_turns();
  // Sends a check on the channel, counted as waiting until the link has it,
  // and as untaken, by its `window_bytes`, until then.
  void send(const share::party_t& party, io::serialized_message_t frame, std::size_t window_bytes);
  // The bytes of a check of `party` no longer wait.
  void release_waiting(const share::party_t& party, std::size_t bytes);
  // The uplink's answer to `serial`: the check leaves the window, the next
  // waiting checks are written and its callback, if it still has one, called.
  void answer(std::uint32_t serial, std::exception_ptr error, std::uint32_t categories,
              const std::string& legal_url);
  // Fails, later and alone, a check that could not be sent.
  void refuse(callback_t callback, const std::string& what);
  void cancel_deadline_timer();
  // Fails, one by one, the checks past their deadline, a batch per turn.
  void expire_checks();
  void expire(std::uint32_t serial);

  // uplink_ipc_t::delegate_t
  void on_error_received(Error error) override;
  void on_url_result(UrlResult result) override;
  void on_error(std::exception_ptr error) override;

  boost::asio::io_context& io_;
  channel_source_t source_;
  std::unique_ptr<uplink_ipc_t> ipc_;
  std::map<std::uint32_t, pending_check_t> pending_;

  // Checks not yet written, in wire form (parsed, a check's many short
  // addresses would take many times the bytes counted), by party, and what
  // each party has at the uplink.
  vx::lindle::window_turns_t<queued_check_t> turns_;
  // What the parties hold until the channel goes: the bytes of the checks
  // in the queue or not yet taken by the link, by party and in all.
  std::unique_ptr<share::holders_t<pending_check_t>> waiting_ = std::make_unique<share::holders_t<pending_check_t>>();
  const share::rule_t waiting_share_;
  util::log_throttle_t waiting_log_;
  util::log_throttle_t party_share_log_;
  // The window bytes of the checks written that the link has not taken: the
  // window's bytes follow them (lindle::adaptive_window_t::untaken).
  std::size_t untaken_ = 0;
  // The turns are written again once after the link took frames.
  bool taken_posted_ = false;
  // While checks past their deadline fail, none is written.
  bool expiring_ = false;
  vx::lindle::fail_batches_t<callback_t> failing_;
  // Counts the channels given: a send completing for an earlier one is not counted.
  std::uint64_t channel_generation_ = 0;
  vx::lindle::deadline_timer_t deadline_timer_;
  vx::lindle::check_deadlines_t deadlines_;
  util::log_throttle_t deadline_log_;
  // A local party may send checks too long for any uplink at will.
  util::party_lines_t<1> refusal_lines_;
  std::uint32_t serial_ = 0;
};

static_assert(uplink_t::party_waiting_check_guaranteed >= io::queued_message_cost(max_url_message_size),
              "a party with nothing waiting always has room for the longest check");
static_assert(uplink_t::party_waiting_check_reserve >= 4 * uplink_t::party_waiting_check_guaranteed);
static_assert(uplink_t::max_party_waiting_check_bytes <=
              uplink_t::max_waiting_check_bytes - uplink_t::party_waiting_check_reserve);

// What a check answered with `what` by the serving node failed with: the
// serving node's Lindle not being available (vx::lindle::says_unavailable,
// the cause kept in the text) is EC_NO_LINDLE, as for no serving node at
// all; any other text is a failure without a code.
std::exception_ptr serving_node_failure(const std::string& what);

}  // namespace vx::channel::url
