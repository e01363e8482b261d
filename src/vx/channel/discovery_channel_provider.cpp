/*
 * Finds an uplink by discovery and opens a channel to the first reported endpoint that works. Each
 * get_channel call becomes a request in a list, with its own subscription, time limit and queue of
 * endpoints. Endpoints are tried one after another through the shared opener; a failed one makes
 * room for the next, and an empty queue waits for more reports. A request ends through finish()
 * with a stream, a discovery error or the timeout, or silently when the provider is destroyed.
 */
#include "vx/channel/discovery_channel_provider.hpp"

#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "io/endpoint_text.hpp"
#include "vx/discovery/text.hpp"

namespace vx::channel {
namespace {

template <class... Parts>
void discovery_log_debug(const Parts&... parts) {
  util::log_parts(util::log_debug, "Discovery channel provider: ", parts...);
}

}  // namespace

discovery_channel_provider_t::discovery_channel_provider_t(boost::asio::io_context& io,
                                                           vx::discovery::discovery_t& discovery,
                                                           link::node_connector_t& connector,
                                                           link::link_store_t& store, const channel_type_t& type,
                                                           std::chrono::steady_clock::duration time_limit)
    : io_(io), discovery_(discovery), opener_(io, connector, store, type), time_limit_(time_limit) {}

// The requests go with the list, each unsubscribing and dropping its handlers.
discovery_channel_provider_t::~discovery_channel_provider_t() = default;

// Counts the endpoints being tried as well, since each stays at the front of its queue until its
// attempt fails.
std::size_t discovery_channel_provider_t::waiting_endpoints() const {
  std::size_t waiting = 0;
  for (const request_t& request : requests_) waiting += request.endpoints_.size();
  return waiting;
}

void discovery_channel_provider_t::get_channel(callback_t callback) {
  // Put into the list before it starts, because the request needs its own position to erase itself
  // in finish(). List iterators stay valid while other requests come and go.
  const auto position = requests_.emplace(requests_.end(), this, std::move(callback));
  position->discover(position);
}

discovery_channel_provider_t::request_t::request_t(discovery_channel_provider_t* provider, callback_t callback)
    : provider_(provider), callback_(std::move(callback)), timer_(provider->io_) {}

// The flag is down if discovery was never started or has ended with an error; there is then no
// subscription to remove.
discovery_channel_provider_t::request_t::~request_t() {
  if (subscribed_) provider_->discovery_.remove(subscription_);
}

void discovery_channel_provider_t::request_t::discover(requests_t::iterator position) {
  position_ = position;
  // Set once for the whole request: neither a new report nor a failed attempt extends it, so a
  // slow attempt can be cut off midway.
  timer_.expires_after(provider_->time_limit_);
  timer_.async_wait(wrap([this](const boost::system::error_code& error) { on_time_limit(error); }));
  subscription_ = provider_->discovery_.discover(
      wrap([this](std::exception_ptr error, const boost::asio::ip::tcp::endpoint& endpoint) {
        on_discovered(std::move(error), endpoint);
      }));
  subscribed_ = true;
}

void discovery_channel_provider_t::request_t::on_time_limit(const boost::system::error_code& error) {
  // Only the request's end cancels the wait, and that silences this handler first.
  if (error) throw boost::system::system_error(error, "Timer");
  finish(std::make_exception_ptr(error_t("Timeout expired")), nullptr);
}

void discovery_channel_provider_t::request_t::on_discovered(std::exception_ptr error,
                                                            const boost::asio::ip::tcp::endpoint& endpoint) {
  if (error) {
    // The requester has dropped the subscription itself.
    subscribed_ = false;
    return finish(std::make_exception_ptr(error_t(util::exception_text(error), util::error_code_of(error))),
                  nullptr);
  }
  // One reported again while it waits waits once; once tried, it is tried
  // again.
  if (!waiting_.insert(endpoint).second) return;
  // The set and the queue hold the same endpoints, so the insertion just made is undone when the
  // queue is full. Otherwise the endpoint would count as waiting, and later reports of it would be
  // ignored although it was never going to be tried.
  if (endpoints_.size() == max_waiting_endpoints) {
    waiting_.erase(endpoint);
    if (util::log_enabled(util::log_debug)) {
      // The throttle is asked only when debug logging is on; a line that it lets through also
      // carries the note on those held back.
      if (const auto held_back = provider_->dropped_log_.admit()) {
        discovery_log_debug("dropping ", io::endpoint_text(endpoint), ": ", std::to_string(max_waiting_endpoints),
                            " endpoints wait to be tried already", util::log_throttle_t::held_back_note(*held_back));
      }
    }
    return;
  }
  endpoints_.push_back(endpoint);
  // A size of one means the queue was empty and no attempt is running. With more, the running
  // attempt's end moves on to this endpoint, so two attempts never overlap within a request.
  if (endpoints_.size() == 1) process_endpoints();
}

// The request itself is the guard, so its end silences the attempt. The opener calls back from the
// event loop and never inside open(), so a long run of failing endpoints doesn't nest calls.
void discovery_channel_provider_t::request_t::process_endpoints() {
  provider_->opener_.open(
      endpoints_.front(), *this, [this](const link::link_t& link) { on_connected(link); },
      [this](std::optional<channel_opener_t::failure_t> failure, std::unique_ptr<io::message_stream_t> stream) {
        on_attempt_done(std::move(failure), std::move(stream));
      });
}

void discovery_channel_provider_t::request_t::on_connected(const link::link_t& link) {
  discovery_log_debug("connected to ", link.name);
}

void discovery_channel_provider_t::request_t::on_attempt_done(std::optional<channel_opener_t::failure_t> failure,
                                                              std::unique_ptr<io::message_stream_t> stream) {
  if (!failure) return finish(nullptr, std::move(stream));
  discovery_log_debug(provider_->opener_.describe(endpoints_.front(), *failure));
  // The set entry goes first, as it is looked up through the front element that pop_front
  // destroys. From here on a new report of this endpoint queues it again.
  waiting_.erase(endpoints_.front());
  endpoints_.pop_front();
  // With the queue empty, the request waits for further reports.
  if (!endpoints_.empty()) process_endpoints();
}

void discovery_channel_provider_t::request_t::finish(std::exception_ptr error,
                                                     std::unique_ptr<io::message_stream_t> stream) {
  // Erasing the request destroys this object, and the callback member with it. The callback is
  // therefore moved to a local first, and after the erase only locals and parameters may be used.
  callback_t callback = std::move(callback_);
  // Gone before the callback runs, so that the callback may ask again at once.
  provider_->requests_.erase(position_);
  callback(std::move(error), std::move(stream));
}

}  // namespace vx::channel
