/*
 * Finds nodes by sending a request datagram to the IPv6 all-nodes group on each interface and to
 * each IPv4 broadcast address, pass after pass, and telling the subscribers each endpoint decoded
 * from the responses. The first subscriber opens the socket and removing the last one closes it.
 * In between, a chain of sends paced by the timer and a chain of receives run side by side on the
 * one socket. A failure to open or to receive ends both, and close() then tells each subscriber
 * the error and forgets it.
 */
#include "vx/discovery/discovery.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "vx/discovery/protocol.hpp"
#include "vx/discovery/text.hpp"

namespace vx::discovery {
namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

constexpr std::string_view discovery_prefix = "Discovery: ";

// The link-local all-nodes group, without a scope: the outbound interface
// option picks the link.
const boost::asio::ip::address_v6 all_nodes = boost::asio::ip::make_address_v6("ff02::1");

void check(const boost::system::error_code& error, const char* what) {
  if (error) throw boost::system::system_error(error, what);
}

}  // namespace

broadcast_address_provider_t make_provider(const boost::asio::ip::address_v4& address) {
  return [address] { return std::vector<boost::asio::ip::address_v4>{address}; };
}

// Opens nothing: the socket and the address lists wait for the first subscriber.
discovery_t::discovery_t(boost::asio::io_context& io_context, broadcast_address_provider_t broadcast_addresses,
                         ipv6_interface_provider_t ipv6_interfaces, std::uint16_t port)
    : io_context_(io_context),
      broadcast_provider_(std::move(broadcast_addresses)),
      interface_provider_(std::move(ipv6_interfaces)),
      port_(port),
      socket_(io_context),
      timer_(io_context) {}

discovery_t::discovery_t(boost::asio::io_context& io_context, broadcast_address_provider_t broadcast_addresses,
                         std::uint16_t port)
    : discovery_t(io_context, std::move(broadcast_addresses), nullptr, port) {}

// One IPv4 destination and no IPv6 group. An IPv6 address here makes to_v4() throw.
discovery_t::discovery_t(boost::asio::io_context& io_context, const udp::endpoint& destination)
    : discovery_t(io_context, make_provider(destination.address().to_v4()), destination.port()) {}

discovery_t::discovery_t(boost::asio::io_context& io_context, std::uint16_t port)
    : discovery_t(io_context, make_provider(boost::asio::ip::address_v4::broadcast()), port) {}

// Subscribers still registered are not told.
discovery_t::~discovery_t() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

discovery_t::id_t discovery_t::discover(subscriber_t subscriber) {
  // Ids only rise, which deliver() relies on to tell newcomers apart.
  const id_t id = ++last_id_;
  subscribers_.emplace(id, std::move(subscriber));
  // Already running, or its failed opening is still to be reported, which
  // then reaches this subscriber too.
  if (subscribers_.size() > 1) return id;
  try {
    open();
  } catch (...) {
    // Posted, so that the caller has its id before its subscriber hears of the failure. Until
    // close() runs the subscriber stays registered, which keeps a second discover() from opening
    // again.
    boost::asio::post(io_context_, wrap([this, error = std::current_exception()] { close(error); }));
  }
  return id;
}

void discovery_t::remove(id_t id) {
  // Posted, so a subscriber may remove itself or another while deliver() walks the map. Until the
  // post runs, the removed subscriber can still be called.
  boost::asio::post(io_context_, wrap([this, id] {
                      // An unknown id, or one that close() has already forgotten, must not lead to
                      // another close.
                      if (subscribers_.erase(id) == 0) return;
                      if (subscribers_.empty()) close(nullptr);
                    }));
}

void discovery_t::set_port(std::uint16_t port) { port_ = port; }

// The new port counts from the next datagram, the new address only from the next open(), which is
// when the provider is asked.
void discovery_t::set_destination(const udp::endpoint& destination) {
  broadcast_provider_ = make_provider(destination.address().to_v4());
  port_ = destination.port();
}

void discovery_t::set_endpoint_filter(endpoint_filter_t filter) { filter_ = std::move(filter); }

void discovery_t::open() {
  // The lists are read once per opening, so interfaces that appear later are not used until all
  // subscribers have gone and discovery starts anew.
  if (broadcast_provider_) broadcast_addresses_ = broadcast_provider_();
  if (interface_provider_) interface_indexes_ = interface_provider_();
  if (broadcast_addresses_.empty() && interface_indexes_.empty())
    throw std::runtime_error("No suitable network interfaces found");

  util::log_parts(util::log_debug, discovery_prefix, "using IPv6 interfaces: ",
                  list_text(interface_indexes_, [](unsigned index) { return std::to_string(index); }));
  util::log_parts(util::log_debug, discovery_prefix, "using broadcasts: ",
                  list_text(broadcast_addresses_, [](const boost::asio::ip::address_v4& a) { return a.to_string(); }));

  open_socket();
  // The socket is never bound explicitly: the first send gives it the local port that responses
  // come back to.
  do_send(0);
  do_receive();
}

