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
#include <boost/system/system_error.hpp>
#include <google/protobuf/repeated_field.h>

#include "cf/log_throttle.hpp"
#include "io/callback_wrapper.hpp"
#include "io/message_size.hpp"
#include "lindle/check_deadlines.hpp"
#include "lindle/deadline_timer.hpp"
#include "lindle/fail_batches.hpp"
#include "lindle/ipc.hpp"
#include "lindle/lindle_window.hpp"
#include "lindle/window_turns.hpp"
#include "list.pb.h"

namespace vx::io {
class message_stream_t;
}

namespace vx::lindle {

// The node's client of the Lindle service: at most one connection, opened on
// demand through the link provider, carrying any number of checks numbered
// by its own serials, and closed after a while without work. A failure of
// the connection or of the protocol fails every check in progress; nothing
// is retried, the next check asks for a new connection. Lindle is given at
// most a window of checks at a time, which follows how fast it answers
// (adaptive_window_t); the others wait here, taken by turns of the party
// that made them. A check Lindle holds and does not answer within
// its deadline counts as such a failure: a Lindle that has stopped answering
// one check is not trusted with the others. Time a check spends waiting here
// is not Lindle's.
class lindle_t : public ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  // An error Lindle itself answered a check with. Any other failure of a
  // check means Lindle could not be asked or did not answer: it could not be
  // connected to, the connection or its protocol failed, the check's
  // deadline passed or the check found no room to wait.
  class answered_error_t : public boost::system::system_error {
  public:
    using boost::system::system_error::system_error;
  };

  // Error, the suite's category numbers (zt::UrlCategory values, the black
  // list included) and the legal URL. Categories and legal URL may come with
  // an error that Lindle itself returned (an answered_error_t); with any
  // other error they are empty.
  using check_callback_t =
      std::function<void(std::exception_ptr error, google::protobuf::RepeatedField<int> categories, std::string legal_url)>;

  // Where connections to Lindle come from.
  class link_provider_t {
  public:
    using callback_t = std::function<void(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)>;

    virtual ~link_provider_t();
    // Completes once, later: an error, or a connected stream.
    virtual void get_lindle_link(callback_t callback) = 0;
  };

  static constexpr std::chrono::seconds default_idle_timeout{180};
  // From the moment Lindle is given a check until its answer, connecting
  // included: a real Lindle answers within milliseconds, and OrsaD and the
  // connect within as many.
  static constexpr std::chrono::seconds default_check_deadline{60};

  // The provider must outlive the client. Checks not yet written wait in
  // wire form, at most `queue_limit` bytes of them: the most the connection
  // takes at once (max_lindle_send_queue); the callers' shares keep them far
  // below it. `window` bounds and moves the checks Lindle is given.
  lindle_t(boost::asio::io_context& io, link_provider_t& link_provider,
           std::chrono::steady_clock::duration idle_timeout = default_idle_timeout,
           std::chrono::steady_clock::duration check_deadline = default_check_deadline,
           std::size_t queue_limit = max_lindle_send_queue, const adaptive_window_limits_t& window = lindle_window);
  // Drops every check in progress without calling its callback.
  ~lindle_t() override;

  lindle_t(const lindle_t&) = delete;
  lindle_t& operator=(const lindle_t&) = delete;

  // Never calls the callback from within. `party` names who made the check
  // (a peer's source): checks waiting for room in the window are taken by
  // turns of party. A check that would take the checks not yet written past
  // their limit fails alone with EC_NO_LINDLE, its text saying why
  // (unavailable_text). The callback, and what it holds, goes once the
  // check is answered or failed.
  void check(const std::string& url, const zt::IPAddressList& addresses, check_callback_t callback,
             const share::party_t& party);

  // The bytes a check takes while it waits to be written.
  static std::size_t check_bytes(const std::string& url, const zt::IPAddressList& addresses)
  {
    return ipc_t::check_url_size(url, addresses);
  }

  // For tests: whether checks go straight to a connection.
  bool linked() const { return ipc_ != nullptr; }
  // Checks Lindle holds: written, or given to it while the connection comes.
  std::size_t held() const { return held_.size(); }
  // Checks waiting for room in the window.
  std::size_t waiting() const { return turns_.waiting(); }
  const adaptive_window_t& window() const { return turns_.window(); }

private:
  void obtain_lindle_ipc();
  void on_lindle_link(std::uint64_t request, std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
  void fail_all(std::exception_ptr error);
  void arm_idle_timer();
  void cancel_idle_timer();
  void on_idle_timer(const boost::system::error_code& ec, std::uint64_t generation);
  void cancel_deadline_timer();
  void on_deadline_timer();
  void on_deadline_passed();
  // Fails a check, later, that would take the queue past its limit.
  void refuse(std::size_t bytes, check_callback_t callback);
  // Gives Lindle the waiting checks, by turns, while the window has room.
  void give_to_lindle();
  // Writes a check Lindle holds, from now on Lindle's time in the window.
  void write(std::uint32_t serial, io::serialized_message_t message);

  struct waiting_check_t {
    std::uint32_t serial = 0;
    io::serialized_message_t message;

    // What it counts in the window.
    std::size_t bytes() const noexcept { return message.size; }
  };
  struct held_check_t {
    share::party_t party;
    std::size_t bytes = 0;
    // When it was given its place in the window, and when it was written
    // (later, if the connection came after): its answer's latency runs from
    // the second.
    check_deadlines_t::clock_t::time_point given;
    check_deadlines_t::clock_t::time_point written;
    check_deadlines_t::handle_t deadline;
  };

  // ipc_t::delegate_t
  void on_result(std::uint32_t serial, lq::UrlResult result) override;
  void on_error(std::exception_ptr error) override;

  boost::asio::steady_timer idle_timer_;
  const std::chrono::steady_clock::duration idle_timeout_;
  // Which arming of the timer is current: an expiry of an earlier one that
  // was already on its way when the timer was cancelled or re-armed is stale.
  std::uint64_t idle_generation_ = 0;
  // Runs while checks are pending, for the oldest one's deadline.
  deadline_timer_t deadline_timer_;
  check_deadlines_t deadlines_;
  util::log_throttle_t deadline_log_;
  link_provider_t* link_provider_;
  std::unique_ptr<ipc_t> ipc_;
  // Every check not yet completed: waiting, or held by Lindle.
  std::map<std::uint32_t, check_callback_t> pending_;
  // The checks Lindle holds.
  std::map<std::uint32_t, held_check_t> held_;
  // The checks waiting for Lindle's window, and what each party has there.
  window_turns_t<waiting_check_t> turns_;
  // Checks Lindle holds that wait for the connection to be written.
  std::deque<waiting_check_t> unsent_;
  // The bytes of the checks not yet written, waiting or unsent.
  std::size_t queued_bytes_ = 0;
  const std::size_t queue_limit_;
  // Checks failed with Lindle and not yet told.
  fail_batches_t<check_callback_t> failing_;
  util::log_throttle_t queue_log_;
  std::uint32_t serial_ = 0;
  bool requesting_ = false;
  // Which connection request is current: one given up when its checks ran
  // out of time has its connection dropped when it comes.
  std::uint64_t request_generation_ = 0;
};

}  // namespace vx::lindle
