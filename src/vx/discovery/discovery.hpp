#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "io/callback_wrapper.hpp"

namespace vx::discovery {

// Decides whether a found endpoint is handed on: false drops it.
using endpoint_filter_t = std::function<bool(const boost::asio::ip::tcp::endpoint&)>;
// With an empty exception pointer and an endpoint for every accepted
// response; once with an error and a default endpoint when the requester
// closes with that error, after which the subscription is gone.
using subscriber_t = std::function<void(std::exception_ptr, const boost::asio::ip::tcp::endpoint&)>;
using broadcast_address_provider_t = std::function<std::vector<boost::asio::ip::address_v4>()>;
using ipv6_interface_provider_t = std::function<std::vector<unsigned>()>;

// A provider of just this one address.
broadcast_address_provider_t make_provider(const boost::asio::ip::address_v4& address);

// Finds the nodes on this host's links that accept node links. While anyone
// subscribes it sends the request to the all-nodes group of every IPv6
// interface and to every IPv4 broadcast address, one datagram at a time, and
// after each such pass waits a second before the next; every endpoint a
// response names goes to every subscriber, oldest subscription first.
class discovery_t : private vx::util::callback_wrapper_t {
public:
  using id_t = std::uint32_t;

  static constexpr std::chrono::seconds pass_pause{1};

  // The providers are called each time the socket opens; an empty one
  // counts as an empty list. Nothing opens before the first subscriber.
  discovery_t(boost::asio::io_context& io_context, broadcast_address_provider_t broadcast_addresses,
              ipv6_interface_provider_t ipv6_interfaces, std::uint16_t port);
  // Fixed destinations, without IPv6: the given broadcast addresses, the
  // IPv4 address of `destination` (a bad address cast for any other), or the
  // limited broadcast address.
  discovery_t(boost::asio::io_context& io_context, broadcast_address_provider_t broadcast_addresses,
              std::uint16_t port);
  discovery_t(boost::asio::io_context& io_context, const boost::asio::ip::udp::endpoint& destination);
  discovery_t(boost::asio::io_context& io_context, std::uint16_t port);
  // Subscribers are dropped uncalled; queued completions do nothing.
  ~discovery_t();
  discovery_t(const discovery_t&) = delete;
  discovery_t& operator=(const discovery_t&) = delete;

  // Never calls `subscriber` from inside; a failure to open reaches every
  // subscriber from the event loop. The id is the one to remove.
  id_t discover(subscriber_t subscriber);
  // Takes effect in a posted operation, without a call of the subscriber;
  // until then responses may still reach it. An unknown id changes nothing.
  void remove(id_t id);
  void set_port(std::uint16_t port);
  // The endpoint's IPv4 address becomes the only broadcast destination from
  // the next opening, its port the destination port at once.
  void set_destination(const boost::asio::ip::udp::endpoint& destination);
  // Empty: every endpoint is accepted.
  void set_endpoint_filter(endpoint_filter_t filter);

  std::uint16_t port() const noexcept { return port_; }
  std::size_t subscriber_count() const noexcept { return subscribers_.size(); }
  bool is_open() const noexcept { return socket_.is_open(); }

private:
  void open();
  void close(std::exception_ptr error);
  void open_socket();
  // Sends the request to destination `step` of the pass: IPv6 interfaces
  // first, then broadcast addresses; past the last one, waits for the next pass.
  void do_send(std::size_t step);
  void on_send(std::size_t step, const boost::system::error_code& error);
  void on_timer(const boost::system::error_code& error);
  void do_receive();
  void on_receive(const boost::system::error_code& error, std::size_t size);
  void deliver(const boost::asio::ip::tcp::endpoint& endpoint);

  boost::asio::io_context& io_context_;
  broadcast_address_provider_t broadcast_provider_;
  ipv6_interface_provider_t interface_provider_;
  std::uint16_t port_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_;
  std::array<unsigned char, 128> buffer_{};
  endpoint_filter_t filter_;
  std::map<id_t, subscriber_t> subscribers_;
  id_t last_id_ = 0;
  std::vector<boost::asio::ip::address_v4> broadcast_addresses_;
  std::vector<unsigned> interface_indexes_;
  boost::asio::ip::udp::endpoint sender_;
};

}  // namespace vx::discovery
