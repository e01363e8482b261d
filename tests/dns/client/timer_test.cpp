/*
 * Checks that a timer runs its handler once, that cancelling it or dropping its handle keeps the
 * handler from running, and that a huge time is clamped.
 */
#include "dns/client/timer.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace {

using zt::dns::client::start_timer;

TEST(Timer, fires_once_after_its_time) {
  boost::asio::io_context io;
  int fired = 0;
  auto timer = start_timer(io, 0, [&fired] { ++fired; });
  io.run();
  EXPECT_EQ(fired, 1);
}

TEST(Timer, cancelled_or_dropped_it_does_nothing) {
  boost::asio::io_context io;
  int fired = 0;
  auto cancelled = start_timer(io, 0, [&fired] { ++fired; });
  cancelled->cancel();
  auto dropped = start_timer(io, 0, [&fired] { ++fired; });
  dropped.reset();
  io.run();
  EXPECT_EQ(fired, 0);
}

TEST(Timer, a_huge_time_saturates) {
  boost::asio::io_context io;
  auto timer = start_timer(io, std::numeric_limits<unsigned long>::max(), [] { FAIL(); });
  // Added to the present time unclamped, the maximum could overflow the clock and give an expiry
  // in the past.
  EXPECT_GT(timer->expiry(), boost::asio::steady_timer::clock_type::now() + std::chrono::hours(24 * 365));
  timer.reset();
  io.run();
}

}  // namespace
