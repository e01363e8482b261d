// A session held for a serving peer: closed with its holder, unless the
// engine went first.

#include "remote_engine/session_guard.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "remote_engine/engine_fixture.hpp"  // tests/remote_engine

namespace vx::remote_engine::test {
namespace {

TEST(session_guard, opens_and_closes_its_session) {
  boost::asio::io_context io;
  held_callbacks_t callbacks;
  info_recorder_t info;
  fake_engine_t engine(io);
  {
    // The inner scope ends the guard while the engine still lives, so that what closing does can
    // be seen below.
    session_guard_t guard(engine, {7, 600, 0}, callbacks, 4, info);
    engine.connect();
    EXPECT_EQ(guard.session()->first, 0u);
    EXPECT_EQ(guard.session()->second->priority, std::optional<std::int32_t>(4));
    EXPECT_EQ(engine.sessions().size(), 1u);
    // Drops what opening the session wrote, so the take() after the scope shows the closing alarm
    // alone.
    engine.ipc.take();
  }
  EXPECT_TRUE(engine.sessions().empty());
  EXPECT_EQ(engine.ipc.take(), std::vector<std::string>{"session_id: 0 alarm { }"});
  EXPECT_EQ(engine.idle, 1);
}

// Both objects are on the heap so that the engine can go first, the reverse of the usual order.
// Nothing is asserted: the test is that destroying the guard afterwards does no harm.
TEST(session_guard, outlives_its_engine) {
  boost::asio::io_context io;
  held_callbacks_t callbacks;
  info_recorder_t info;
  auto engine = std::make_unique<fake_engine_t>(io);
  auto guard = std::make_unique<session_guard_t>(*engine, engine_t::environment_t{7, 600, 0}, callbacks,
                                                 std::nullopt, info);
  engine.reset();
  guard.reset();  // must not touch the engine
}

TEST(session_guard, an_open_that_throws_passes_on) {
  boost::asio::io_context io;
  // Stands in for a peer whose callback set cannot be had, which makes the guard's construction
  // fail partway.
  struct throwing_t : held_callbacks_t {
    zt::SupportedCallbacks supported_callbacks() override { throw std::runtime_error("no set"); }
  } callbacks;
  info_recorder_t info;
  fake_engine_t engine(io);
  EXPECT_THROW(session_guard_t(engine, {7, 600, 0}, callbacks, std::nullopt, info), std::runtime_error);
  // No guard exists to close anything after the throw, so no session may be left and no request
  // counted.
  EXPECT_TRUE(engine.sessions().empty());
  EXPECT_EQ(engine.requests, 0);
}

}  // namespace
}  // namespace vx::remote_engine::test
