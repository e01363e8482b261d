/*
 * Runs the steady store clock on a real io_context: its readings must fall between direct
 * steady_clock readings, and a timer's handler must report success after the expiry, or an abort
 * once the timer is destroyed.
 */
#include "vx/link/store_clock.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vx::link {
namespace {

using namespace std::chrono_literals;

TEST(store_clock_test, steady_clock_waits_until_the_expiry) {
  boost::asio::io_context io;
  const auto clock = make_steady_store_clock(io);
  const auto before = std::chrono::steady_clock::now();
  const auto now = clock->now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());

  const auto timer = clock->make_timer();
  const auto expiry = clock->now() + 50ms;
  std::optional<boost::system::error_code> result;
  timer->wait_until(expiry, [&](const boost::system::error_code& error) { result = error; });
  // Never inside the call.
  EXPECT_FALSE(result);
  // Ten seconds is only an upper bound: run_for returns as soon as the wait has completed and the
  // context has no work left.
  io.run_for(10s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_GE(clock->now(), expiry);
}

TEST(store_clock_test, destroying_a_timer_abandons_its_wait) {
  boost::asio::io_context io;
  const auto clock = make_steady_store_clock(io);
  auto timer = clock->make_timer();
  std::optional<boost::system::error_code> result;
  timer->wait_until(clock->now() + 1h, [&](const boost::system::error_code& error) { result = error; });
  // Destroying the timer ends the wait, but its handler still needs the context to run, so
  // `result` is checked after run_for.
  timer.reset();
  io.run_for(10s);
  // Nothing is left to wait for, and the wait ended as cancelled.
  EXPECT_TRUE(io.stopped());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, boost::asio::error::operation_aborted);
}

}  // namespace
}  // namespace vx::link
