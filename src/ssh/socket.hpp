#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace zt::ssh::io {

// The byte stream under one SSH connection; tests put a scripted fake here.
class socket_t {
 public:
  using handler_t = std::function<void(const boost::system::error_code&, std::size_t)>;

  virtual ~socket_t() = default;
  virtual void async_read_some(void* data, std::size_t size, handler_t handler) = 0;
  // One gather write of as much of the buffers as the socket takes.
  virtual void async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) = 0;
  // Pending operations complete with operation_aborted.
  virtual void close() = 0;
};

}  // namespace zt::ssh::io
