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
#include "io/serialized_message.hpp"
#include "lindle/check_deadlines.hpp"
#include "lindle/deadline_timer.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/channel_source.hpp"
#include "vx/channel/url/uplink_ipc.hpp"

namespace vx::channel::url {

// The node's route to its uplink for URL checks: numbers each check with its
// own serial, gets a URL channel from its provider when it has none, sends
// the checks on it and completes each when its answer comes, or fails every
// check in progress when the channel, the request for it or the provider
// goes. A check not answered within its deadline fails alone, as one the
// uplink could not take. Nothing is retried: the next check asks for a new
// channel.
class uplink_t : public uplink_ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  // On success no error, the category bit mask and the legal URL (empty when
  // there is none); on failure the error, 0 and an empty text.
  using callback_t = std::function<void(std::exception_ptr error, std::uint32_t categories, std::string legal_url)>;

  // The bytes of checks that may wait to be written to the uplink, while the
  // channel comes or while its link has no room for them: hundreds of the
  // longest checks, hundreds of thousands of ordinary ones. A quarter of what
  // a link holds, so that writing them at once leaves its other channels room.
  static constexpr std::size_t max_waiting_check_bytes = io::max_message_size;

  // From a check until its answer, the channel's coming included. The
  // uplink gives Lindle 60 s from when Lindle is given the check
  // (lindle_t::default_check_deadline), after the check's turn in the
  // uplink's queue; the way there and back takes a fraction of the rest.
  // Behind a long backlog of its source's checks at the uplink (this
  // node's own, or of others at its address), a check may wait past this
  // deadline and fail here: that costs only that source.
  static constexpr std::chrono::seconds default_answer_deadline{90};

  // `waiting_limit` bounds the bytes of checks waiting to be written,
  // `answer_deadline` the wait of each check for its answer.
  explicit uplink_t(boost::asio::io_context& io, std::size_t waiting_limit = max_waiting_check_bytes,
                    std::chrono::steady_clock::duration answer_deadline = default_answer_deadline);
  // Drops every check in progress without calling its callback.
  ~uplink_t() override;

  uplink_t(const uplink_t&) = delete;
  uplink_t& operator=(const uplink_t&) = delete;

  // The addresses are 4- or 16-byte network-order addresses, passed on as
  // they are. Never calls the callback from within: without a provider the
  // check fails with "No uplink configured" once the event loop runs, and a
  // check whose message is larger than an uplink takes (max_url_message_size),
  // or would take the checks waiting to be written past their limit, fails
  // alone, never sent. One not answered within the deadline fails alone
  // with "No answer from the uplink within ..." (a channel_provider_t::error_t,
  // as when the uplink cannot be had).
  void check_url(const std::string& url, const google::protobuf::RepeatedPtrField<std::string>& addresses,
                 callback_t callback);

  // An empty provider means no uplink. Drops the channel and fails every
  // check in progress with "Canceled".
  void set_provider(std::unique_ptr<channel_provider_t> provider);

private:
  void obtain_uplink();
  void on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
  void fail_all(std::exception_ptr error);
  // Sends a check on the channel, counted as waiting until the link has it.
  void send(io::serialized_message_t frame);
  // Fails, later and alone, a check that could not be sent.
  void refuse(callback_t callback, const std::string& what);
  void cancel_deadline_timer();
  // Fails, one by one, every check past its deadline.
  void expire_checks();
  void expire(std::uint32_t serial);

  // uplink_ipc_t::delegate_t
  void on_error_received(Error error) override;
  void on_url_result(UrlResult result) override;
  void on_error(std::exception_ptr error) override;

  boost::asio::io_context& io_;
  channel_source_t source_;
  std::unique_ptr<uplink_ipc_t> ipc_;
  std::map<std::uint32_t, callback_t> pending_;
  struct queued_check_t {
    std::uint32_t serial;
    io::serialized_message_t frame;
  };

  // Checks made while there was no channel, in wire form: parsed, a check's
  // many short addresses would take many times the bytes counted.
  std::deque<queued_check_t> queue_;
  // The bytes of the checks in the queue or not yet taken by the link.
  std::size_t waiting_bytes_ = 0;
  const std::size_t waiting_limit_;
  util::log_throttle_t waiting_log_;
  vx::lindle::deadline_timer_t deadline_timer_;
  vx::lindle::check_deadlines_t deadlines_;
  util::log_throttle_t deadline_log_;
  std::uint32_t serial_ = 0;
};

// What a check answered with `what` by the serving node failed with: the
// serving node's Lindle not being available (vx::lindle::says_unavailable,
// the cause kept in the text) is EC_NO_LINDLE, as for no serving node at
// all; any other text is a failure without a code.
std::exception_ptr serving_node_failure(const std::string& what);

}  // namespace vx::channel::url
