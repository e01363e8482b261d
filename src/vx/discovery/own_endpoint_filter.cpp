/*
 * Tells found endpoints apart from the node's own. Another port settles it at once; with the same
 * port, a specific listen address is compared directly, and a wildcard one is checked against a
 * cached list of the host's addresses.
 */
#include "vx/discovery/own_endpoint_filter.hpp"

#include <algorithm>
#include <utility>

#include "cf/log_sink.hpp"
#include "vx/discovery/protocol.hpp"
#include "vx/discovery/text.hpp"

namespace vx::discovery {

own_endpoint_filter_t::own_endpoint_filter_t(const boost::asio::ip::tcp::endpoint& listen,
                                             address_provider_t own_addresses, clock_t clock)
    : port_(listen.port()),
      address_(unmapped(listen.address())),
      provider_(std::move(own_addresses)),
      clock_(std::move(clock)) {}

bool own_endpoint_filter_t::operator()(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.port() != port_) return true;
  const boost::asio::ip::address address = unmapped(endpoint.address());
  if (!address_.is_unspecified()) return address != address_;

  const std::time_t now = clock_();
  // Compares for inequality, so a clock set back also refreshes. If the provider throws,
  // refreshed_at_ keeps its old value and the next call asks again.
  if (now != refreshed_at_) {
    own_addresses_ = provider_();
    refreshed_at_ = now;
    util::log_parts(util::log_debug, "Own addresses: ",
                    list_text(own_addresses_, [](const boost::asio::ip::address& a) { return a.to_string(); }));
  }
  return std::find(own_addresses_.begin(), own_addresses_.end(), address) == own_addresses_.end();
}

}  // namespace vx::discovery
