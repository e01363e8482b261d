/*
 * Keeps everything the fake does in a state object shared with the test, which scripts faults and
 * reads results there while the code under test owns the socket. A read parks its buffer and
 * handler in that state; serve_read completes it at once if input is left, or later when feed
 * brings more. A write is recorded in the output straight away or parked until it is released.
 * Handlers run from the io_context and not inside the call that started them, so a test has to run
 * the context to see a result.
 */
#pragma once

// A scripted zt::ssh::io::socket_t for fault injection: reads deliver at most
// `read_chunk` bytes of what the test fed, the n-th read or write can fail,
// writes can be held in flight. Completions are posted, like a real socket's.

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ssh/socket.hpp"

namespace zt::ssh::test {

struct fake_socket_state_t {
  std::string input;
  std::size_t read_chunk = std::numeric_limits<std::size_t>::max();
  // The maximum means no limit. A smaller value gives short writes, whose handler is told fewer
  // bytes than were offered.
  std::size_t write_chunk = std::numeric_limits<std::size_t>::max();
  // Once the input runs out: end of stream, instead of waiting for more.
  bool eof = false;
  // Counted from zero over all calls, failed ones included: 0 fails the first read, and the next
  // read, with index 1, works again.
  std::optional<std::size_t> fail_read_at;
  std::optional<std::size_t> fail_write_at;
  // Writes stay in flight until release_write().
  bool hold_writes = false;

  std::string output;
  std::size_t reads = 0;
  std::size_t writes = 0;
  bool closed = false;
  // Delivered bytes stay in the input; this is the position of the first one not yet read. It must
  // not pass input.size(), or the subtraction in serve_read would wrap around.
  std::size_t read_offset = 0;

  // The caller's buffer, not owned. It has to stay valid until the read completes, since
  // serve_read may copy into it much later.
  char* pending_data = nullptr;
  std::size_t pending_size = 0;
  zt::ssh::io::socket_t::handler_t pending_read;
  std::string held_write;
  zt::ssh::io::socket_t::handler_t pending_write;
};

class fake_socket_t : public zt::ssh::io::socket_t {
 public:
  fake_socket_t(boost::asio::io_context& io_context, std::shared_ptr<fake_socket_state_t> state)
      : io_context_(io_context), state_(std::move(state)) {}

  void async_read_some(void* data, std::size_t size, handler_t handler) override {
    auto& s = *state_;
    const std::size_t index = s.reads++;
    if (s.closed) {
      post(std::move(handler), boost::asio::error::bad_descriptor, 0);
      return;
    }
    if (s.fail_read_at && *s.fail_read_at == index) {
      post(std::move(handler), boost::asio::error::connection_reset, 0);
      return;
    }
    // Parked before serve_read, which works from the state alone. There is one slot, so reads must
    // not overlap.
    s.pending_data = static_cast<char*>(data);
    s.pending_size = size;
    s.pending_read = std::move(handler);
    serve_read(io_context_, state_);
  }

  void async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) override {
    auto& s = *state_;
    const std::size_t index = s.writes++;
    if (s.closed) {
      post(std::move(handler), boost::asio::error::bad_descriptor, 0);
      return;
    }
    if (s.fail_write_at && *s.fail_write_at == index) {
      post(std::move(handler), boost::asio::error::broken_pipe, 0);
      return;
    }
    std::string bytes;
    for (const auto& buffer : buffers) bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
    // Buffers of 4 and 4 bytes with a write_chunk of 5 leave 5 bytes, and 5 is what the handler
    // gets.
    bytes.resize(std::min(bytes.size(), s.write_chunk));
    if (s.hold_writes) {
      s.held_write = std::move(bytes);
      s.pending_write = std::move(handler);
      return;
    }
    s.output += bytes;
    post(std::move(handler), {}, bytes.size());
  }

  void close() override {
    auto& s = *state_;
    s.closed = true;
    // The exchange empties the slot, so a later feed cannot complete the same read twice. A held
    // write is not aborted here; it waits for release_write.
    if (s.pending_read) post(std::exchange(s.pending_read, nullptr), boost::asio::error::operation_aborted, 0);
  }

  // More bytes from the peer; satisfies a waiting read.
  static void feed(boost::asio::io_context& io_context, const std::shared_ptr<fake_socket_state_t>& state,
                   const std::string& bytes) {
    state->input += bytes;
    serve_read(io_context, state);
  }

  static void release_write(boost::asio::io_context& io_context, const std::shared_ptr<fake_socket_state_t>& state) {
    auto& s = *state;
    if (!s.pending_write) return;
    s.output += s.held_write;
    const std::size_t n = s.held_write.size();
    boost::asio::post(io_context, [h = std::exchange(s.pending_write, nullptr), n] { h({}, n); });
  }

 private:
  void post(handler_t handler, boost::system::error_code error, std::size_t n) {
    boost::asio::post(io_context_, [handler = std::move(handler), error, n] { handler(error, n); });
  }

  static void serve_read(boost::asio::io_context& io_context, const std::shared_ptr<fake_socket_state_t>& state) {
    auto& s = *state;
    if (!s.pending_read) return;
    const std::size_t available = s.input.size() - s.read_offset;
    // End of stream is reported only after all input has been delivered; without eof the read
    // stays parked.
    if (available == 0) {
      if (s.eof)
        boost::asio::post(io_context, [h = std::exchange(s.pending_read, nullptr)] { h(boost::asio::error::eof, 0); });
      return;
    }
    // With 10 bytes available, a buffer of 4 and a read_chunk of 3, this copies 3 bytes; the other
    // 7 wait for the next read.
    const std::size_t n = std::min({available, s.pending_size, s.read_chunk});
    std::memcpy(s.pending_data, s.input.data() + s.read_offset, n);
    s.read_offset += n;
    boost::asio::post(io_context, [h = std::exchange(s.pending_read, nullptr), n] { h({}, n); });
  }

  boost::asio::io_context& io_context_;
  std::shared_ptr<fake_socket_state_t> state_;
};

}  // namespace zt::ssh::test
