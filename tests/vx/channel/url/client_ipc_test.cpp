/*
 * Checks that client_ipc_t gathers the answers sent in one turn of the loop into a single write,
 * results and errors alike, in the order they were sent. The fake stream's script records each
 * write as a list of frames. The test looks at it before and after running the loop.
 */
#include "vx/channel/url/client_ipc.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/fake_message_stream.hpp"
#include "support/run_ready.hpp"

namespace vx::channel::url {
namespace {

class client_ipc_owner_t : public client_ipc_t::delegate_t {
public:
  void on_check_url_received(CheckUrl check) override { checks.push_back(check.serial()); }
  void on_error(std::exception_ptr) override { ++errors; }

  std::vector<std::uint32_t> checks;
  int errors = 0;
};

// Answers that Lindle gave together go back to the peer together: those sent
// in one turn of the loop in one write, so in one packet.
TEST(url_client_ipc, the_answers_of_one_turn_go_back_in_one_write)
{
  boost::asio::io_context io;
  client_ipc_owner_t owner;
  auto stream = std::make_unique<test::fake_message_stream_t>(io.get_executor());
  // Taken before the stream is moved into ipc, as the writes are read through it afterwards.
  auto script = stream->script();
  client_ipc_t ipc(owner, std::move(stream), "URL channel test");
  for (std::uint32_t serial : {4u, 5u, 6u}) {
    UrlResult result;
    result.set_serial(serial);
    result.set_categories(1u << serial);
    ipc.send_url_result(std::move(result));
  }
  Error error;
  error.set_serial(7);
  error.set_what("no Lindle");
  ipc.send_error(std::move(error));
  EXPECT_TRUE(script->sends().empty()) << "written inside send";
  test::run_ready(io);
  // One write holding four frames: three results and the error.
  ASSERT_EQ(script->sends().size(), 1u);
  std::vector<std::uint32_t> serials;
  for (const auto& frame : script->sends()[0]) {
    UplinkMessage message;
    ASSERT_TRUE(message.ParseFromString(frame));
    // An error frame has no url_result, so its serial is read from the error.
    serials.push_back(message.has_url_result() ? message.url_result().serial() : message.error().serial());
  }
  EXPECT_EQ(serials, (std::vector<std::uint32_t>{4, 5, 6, 7}));
  EXPECT_EQ(owner.errors, 0);
}

}  // namespace
}  // namespace vx::channel::url
