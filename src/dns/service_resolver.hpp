#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dns/client/ns_set.hpp"
#include "dns/client/query.hpp"
#include "dns/client/query_manager.hpp"
#include "dns/client/settings.hpp"
#include "dns/config.hpp"
#include "io/callback_wrapper.hpp"

namespace vx::dns {

// A random value from 0 to n inclusive.
using randomizer_t = std::function<std::uint16_t(std::uint16_t n)>;

// The minimal standard generator, seeded from the clock.
randomizer_t make_randomizer();

// The order of one priority group of SRV records by their weights, in 16-bit
// arithmetic: indices into `weights`, first chosen first.
std::vector<std::size_t> order_by_weight(const std::vector<std::uint16_t>& weights, const randomizer_t& random);

// Turns a service, a protocol and a domain into TCP endpoints: the SRV
// records of "_service._protocol.domain" ordered by priority and weight, each
// expanded into the IPv6 and then the IPv4 addresses of its target. Equal
// resolutions that overlap share their queries. No cache: every resolution
// asks the name servers again.
class service_resolver_t : public vx::util::callback_wrapper_t {
public:
  struct query_t {
    std::string service;
    std::string protocol;
    std::string domain;

    bool operator<(const query_t& other) const;
  };

  struct result_t {
    // The SRV target as decoded, with its final dot.
    std::string host;
    boost::asio::ip::tcp::endpoint endpoint;
  };
  using results_t = std::vector<result_t>;
  using callback_t = std::function<void(std::exception_ptr, const results_t&)>;

  service_resolver_t(boost::asio::io_context& io, const std::optional<config_t>& config);
  // With the random source of the weight order given.
  service_resolver_t(boost::asio::io_context& io, const std::optional<config_t>& config, randomizer_t randomizer);
  // Waiting callbacks are dropped uncalled and the queries in flight end
  // without going on to further servers.
  ~service_resolver_t();

  service_resolver_t(const service_resolver_t&) = delete;
  service_resolver_t& operator=(const service_resolver_t&) = delete;

  // The name servers and the attempts and timeout options of a resolver
  // file; queries already under way keep the servers they started with.
  void set_config(const config_t& config);

  // Starts or joins a resolution. The callback runs once, on the event loop,
  // unless the resolver goes first; a failed SRV query gives a system_error
  // with its code, and anything else a list, possibly empty. An error
  // raised while the query is started passes to the caller, and the
  // resolution is forgotten.
  void resolve(const query_t& query, callback_t callback);

  // The settings a resolver file gives the query manager.
  static zt::dns::client::settings_t settings_for(const config_t* config);

private:
  using pending_t = std::map<query_t, std::vector<callback_t>>;
  struct resolution_t;

  void on_srv(const query_t& key, const std::shared_ptr<zt::dns::client::query_t>& q,
              const boost::system::error_code& ec);
  void send_address_query(const std::shared_ptr<resolution_t>& resolution, const std::string& target, int type);
  void on_address(const std::shared_ptr<resolution_t>& resolution, const std::string& target, int type,
                  const std::shared_ptr<zt::dns::client::query_t>& q, const boost::system::error_code& ec);
  void complete(const query_t& key, std::exception_ptr error, const results_t& results);

  boost::asio::io_context& io_;
  std::shared_ptr<zt::dns::client::query_manager_t> query_manager_;
  std::shared_ptr<zt::dns::client::ns_set_t> nameserver_set_;
  randomizer_t randomizer_;
  pending_t pending_;
};

}  // namespace vx::dns
