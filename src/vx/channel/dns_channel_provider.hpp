#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dns/service_resolver.hpp"
#include "io/callback_wrapper.hpp"
#include "vx/channel/channel_opener.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_connector.hpp"

namespace vx::channel {

// The uplink named by DNS service records: each request looks the service's
// TCP records up in every domain at once, leaves out this node's own
// endpoints, then tries the endpoints one after the other until a channel
// opens. The caller sees the failure of the last endpoint tried, or that
// nothing was found; the rest goes to Debug lines ("DNS channel provider: ").
class dns_channel_provider_t : public channel_provider_t, private util::callback_wrapper_t {
public:
  // True keeps an endpoint.
  using filter_t = std::function<bool(const boost::asio::ip::tcp::endpoint&)>;
  using endpoints_t = std::list<boost::asio::ip::tcp::endpoint>;

  // Everything given by reference must outlive the provider.
  dns_channel_provider_t(boost::asio::io_context& io, vx::dns::service_resolver_t& resolver,
                         link::node_connector_t& connector, link::link_store_t& store, const channel_type_t& type,
                         std::string service, std::vector<std::string> domains, filter_t filter);
  ~dns_channel_provider_t() override;

  void get_channel(callback_t callback) override;

  const std::string& service() const noexcept { return service_; }
  const std::vector<std::string>& domains() const noexcept { return domains_; }
  const filter_t& filter() const noexcept { return filter_; }

private:
  // One get_channel call while its resolutions run.
  struct call_t {
    std::set<std::string> domains;
    std::uint32_t countdown = 0;
    endpoints_t endpoints;
    callback_t callback;
  };

  void post_resolved(const std::shared_ptr<call_t>& call, const std::string& domain, std::exception_ptr error,
                     vx::dns::service_resolver_t::results_t results);
  void on_resolved(const std::shared_ptr<call_t>& call, const std::string& domain, std::exception_ptr error,
                   const vx::dns::service_resolver_t::results_t& results);
  // Appends the results' endpoints that the filter keeps; an error the filter
  // raises is returned instead, and then none is appended.
  std::exception_ptr keep_endpoints(const vx::dns::service_resolver_t::results_t& results,
                                    endpoints_t& endpoints) const;
  // Tries the first endpoint and keeps the rest for the next attempt.
  void process_endpoints(endpoints_t endpoints, callback_t callback);
  void on_attempt_done(const boost::asio::ip::tcp::endpoint& endpoint, endpoints_t rest, const callback_t& callback,
                       std::optional<channel_opener_t::failure_t> failure,
                       std::unique_ptr<io::message_stream_t> stream);
  // "Cannot find service <service> in domains { <a>, <b> }".
  error_t not_found(const std::set<std::string>& domains) const;

  boost::asio::io_context& io_;
  vx::dns::service_resolver_t& resolver_;
  channel_opener_t opener_;
  const std::string service_;
  const std::vector<std::string> domains_;
  const filter_t filter_;
};

}  // namespace vx::channel
