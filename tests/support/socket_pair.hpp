#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace vx::test {

// Two connected local stream sockets on one io_context: `near` goes to the code
// under test, the test drives `far`.
struct socket_pair_t {
  using socket_t = boost::asio::local::stream_protocol::socket;

  explicit socket_pair_t(boost::asio::io_context& io);

  // Writes `bytes` to far in pieces cut at `cuts` (offsets into bytes, ascending),
  // letting the event loop run every ready handler after each piece, so the
  // near side sees the data arrive split exactly there. Stops writing, quietly,
  // once the near end has closed.
  void deliver(std::string_view bytes, const std::vector<std::size_t>& cuts = {});

  // Blocking write of everything to far; only for data that fits the socket buffer.
  void write_far(std::string_view bytes);

  // Ends far's direction towards near: near reads end of file after the data.
  void shutdown_far();

  // Whatever far can read without waiting, by draining the ready bytes.
  std::string read_far_available();

  // Runs the event loop until done() holds, draining far meanwhile so that the
  // near end can keep writing; returns what far read. Gives up after 30 s.
  std::string run_reading_far(const std::function<bool()>& done);

  // Blocking reads of far until end of file: for after the near end is closed.
  std::string read_far_until_eof();

  boost::asio::io_context& io;
  socket_t near;
  socket_t far;
};

// Bytes of one frame: a 4-byte little-endian length, then the body.
std::string frame(std::string_view body);
// A frame header that announces `length` bytes.
std::string frame_header(std::uint32_t length);

}  // namespace vx::test
