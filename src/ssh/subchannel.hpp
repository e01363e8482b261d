#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace zt::ssh::connection {

// One data stream of a channel: the normal data, or one extended-data type.
// At most one read and one write may be outstanding at a time.
class subchannel_t {
public:
  using executor_type = boost::asio::io_context::executor_type;
  using handler_t = std::function<void(boost::system::error_code, std::size_t)>;

  virtual ~subchannel_t() = default;

  virtual executor_type get_executor() = 0;
  // Completes with at least one byte, or with the end of the stream.
  virtual void async_read_some(void* data, std::size_t size, handler_t handler) = 0;
  // Completes once some of the bytes went out: at most one message's worth.
  virtual void async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) = 0;
  // Bytes received and not yet read: the next read takes them at once.
  virtual std::size_t available() const = 0;

  // A copyable handler around a move-only one (an Asio composed operation);
  // the copies share it.
  template <class Handler>
  static handler_t make_handler(Handler&& handler) {
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    return [shared](boost::system::error_code error, std::size_t count) { (*shared)(error, count); };
  }
};

}  // namespace zt::ssh::connection
