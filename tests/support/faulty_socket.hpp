#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

namespace vx::test {

// What a faulty_socket_t does to the operations started on it. Shared, so a test
// can look at the counts after the socket has gone with its owner.
struct fault_plan_t {
  // Most bytes each successive read_some / write_some may move; the last entry
  // repeats, an empty list sets no limit. {1} moves one byte at a time.
  std::vector<std::size_t> read_sizes;
  std::vector<std::size_t> write_sizes;
  // The operation with this index (reads and writes counted together, from 0)
  // completes with fail_error without touching the socket.
  std::optional<std::size_t> fail_at;
  boost::system::error_code fail_error = boost::asio::error::connection_reset;

  // Filled in as operations start.
  std::size_t operations = 0;
  std::size_t reads = 0;
  std::size_t writes = 0;
  bool failed = false;
  // How many buffers each write_some was handed, to see gathering writes.
  std::vector<std::size_t> write_buffer_counts;

  // The limit of the next read or write; counts it.
  std::size_t next_limit(bool is_read);
  // Whether the operation being started is the one to fail.
  bool fail_now();
};

// A local stream socket that plays by an Asio async stream's rules but moves
// bytes in the pieces a fault_plan_t allows and fails the operation it names.
// Use it as the Stream of a stream template to find state-machine bugs.
class faulty_socket_t {
public:
  using executor_type = boost::asio::any_io_executor;
  using socket_t = boost::asio::local::stream_protocol::socket;

  faulty_socket_t(socket_t socket, std::shared_ptr<fault_plan_t> plan)
      : socket_(std::move(socket)), plan_(std::move(plan)) {}
  faulty_socket_t(faulty_socket_t&&) = default;

  executor_type get_executor() { return socket_.get_executor(); }
  socket_t& socket() { return socket_; }
  void close(boost::system::error_code& ec) { socket_.close(ec); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const MutableBuffers& buffers) {
          const bool fail = plan_->fail_now();
          const std::size_t limit = plan_->next_limit(true);
          if (fail) return complete_with_error(std::move(h));
          socket_.async_read_some(prefix<boost::asio::mutable_buffer>(buffers, limit), std::move(h));
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& buffers) {
          const bool fail = plan_->fail_now();
          const std::size_t limit = plan_->next_limit(false);
          auto limited = prefix<boost::asio::const_buffer>(buffers, limit);
          plan_->write_buffer_counts.push_back(limited.size());
          if (fail) return complete_with_error(std::move(h));
          socket_.async_write_some(limited, std::move(h));
        },
        handler, buffers);
  }

private:
  template <class Buffer, class Buffers>
  static std::vector<Buffer> prefix(const Buffers& buffers, std::size_t limit) {
    std::vector<Buffer> result;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer buffer(*it);
      if (limit == 0 && !result.empty()) break;
      result.push_back(boost::asio::buffer(buffer, limit));
      limit -= result.back().size();
    }
    return result;
  }

  template <class Handler>
  void complete_with_error(Handler h) {
    boost::asio::post(socket_.get_executor(),
                      [h = std::move(h), ec = plan_->fail_error]() mutable { std::move(h)(ec, std::size_t{0}); });
  }

  socket_t socket_;
  std::shared_ptr<fault_plan_t> plan_;
};

}  // namespace vx::test
