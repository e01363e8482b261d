#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dns/rrecord.hpp"

namespace zt::dns::client {

// The order in which servers are tried: IPv4 before IPv6; IPv4 addresses as
// numbers, IPv6 addresses byte by byte, then by scope; then by port.
struct endpoint_less_t {
  bool operator()(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b) const;
};

// A set of name servers, each once. It is replaced rather than changed while
// queries walk it.
class ns_set_t {
public:
  using endpoints_t = std::set<boost::asio::ip::udp::endpoint, endpoint_less_t>;
  using const_iterator = endpoints_t::const_iterator;
  using visitor_t = std::function<void(const boost::asio::ip::udp::endpoint& server, bool& stop)>;

  static std::shared_ptr<ns_set_t> create();
  static std::shared_ptr<ns_set_t> create(const boost::asio::ip::udp::endpoint& server);
  // Text that is not an address throws the parse error.
  static std::shared_ptr<ns_set_t> create(const std::string& address, unsigned short port);

  void add(const boost::asio::ip::address& address, unsigned short port);
  void add(const std::string& address, unsigned short port);
  // The A and AAAA records of class IN owned by `name`, with port 53; returns
  // how many there were (an address already present counts again).
  std::size_t add(const std::string& name, const std::vector<rrecord_t>& records);

  bool contains(const boost::asio::ip::udp::endpoint& server) const { return servers_.count(server) != 0; }
  bool empty() const { return servers_.empty(); }
  std::size_t size() const { return servers_.size(); }
  void clear() { servers_.clear(); }
  void enumerate(const visitor_t& visit) const;

  const_iterator begin() const { return servers_.begin(); }
  const_iterator end() const { return servers_.end(); }

private:
  ns_set_t() = default;

  endpoints_t servers_;
};

}  // namespace zt::dns::client
