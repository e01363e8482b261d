#pragma once

// The far side of a discovery socket in tests: a UDP socket on loopback that
// records every datagram it receives and answers each with a scripted list.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vx/link/link_test_util.hpp"  // tests/vx/link

namespace vx::discovery::test {

using vx::link::test::log_capture_t;
using vx::link::test::poll;
using vx::link::test::run_until;

using vx::link::test::bytes;

// A discovery request: the four bytes of message id 0.
inline const std::string request = bytes({0, 0, 0, 0});

class udp_peer_t {
public:
  struct datagram_t {
    std::string bytes;
    boost::asio::ip::udp::endpoint from;
  };

  explicit udp_peer_t(boost::asio::io_context& io,
                      const boost::asio::ip::address& address = boost::asio::ip::address_v4::loopback())
      : socket_(io, boost::asio::ip::udp::endpoint(address, 0)) {
    receive();
  }

  boost::asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  void send_to(const std::string& datagram, const boost::asio::ip::udp::endpoint& to) {
    socket_.send_to(boost::asio::buffer(datagram), to);
  }

  // No receive stays pending, so that the loop can run out of work.
  void stop() { socket_.close(); }

  std::vector<datagram_t> received;
  // Sent back, in order, for every datagram received.
  std::vector<std::string> answers;

private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                               [this](const boost::system::error_code& error, std::size_t size) {
                                 if (error) return;
                                 received.push_back({std::string(buffer_, size), from_});
                                 for (const auto& answer : answers) send_to(answer, from_);
                                 receive();
                               });
  }

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint from_;
  char buffer_[2048];
};

}  // namespace vx::discovery::test
