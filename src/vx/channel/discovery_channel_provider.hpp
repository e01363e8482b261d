#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cf/log_throttle.hpp"
#include "io/callback_wrapper.hpp"
#include "vx/channel/channel_opener.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/discovery/discovery.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_connector.hpp"

namespace vx::channel {

// The uplink is whichever node answers the UDP discovery request. Each
// request subscribes to the requester, tries the endpoints it reports one at
// a time in the order they come, and hands over the first channel that
// opens; failed endpoints are only logged ("Discovery channel provider: "),
// and a request without a channel at its time limit fails.
class discovery_channel_provider_t : public channel_provider_t {
public:
  static constexpr std::chrono::seconds default_time_limit{60};
  // Endpoints a request keeps waiting to be tried, each once: anybody on
  // the network segment may answer, as often as it likes; those past it are
  // dropped (a Debug line says so, once in 10 s). A segment of real nodes
  // answers with a few.
  static constexpr std::size_t max_waiting_endpoints = 64;

  // Everything given by reference must outlive the provider.
  discovery_channel_provider_t(boost::asio::io_context& io, vx::discovery::discovery_t& discovery,
                               link::node_connector_t& connector, link::link_store_t& store,
                               const channel_type_t& type,
                               std::chrono::steady_clock::duration time_limit = default_time_limit);
  ~discovery_channel_provider_t() override;

  void get_channel(callback_t callback) override;

  std::size_t pending_count() const noexcept { return requests_.size(); }
  // Endpoints the pending requests keep waiting, in all.
  std::size_t waiting_endpoints() const;

private:
  class request_t;
  using requests_t = std::list<request_t>;

  // One get_channel call, from its start until it ends or the provider goes.
  class request_t : public util::callback_wrapper_t {
  public:
    request_t(discovery_channel_provider_t* provider, callback_t callback);
    // Unsubscribes; pending handlers do nothing from now on.
    ~request_t();

    // Arms the time limit, then subscribes.
    void discover(requests_t::iterator position);

  private:
    friend class discovery_channel_provider_t;

    void on_time_limit(const boost::system::error_code& error);
    void on_discovered(std::exception_ptr error, const boost::asio::ip::tcp::endpoint& endpoint);
    // Tries the front endpoint of the queue.
    void process_endpoints();
    void on_connected(const link::link_t& link);
    void on_attempt_done(std::optional<channel_opener_t::failure_t> failure,
                         std::unique_ptr<io::message_stream_t> stream);
    void finish(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);

    discovery_channel_provider_t* provider_;
    callback_t callback_;
    requests_t::iterator position_;
    boost::asio::steady_timer timer_;
    bool subscribed_ = false;
    vx::discovery::discovery_t::id_t subscription_ = 0;
    // In the order they came; the front one is being tried.
    std::deque<boost::asio::ip::tcp::endpoint> endpoints_;
    std::set<boost::asio::ip::tcp::endpoint> waiting_;
  };

  boost::asio::io_context& io_;
  vx::discovery::discovery_t& discovery_;
  channel_opener_t opener_;
  const std::chrono::steady_clock::duration time_limit_;
  requests_t requests_;
  util::log_throttle_t dropped_log_;
};

}  // namespace vx::channel
