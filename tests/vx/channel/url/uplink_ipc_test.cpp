/*
 * Checks how uplink_ipc_t gathers outgoing messages, with a scripted stream in place of a channel.
 * Sends are posted to the loop, the loop runs until nothing is ready, and the frames the script
 * recorded are parsed back and compared. A small delegate collects what the link reports.
 */
#include "vx/channel/url/uplink_ipc.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/fake_message_stream.hpp"
#include "support/run_ready.hpp"

namespace vx::channel::url {
namespace {

class uplink_ipc_owner_t : public uplink_ipc_t::delegate_t {
public:
  void on_error_received(Error) override {}
  void on_url_result(UrlResult result) override { results.push_back(result.serial()); }
  void on_error(std::exception_ptr) override { ++errors; }

  std::vector<std::uint32_t> results;
  // Counts on_error alone; an Error message from the peer is not counted.
  int errors = 0;
};

CheckUrl uplink_ipc_check(std::uint32_t serial)
{
  CheckUrl check;
  check.set_serial(serial);
  check.set_url("http://site" + std::to_string(serial) + ".example/");
  return check;
}

// The checks of many local clients: those sent in one turn of the loop go
// to the channel in one write, so in one packet, and each is taken once.
TEST(uplink_ipc, the_checks_of_one_turn_go_to_the_channel_in_one_write)
{
  boost::asio::io_context io;
  uplink_ipc_owner_t owner;
  auto stream = std::make_unique<test::fake_message_stream_t>(io.get_executor());
  // Taken before the stream is moved away, as the pointer is null afterwards.
  auto script = stream->script();
  uplink_ipc_t ipc(owner, std::move(stream));
  int taken = 0;
  for (std::uint32_t serial : {1u, 2u, 3u}) {
    // The serial is captured by value because the handlers run after this loop has ended.
    boost::asio::post(io, [&, serial] { ipc.send(uplink_ipc_t::check_url_message(uplink_ipc_check(serial)), [&] { ++taken; }); });
  }
  test::run_ready(io);
  // Must stop the test here on failure, since the first write is indexed below.
  ASSERT_EQ(script->sends().size(), 1u);
  std::vector<std::uint32_t> serials;
  for (const auto& frame : script->sends()[0]) {
    ClientMessage message;
    ASSERT_TRUE(message.ParseFromString(frame));
    serials.push_back(message.check_url().serial());
  }
  EXPECT_EQ(serials, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(owner.errors, 0);
}

}  // namespace
}  // namespace vx::channel::url
