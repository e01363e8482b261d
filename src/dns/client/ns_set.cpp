/*
 * Keeps name server endpoints in a sorted set whose comparison fixes both the order of walking and
 * what counts as a duplicate. Servers come in as endpoints, as address text or from address
 * records, and leave through the iterators or a visitor that can stop the walk.
 */
#include "dns/client/ns_set.hpp"

#include <boost/system/system_error.hpp>

#include "dns/rrdata_types.hpp"

namespace zt::dns::client {

bool endpoint_less_t::operator()(const boost::asio::ip::udp::endpoint& a,
                                 const boost::asio::ip::udp::endpoint& b) const {
  const auto& x = a.address();
  const auto& y = b.address();
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) {
    if (x.to_v4().to_uint() != y.to_v4().to_uint()) return x.to_v4().to_uint() < y.to_v4().to_uint();
  } else {
    const auto xb = x.to_v6().to_bytes();
    const auto yb = y.to_v6().to_bytes();
    if (xb != yb) return xb < yb;
    if (x.to_v6().scope_id() != y.to_v6().scope_id()) return x.to_v6().scope_id() < y.to_v6().scope_id();
  }
  return a.port() < b.port();
}

std::shared_ptr<ns_set_t> ns_set_t::create() { return std::shared_ptr<ns_set_t>(new ns_set_t); }

std::shared_ptr<ns_set_t> ns_set_t::create(const boost::asio::ip::udp::endpoint& server) {
  auto set = create();
  set->servers_.insert(server);
  return set;
}

std::shared_ptr<ns_set_t> ns_set_t::create(const std::string& address, unsigned short port) {
  auto set = create();
  set->add(address, port);
  return set;
}

void ns_set_t::add(const boost::asio::ip::address& address, unsigned short port) {
  servers_.emplace(address, port);
}

void ns_set_t::add(const std::string& address, unsigned short port) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  // The text goes into the exception's message; nothing has been inserted yet.
  if (ec) throw boost::system::system_error(ec, address);
  add(parsed, port);
}

std::size_t ns_set_t::add(const std::string& name, const std::vector<rrecord_t>& records) {
  std::size_t added = 0;
  // The type is left open so that one pass finds both IPv4 and IPv6 addresses; records without an
  // address are skipped.
  rrecord_enumerate(records, name, TYPE_ANY, CLASS_IN, [&](const rrecord_t& record, bool&) {
    if (const auto address = rrecord_address(record)) {
      add(*address, 53);
      ++added;
    }
  });
  return added;
}

void ns_set_t::enumerate(const visitor_t& visit) const {
  bool stop = false;
  // The visitor must not remove the server it is given, as the loop still has to step on from it.
  for (const auto& server : servers_) {
    visit(server, stop);
    if (stop) return;
  }
}

}  // namespace zt::dns::client
