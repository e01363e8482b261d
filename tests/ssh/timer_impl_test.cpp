/*
 * Checks that a started timer runs its latest handler once, and that it may be restarted or
 * destroyed, even from inside that handler. Each run() returns when no work is left, so a handler
 * that should have stayed silent shows up in the counts checked afterwards.
 */
#include "ssh/timer_impl.hpp"

#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zt::ssh::io {
namespace {

using namespace std::chrono_literals;

TEST(timer_impl, handler_runs_once) {
  boost::asio::io_context io_context;
  timer_impl_t timer(io_context);
  int runs = 0;
  timer.start(1ms, [&] { ++runs; });
  io_context.run();
  EXPECT_EQ(runs, 1);
}

TEST(timer_impl, starting_again_replaces_the_handler) {
  boost::asio::io_context io_context;
  timer_impl_t timer(io_context);
  std::vector<int> runs;
  timer.start(1ms, [&] { runs.push_back(1); });
  // The first handler must stay silent although its 1 ms would end sooner.
  timer.start(2ms, [&] { runs.push_back(2); });
  io_context.run();
  EXPECT_EQ(runs, std::vector<int>{2});
}

TEST(timer_impl, destroyed_timer_runs_nothing) {
  boost::asio::io_context io_context;
  int runs = 0;
  {
    timer_impl_t timer(io_context);
    timer.start(1ms, [&] { ++runs; });
  }
  io_context.run();
  EXPECT_EQ(runs, 0);
}

TEST(timer_impl, handler_may_restart_its_timer) {
  boost::asio::io_context io_context;
  timer_impl_t timer(io_context);
  int runs = 0;
  // tick calls itself through a reference, so it must outlive the run. The count goes 1, 2, 3, and
  // the third call starts nothing, which lets run() return.
  std::function<void()> tick = [&] {
    if (++runs < 3) timer.start(0ms, tick);
  };
  timer.start(0ms, tick);
  io_context.run();
  EXPECT_EQ(runs, 3);
}

TEST(timer_impl, handler_may_destroy_its_timer) {
  boost::asio::io_context io_context;
  auto timer = std::make_unique<timer_impl_t>(io_context);
  int runs = 0;
  // The timer dies while its handler is still on the stack, so timer_impl_t must not touch its own
  // members after the call.
  timer->start(0ms, [&] {
    ++runs;
    timer.reset();
  });
  io_context.run();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(timer, nullptr);
}

}  // namespace
}  // namespace zt::ssh::io
