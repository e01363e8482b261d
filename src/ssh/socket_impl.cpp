#include "ssh/socket_impl.hpp"

#include <boost/system/system_error.hpp>

namespace zt::ssh::io {

socket_impl_t::socket_impl_t(std::unique_ptr<boost::asio::ip::tcp::socket> socket) : socket_(std::move(socket)) {
  // The buffered I/O already gathers what is queued into one write; Nagle's
  // algorithm would only hold back the small packets of a handshake or a
  // request behind the peer's delayed ACK (tens of milliseconds each).
  if (socket_ && socket_->is_open()) {
    boost::system::error_code ignored;
    socket_->set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }
}

socket_impl_t::~socket_impl_t() {
  if (socket_ && socket_->is_open()) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
}

void socket_impl_t::async_read_some(void* data, std::size_t size, handler_t handler) {
  socket_->async_receive(boost::asio::buffer(data, size), std::move(handler));
}

void socket_impl_t::async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) {
  socket_->async_send(buffers, std::move(handler));
}

void socket_impl_t::close() {
  if (!socket_->is_open()) return;
  boost::system::error_code error;
  socket_->close(error);
  if (error) throw boost::system::system_error(error, "close");
}

}  // namespace zt::ssh::io
