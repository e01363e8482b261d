/*
 * Answers discovery requests over UDP with a response that is serialised once, in the constructor.
 * The constructor binds the socket, prepares the response and starts the first receive; from then
 * on each completed receive starts the next, whatever came in. Sends run alongside that loop and
 * share the same response bytes.
 */
#include "vx/discovery/responder.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "discovery.pb.h"
#include "io/serialized_message.hpp"
#include "vx/discovery/protocol.hpp"
#include "vx/discovery/text.hpp"

namespace vx::discovery {
namespace {

using boost::asio::ip::udp;

constexpr std::string_view responder_prefix = "Discovery responder: ";

void check(const boost::system::error_code& error, const std::string& what) {
  if (error) throw boost::system::system_error(error, what);
}

}  // namespace

responder_t::responder_t(boost::asio::io_context& io_context, std::uint16_t port,
                         const boost::asio::ip::tcp::endpoint& listen)
    : socket_(io_context) {
  const bool v4 = unmapped(listen.address()).is_v4();
  try {
    bind(v4 ? udp::v4() : udp::v6(), port);
  } catch (const boost::system::system_error& e) {
    util::log_parts(util::log_debug, responder_prefix, e.what());
    // The failed attempt was already the IPv4 one, so there is nothing left to fall back to.
    if (v4) throw;
    try {
      bind(udp::v4(), port);
    } catch (const boost::system::system_error& v4_error) {
      util::log_parts(util::log_debug, responder_prefix, v4_error.what());
      throw;
    }
  }

  const Response response = make_response(listen);
  // Has to be in place before do_receive, as on_receive sends these bytes without looking at the
  // listen endpoint again.
  auto serialized = vx::io::serialize_message(response);
  response_ = std::move(serialized.data);
  response_size_ = serialized.size;
  util::log_parts(util::log_debug, responder_prefix, "response: ", response.ShortDebugString());
  do_receive();
}

responder_t::~responder_t() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// With port 0 the system picks the port at bind, and this is where the actual number can be read.
udp::endpoint responder_t::local_endpoint() const {
  boost::system::error_code error;
  udp::endpoint endpoint = socket_.local_endpoint(error);
  check(error, "local_endpoint");
  return endpoint;
}

void responder_t::bind(const udp& family, std::uint16_t port) {
  boost::system::error_code error;
  // A failed first attempt can leave the IPv6 socket open, and opening an open socket is an error.
  if (socket_.is_open()) {
    socket_.close(error);
    check(error, "Cannot close UDP socket");
  }
  socket_.open(family, error);
  check(error, "Cannot open UDP socket");
  if (family == udp::v6()) {
    // Lets IPv4 requests arrive on the IPv6 socket too. Like the reuse option below, it has to be
    // set before the bind.
    socket_.set_option(boost::asio::ip::v6_only(false), error);
    check(error, "Cannot set IPV6_V6ONLY to false");
  }
  // Without this, a new responder could not bind a port that the one it replaces still holds.
  socket_.set_option(udp::socket::reuse_address(true), error);
  check(error, "Cannot reuse socket address");
  // Never the listen address itself: requests come to broadcast and
  // multicast addresses.
  const udp::endpoint any(family == udp::v6() ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                                              : boost::asio::ip::address(boost::asio::ip::address_v4::any()),
                          port);
  socket_.bind(any, error);
  check(error, "Cannot bind to " + endpoint_text(any));
}

void responder_t::do_receive() {
  // The buffer is larger than a request on purpose: a datagram of 5 bytes arrives with size 5, and
  // one of 20 is cut to 8, so neither passes for a request of 4. With a 4-byte buffer both would
  // be cut to the right size.
  socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                             wrap([this](const boost::system::error_code& error, std::size_t size) {
                               on_receive(error, size);
                             }));
}

void responder_t::on_receive(const boost::system::error_code& error, std::size_t size) {
  if (error) {
    util::log_parts(util::log_debug, responder_prefix, "async_receive_from: ", error.message());
  } else if (is_request(buffer_.data(), size)) {
    // The next receive need not wait: each send keeps its own copy of the
    // destination, and the response bytes never change.
    socket_.async_send_to(boost::asio::buffer(response_.get(), response_size_), sender_,
                          wrap([this](const boost::system::error_code& error, std::size_t) { on_send(error); }));
  } else {
    util::log_parts(util::log_debug, responder_prefix, "wrong message received");
  }
  // Reached after an error and after a wrong message as well, so one bad datagram does not end the
  // service.
  do_receive();
}

// Runs for successful sends too and only logs the result. A lost response is not sent again; the
// requester repeats its request with each pass.
void responder_t::on_send(const boost::system::error_code& error) {
  util::log_parts(util::log_debug, responder_prefix, "async_send_to: ", error.message());
}

}  // namespace vx::discovery
