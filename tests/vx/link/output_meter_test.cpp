#include "vx/link/output_meter.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/io_context.hpp>

namespace vx::link {
namespace {

share::party_t output_source(const char* address) {
  return share::party_t::source(boost::asio::ip::make_address(address));
}

// A source that holds its even share of the output pool has its
// connections read nothing more; each goes on once the source is below it
// again, whichever of its connections' output went out.
TEST(output_meter, a_source_at_its_share_holds_its_connections_reading_until_it_is_below) {
  boost::asio::io_context io;
  peer_bytes_t pool(io.get_executor(), share::limits_t{.node = 100, .guaranteed = 40, .guaranteed_shrinks = true});
  auto first = std::make_shared<output_meter_t>(pool, output_source("192.0.2.1"), io.get_executor());
  auto second = std::make_shared<output_meter_t>(pool, output_source("192.0.2.1"), io.get_executor());
  auto other = std::make_shared<output_meter_t>(pool, output_source("192.0.2.2"), io.get_executor());
  int resumed = 0;
  first->on_queued(30);
  EXPECT_FALSE(second->holds_reading([&] { ++resumed; }));
  second->on_queued(10);
  EXPECT_TRUE(first->holds_reading([&] { ++resumed; }));
  EXPECT_TRUE(second->holds_reading([&] { ++resumed; }));
  EXPECT_FALSE(other->holds_reading([&] { ++resumed; })) << "another source holds nothing";
  // Past it, output is counted all the same: it is here already.
  second->on_queued(20);
  EXPECT_EQ(pool.held_by(output_source("192.0.2.1")), 60u);
  first->on_left(30);
  io.run();
  EXPECT_EQ(resumed, 2);
  // One that goes gives back what it held.
  second.reset();
  EXPECT_EQ(pool.all(), 0u);
}

}  // namespace
}  // namespace vx::link
