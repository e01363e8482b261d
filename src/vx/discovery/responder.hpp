#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "io/callback_wrapper.hpp"

namespace vx::discovery {

// Answers every discovery request on one UDP port with the endpoint at which
// this node accepts node links, from construction to destruction.
class responder_t : private vx::util::callback_wrapper_t {
public:
  // Binds the port on every address: IPv6 dual-stack unless `listen` is an
  // IPv4 (or IPv4-mapped) endpoint, IPv4 when IPv6 cannot be had. Throws the
  // IPv4 attempt's system error when neither binds.
  responder_t(boost::asio::io_context& io_context, std::uint16_t port, const boost::asio::ip::tcp::endpoint& listen);
  // Queued receive and send completions do nothing afterwards.
  ~responder_t();
  responder_t(const responder_t&) = delete;
  responder_t& operator=(const responder_t&) = delete;

  // Throws a system error "local_endpoint" when it cannot be read.
  boost::asio::ip::udp::endpoint local_endpoint() const;

private:
  // Leaves the socket open and bound, or throws with it possibly open.
  void bind(const boost::asio::ip::udp& family, std::uint16_t port);
  void do_receive();
  void on_receive(const boost::system::error_code& error, std::size_t size);
  void on_send(const boost::system::error_code& error);

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint sender_;
  std::array<unsigned char, 8> buffer_{};
  std::unique_ptr<std::uint8_t[]> response_;
  std::uint32_t response_size_ = 0;
};

}  // namespace vx::discovery