void discovery_t::open_socket() {
  boost::system::error_code error;
  socket_.open(udp::v6(), error);
  if (!error) {
    // Dual stack: the IPv4 broadcasts go out of the same socket.
    socket_.set_option(boost::asio::ip::v6_only(false), error);
    check(error, "set_option");
  } else {
    socket_.open(udp::v4(), error);
    check(error, "open");
  }
  socket_.set_option(udp::socket::broadcast(true), error);
  check(error, "set_option");
}

void discovery_t::close(std::exception_ptr error) {
  drop_handlers();
  timer_.cancel();
  // open() may have failed before there was a socket, for instance when no interface was found.
  if (socket_.is_open()) {
    socket_.cancel();
    boost::system::error_code close_error;
    socket_.close(close_error);
    if (close_error) util::log_parts(util::log_error, discovery_prefix, "close: ", close_error.message());
  }
  // Taken out first, with the socket already closed: a subscriber that calls discover() from
  // within its call finds an empty map and starts a fresh discovery, and is not told this error
  // again.
  auto subscribers = std::exchange(subscribers_, {});
  for (auto& [id, subscriber] : subscribers) subscriber(error, tcp::endpoint());
}

// One pass is a single run of steps, the interfaces first and then the broadcasts. With 2
// interfaces and 3 broadcasts, steps 0 and 1 are multicasts, 2 to 4 are broadcasts 0 to 2, and
// step 5 sets the timer. One datagram is under way at a time, because the outbound interface is an
// option of the whole socket and must hold until its send is done.
void discovery_t::do_send(std::size_t step) {
  for (; step < interface_indexes_.size(); ++step) {
    const unsigned index = interface_indexes_[step];
    boost::system::error_code error;
    socket_.set_option(boost::asio::ip::multicast::outbound_interface(index), error);
    if (error) {
      util::log_parts(util::log_debug, discovery_prefix, "Cannot set outbound interface: ", error.message(), ": ",
                      std::to_string(index));
      // An interface that has gone costs only its own step.
      continue;
    }
    socket_.async_send_to(boost::asio::buffer(request_bytes), udp::endpoint(all_nodes, port_),
                          wrap([this, step](const boost::system::error_code& e, std::size_t) { on_send(step, e); }));
    return;
  }

  const std::size_t broadcast = step - interface_indexes_.size();
  if (broadcast < broadcast_addresses_.size()) {
    const boost::asio::ip::address_v4& address = broadcast_addresses_[broadcast];
    // open_socket() may have fallen back to IPv4. An IPv6 socket takes an IPv4 destination only in
    // its mapped form, an IPv4 socket only the plain one.
    const bool v6 = socket_.local_endpoint().protocol() == udp::v6();
    const udp::endpoint destination(
        v6 ? boost::asio::ip::address(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address))
           : boost::asio::ip::address(address),
        port_);
    socket_.async_send_to(boost::asio::buffer(request_bytes), destination,
                          wrap([this, step](const boost::system::error_code& e, std::size_t) { on_send(step, e); }));
    return;
  }

  timer_.expires_after(pass_pause);
  timer_.async_wait(wrap([this](const boost::system::error_code& error) { on_timer(error); }));
}

void discovery_t::on_send(std::size_t step, const boost::system::error_code& error) {
  // Aborted means the socket was closed, so going on would send on a closed socket or set the
  // timer again.
  if (error == boost::asio::error::operation_aborted) return;
  // Never sent again within the pass: the next pass is a second away.
  if (error) util::log_parts(util::log_error, discovery_prefix, "async_send_to: ", error.message());
  do_send(step + 1);
}

void discovery_t::on_timer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) throw boost::system::system_error(error, "Timer");
  do_send(0);
}

void discovery_t::do_receive() {
  socket_.async_receive_from(
      boost::asio::buffer(buffer_), sender_,
      wrap([this](const boost::system::error_code& error, std::size_t size) { on_receive(error, size); }));
}

void discovery_t::on_receive(const boost::system::error_code& error, std::size_t size) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    // No receive follows: the socket is closed and the subscribers are forgotten.
    close(std::make_exception_ptr(boost::system::system_error(error, "async_receive_from")));
    return;
  }
  try {
    const tcp::endpoint endpoint = decode_response(buffer_.data(), size, sender_.address());
    if (filter_ && !filter_(endpoint))
      util::log_parts(util::log_debug, discovery_prefix, "ignoring excluded endpoint ", endpoint_text(endpoint));
    else
      deliver(endpoint);
  } catch (const std::runtime_error& e) {
    // A runtime_error from decoding, the filter or a subscriber ends the handling of this one
    // datagram, and receiving goes on.
    util::log_parts(util::log_debug, discovery_prefix, e.what());
  }
  // Only now, since the next receive overwrites buffer_ and sender_.
  do_receive();
}

void discovery_t::deliver(const tcp::endpoint& endpoint) {
  // A subscriber that joins during the delivery waits for the next response.
  const id_t last = last_id_;
  // The map is in id order: if `last` is 7, a subscriber added during the walk gets 8 and the loop
  // stops before it. Adding to a std::map leaves `it` valid.
  for (auto it = subscribers_.begin(); it != subscribers_.end() && it->first <= last; ++it)
    it->second(nullptr, endpoint);
}

}  // namespace vx::discovery
