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
#include "lindle/check_deadlines.hpp"
#include "lindle/deadline_timer.hpp"
#include "lindle/ipc.hpp"
#include "list.pb.h"

namespace vx::io {
class message_stream_t;
}

namespace vx::lindle {

// Bytes of checks waiting to be written to Lindle before it counts as not
// reading and the connection is dropped, as for a local client: two messages
// of the largest size, where a real Lindle holds a few checks of a few
// hundred bytes.
inline constexpr std::size_t max_lindle_send_queue = 2 * io::max_message_size;

// The node's client of the Lindle service: at most one connection, opened on
// demand through the link provider, carrying any number of checks numbered
// by its own serials, and closed after a while without work. A failure of
// the connection or of the protocol fails every check in progress; nothing
// is retried, the next check asks for a new connection. A check not
// answered within its deadline counts as such a failure: a Lindle that has
// stopped answering one check is not trusted with the others.
class lindle_t : public ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  // Error, the suite's category numbers (zt::UrlCategory values, the black
  // list included) and the legal URL. Categories and legal URL may come with
  // an error that Lindle itself returned; with any other error they are empty.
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
  // From a check until its answer, connecting included: a real Lindle
  // answers within milliseconds, and OrsaD and the connect within as many.
  static constexpr std::chrono::seconds default_check_deadline{60};

  // The provider must outlive the client. Checks made while the connection
  // comes wait in wire form, at most `queue_limit` bytes of them: the most
  // the connection takes at once (max_lindle_send_queue).
  lindle_t(boost::asio::io_context& io, link_provider_t& link_provider,
           std::chrono::steady_clock::duration idle_timeout = default_idle_timeout,
           std::chrono::steady_clock::duration check_deadline = default_check_deadline,
           std::size_t queue_limit = max_lindle_send_queue);
  // Drops every check in progress without calling its callback.
  ~lindle_t() override;

  lindle_t(const lindle_t&) = delete;
  lindle_t& operator=(const lindle_t&) = delete;

  // Never calls the callback from within. A check that would take the
  // checks waiting for the connection past their limit fails alone with
  // EC_NO_LINDLE. `on_written` runs once the check is written to Lindle, and
  // goes unrun when the check is dropped before that: what it holds lives
  // exactly as long as the check's bytes wait to be written.
  void check(const std::string& url, const zt::IPAddressList& addresses, check_callback_t callback,
             std::function<void()> on_written = {});

  // The bytes a check takes while it waits to be written.
  static std::size_t check_bytes(const std::string& url, const zt::IPAddressList& addresses)
  {
    return ipc_t::check_url_size(url, addresses);
  }

  // For tests: whether checks go straight to a connection.
  bool linked() const { return ipc_ != nullptr; }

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

  struct waiting_check_t {
    io::serialized_message_t message;
    std::function<void()> on_written;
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
  std::map<std::uint32_t, check_callback_t> pending_;
  // Checks made while there was no connection, and their bytes.
  std::deque<waiting_check_t> queue_;
  std::size_t queued_bytes_ = 0;
  const std::size_t queue_limit_;
  util::log_throttle_t queue_log_;
  std::uint32_t serial_ = 0;
  bool requesting_ = false;
  // Which connection request is current: one given up when its checks ran
  // out of time has its connection dropped when it comes.
  std::uint64_t request_generation_ = 0;
};

}  // namespace vx::lindle
