/*
 * Drives the far end of a connected pair by synchronous calls, while the handlers of the near end
 * run when deliver() or run_reading_far() turns the io_context. During a blocking call on far this
 * thread runs no handler, which is why write_far() and read_far_until_eof() suit just the cases
 * their declarations name. The frame functions build the length-prefixed bytes to send.
 */
#include "socket_pair.hpp"

#include <chrono>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace vx::test {

socket_pair_t::socket_pair_t(boost::asio::io_context& io) : io(io), near(io), far(io) {
  boost::asio::local::connect_pair(near, far);
}

void socket_pair_t::deliver(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  std::size_t from = 0;
  boost::system::error_code ec;
  auto piece = [&](std::size_t to) {
    // Once the near end has closed there is nobody left to deliver to.
    if (!ec) boost::asio::write(far, boost::asio::buffer(bytes.data() + from, to - from), ec);
    from = to;
    // A poll that finds no work left stops the context, and later polls would return at once
    // without this restart.
    io.restart();
    io.poll();
  };
  // Cuts that give no new piece are skipped: for 10 bytes and cuts {4, 4, 12} the pieces are 0-4
  // and 4-10.
  for (std::size_t cut : cuts) {
    if (cut > from && cut < bytes.size()) piece(cut);
  }
  piece(bytes.size());
}

void socket_pair_t::write_far(std::string_view bytes) {
  boost::asio::write(far, boost::asio::buffer(bytes.data(), bytes.size()));
}

void socket_pair_t::shutdown_far() { far.shutdown(socket_t::shutdown_send); }

std::string socket_pair_t::read_far_available() {
  std::string result;
  far.non_blocking(true);
  char chunk[65536];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = far.read_some(boost::asio::buffer(chunk), ec);
    // Running dry shows up as would_block and ends the loop just as end of file does.
    if (ec) break;
    result.append(chunk, n);
  }
  // Back to blocking, which write_far() and read_far_until_eof() count on.
  far.non_blocking(false);
  return result;
}

std::string socket_pair_t::run_reading_far(const std::function<bool()>& done) {
  std::string result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    // Waits up to a millisecond for a handler instead of spinning; poll() then runs the rest that
    // are ready.
    io.run_one_for(std::chrono::milliseconds(1));
    io.poll();
    result += read_far_available();
  }
  // Picks up what the near end wrote since the last drain.
  return result + read_far_available();
}

std::string socket_pair_t::read_far_until_eof() {
  std::string result;
  char chunk[65536];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = far.read_some(boost::asio::buffer(chunk), ec);
    if (ec) break;
    result.append(chunk, n);
  }
  return result;
}

std::string frame_header(std::uint32_t length) {
  std::string header(4, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(length >> (8 * i));
  return header;
}

std::string frame(std::string_view body) {
  return frame_header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace vx::test
