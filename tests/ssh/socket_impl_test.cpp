/*
 * Runs socket_impl_t over a real loopback TCP connection, with a plain Asio socket as the other
 * end. Asynchronous operations deliver their results when the test runs the io_context, so values
 * captured by reference are checked after run() returns.
 */
#include "ssh/socket_impl.hpp"

#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace zt::ssh::io {
namespace {

using boost::asio::ip::tcp;

struct pair_t {
  explicit pair_t(boost::asio::io_context& io_context) : peer(io_context) {
    // Port 0 lets the system pick a free port; local_endpoint() then tells the client where to
    // connect.
    tcp::acceptor acceptor(io_context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto socket = std::make_unique<tcp::socket>(io_context);
    // The blocking connect can finish before accept() is called, because the listening socket
    // queues the connection. One thread is therefore enough.
    socket->connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    ours = std::make_unique<socket_impl_t>(std::move(socket));
  }
  tcp::socket peer;
  std::unique_ptr<socket_impl_t> ours;
};

TEST(socket_impl, reads_and_gather_writes) {
  boost::asio::io_context io_context;
  pair_t pair(io_context);
  const std::string a = "hello ", b = "world";
  std::size_t written = 0;
  // Both strings must outlive the write, since Asio buffers do not own their bytes. One call sends
  // 6 + 5 = 11 bytes.
  pair.ours->async_write_some({boost::asio::buffer(a), boost::asio::buffer(b)},
                              [&](const boost::system::error_code& error, std::size_t n) {
                                EXPECT_FALSE(error);
                                written = n;
                              });
  io_context.run();
  EXPECT_EQ(written, 11u);
  std::string received(11, '\0');
  boost::asio::read(pair.peer, boost::asio::buffer(received));
  EXPECT_EQ(received, "hello world");

  boost::asio::write(pair.peer, boost::asio::buffer(std::string("back")));
  char buffer[16];
  std::size_t read = 0;
  pair.ours->async_read_some(buffer, sizeof(buffer), [&](const boost::system::error_code& error, std::size_t n) {
    EXPECT_FALSE(error);
    read = n;
  });
  // The first run() ended for lack of work and left the context stopped; without restart() the
  // next run() would return at once.
  io_context.restart();
  io_context.run();
  EXPECT_EQ(std::string(buffer, read), "back");
}

TEST(socket_impl, close_aborts_a_pending_read_and_may_be_repeated) {
  boost::asio::io_context io_context;
  pair_t pair(io_context);
  char buffer[16];
  boost::system::error_code result;
  pair.ours->async_read_some(buffer, sizeof(buffer),
                             [&](const boost::system::error_code& error, std::size_t) { result = error; });
  pair.ours->close();
  // The second close comes before the loop has run, while the handler of the aborted read is still
  // waiting to be called.
  pair.ours->close();
  io_context.run();
  EXPECT_EQ(result, boost::asio::error::operation_aborted);
}

TEST(socket_impl, peer_close_is_end_of_stream) {
  boost::asio::io_context io_context;
  pair_t pair(io_context);
  // The peer has nothing unread, so its close ends the stream in order and the read gets eof, not
  // a reset.
  pair.peer.close();
  char buffer[16];
  boost::system::error_code result;
  pair.ours->async_read_some(buffer, sizeof(buffer),
                             [&](const boost::system::error_code& error, std::size_t) { result = error; });
  io_context.run();
  EXPECT_EQ(result, boost::asio::error::eof);
}

}  // namespace
}  // namespace zt::ssh::io
