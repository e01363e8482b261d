/*
 * Checks how channel_opener_t puts a failure into words. Each case pairs an endpoint with a
 * failure, made of a stage and a cause, and passes both through error(), which gives the exception
 * a caller receives, and describe(), which gives the text for the log. Nothing is connected and
 * the loop is not run.
 */
#include "vx/channel/channel_opener.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_connector.hpp"

namespace vx::channel {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using stage_t = channel_opener_t::stage_t;

const channel_type_t opener_type{"opener-test@vexad.invalid", 1, 0};

class channel_opener_test : public ::testing::Test {
protected:
  boost::asio::io_context io;
  link::link_store_t store{io};
  link::node_connector_t connector{io, nullptr, store};
  channel_opener_t opener{io, connector, store, opener_type};
};

TEST_F(channel_opener_test, failures_read_as_the_callers_error_and_as_a_log_line) {
  const auto refused = boost::system::error_code(boost::asio::error::connection_refused);
  // The wording of a system error depends on the platform, so the expected texts are built from
  // what() instead of being spelled out.
  const std::string refused_text = boost::system::system_error(refused).what();
  struct case_t {
    const char* name;
    tcp::endpoint endpoint;
    stage_t stage;
    std::exception_ptr cause;
    std::string error;
    std::string log;
    // The cause's code when the cause is a system error, nullopt for any other exception.
    std::optional<boost::system::error_code> code;
  };
  // A connect failure names only the endpoint, an open failure also names the channel type. The
  // caller's text and the log text differ only in the case of the first letter. An IPv6 address is
  // put in brackets, as in [::1]:443, to keep the port apart. The thrown int 42 has no what(), so
  // it reads as "Unexpected exception".
  const case_t cases[] = {
      {"system error while connecting", {make_address("127.0.0.1"), 7000}, stage_t::connect,
       std::make_exception_ptr(boost::system::system_error(refused)),
       "Cannot connect to 127.0.0.1:7000: " + refused_text, "cannot connect to 127.0.0.1:7000: " + refused_text,
       refused},
      {"own text of a system error", {make_address("::1"), 443}, stage_t::open,
       util::make_exception_ptr(refused, "went away"),
       "Cannot open channel opener-test@vexad.invalid with [::1]:443: went away",
       "cannot open channel opener-test@vexad.invalid with [::1]:443: went away", refused},
      {"not a system error", {make_address("192.0.2.1"), 1}, stage_t::open,
       std::make_exception_ptr(std::runtime_error("protocol error")),
       "Cannot open channel opener-test@vexad.invalid with 192.0.2.1:1: protocol error",
       "cannot open channel opener-test@vexad.invalid with 192.0.2.1:1: protocol error", std::nullopt},
      {"not a standard exception", {make_address("192.0.2.1"), 2}, stage_t::connect, std::make_exception_ptr(42),
       "Cannot connect to 192.0.2.1:2: Unexpected exception", "cannot connect to 192.0.2.1:2: Unexpected exception",
       std::nullopt},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const channel_opener_t::failure_t failure{c.stage, c.cause};
    const channel_provider_t::error_t error = opener.error(c.endpoint, failure);
    EXPECT_EQ(std::string(error.what()), c.error);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(opener.describe(c.endpoint, failure), c.log);

    // Copies keep both, and callers catch it as the runtime error it is.
    const channel_provider_t::error_t copy = error;
    EXPECT_EQ(std::string(copy.what()), c.error);
    EXPECT_EQ(copy.code(), c.code);
    try {
      // The handler sees only the base class, so the full text must be reachable through
      // std::runtime_error.
      throw copy;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace vx::channel
