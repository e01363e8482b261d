/*
 * Carries the connection's byte stream over an owned TCP socket, forwarding reads and writes to
 * Asio and closing it on destruction.
 */
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "ssh/socket.hpp"

namespace zt::ssh::io {

class socket_impl_t : public socket_t {
 public:
  explicit socket_impl_t(std::unique_ptr<boost::asio::ip::tcp::socket> socket);
  ~socket_impl_t() override;

  void async_read_some(void* data, std::size_t size, handler_t handler) override;
  void async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) override;
  // Throws system_error "close" when closing fails.
  void close() override;

 private:
  // Must not be null for reads, writes or close, which dereference it unchecked.
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
};

}  // namespace zt::ssh::io
