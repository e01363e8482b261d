#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vx::discovery {

// Recognises this node's own listen endpoint among found endpoints, so that a
// node never takes itself for its uplink. A node listening on every address
// owns every address of its up interfaces, taken at most once per second.
class own_endpoint_filter_t {
public:
  using address_provider_t = std::function<std::vector<boost::asio::ip::address>()>;
  // Whole seconds; wall-clock time unless a test sets its own.
  using clock_t = std::function<std::time_t()>;

  own_endpoint_filter_t(const boost::asio::ip::tcp::endpoint& listen, address_provider_t own_addresses,
                        clock_t clock = [] { return std::time(nullptr); });

  // False for one of the node's own endpoints. Throws what the address
  // provider throws.
  bool operator()(const boost::asio::ip::tcp::endpoint& endpoint);

private:
  std::uint16_t port_;
  boost::asio::ip::address address_;
  address_provider_t provider_;
  std::vector<boost::asio::ip::address> own_addresses_;
  std::time_t refreshed_at_ = 0;
  clock_t clock_;
};

}  // namespace vx::discovery
