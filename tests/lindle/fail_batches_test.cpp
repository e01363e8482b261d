#include "lindle/fail_batches.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using callback_t = std::function<void(std::exception_ptr, std::string, std::string)>;
using batches_t = vx::lindle::fail_batches_t<callback_t>;
constexpr std::size_t batch = vx::lindle::lindle_fail_batch;

// Three batches' worth and one more: a batch at once, one per turn after.
TEST(FailBatches, TellsABatchAtOnceAndOnePerTurnAfter)
{
  boost::asio::io_context io;
  batches_t failing(io);
  std::size_t told = 0;
  for (std::size_t n = 0; n < 3 * batch + 1; ++n)
    failing.add(std::make_exception_ptr(std::runtime_error("gone")), [&](std::exception_ptr error, auto, auto) {
      EXPECT_TRUE(error);
      ++told;
    });
  failing.tell();
  EXPECT_EQ(told, batch);
  for (std::size_t turn = 2; turn <= 4; ++turn) {
    io.run_one();
    EXPECT_EQ(told, std::min(turn * batch, 3 * batch + 1));
  }
  EXPECT_TRUE(failing.empty());
  EXPECT_EQ(io.poll(), 0u);
}

// A callback that destroys the owner ends the batch: nothing more is told
// and nothing of the destroyed object is touched.
TEST(FailBatches, ACallbackMayDestroyTheOwner)
{
  boost::asio::io_context io;
  auto failing = std::make_unique<batches_t>(io);
  std::size_t told = 0;
  for (int n = 0; n < 3; ++n)
    failing->add(std::make_exception_ptr(std::runtime_error("gone")), [&](std::exception_ptr, auto, auto) {
      ++told;
      failing.reset();
    });
  failing->tell();
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
