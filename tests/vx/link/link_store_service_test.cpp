/*
 * Starts the service that owns a link store and checks its node id and its shutdown. The id is
 * drawn at construction, logged once as eight uppercase hexadecimal digits, and must survive
 * reload(). The shutdown test stores a link whose peer shares the event loop, destroys the
 * service, then runs the loop until the peer has heard of it.
 */
#include "vx/link/link_store_service.hpp"

#include <chrono>
#include <cctype>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vx/link/link_test_util.hpp"  // tests/vx/link
#include "vx/link/ssh_pair.hpp"        // tests/vx/link

namespace vx::service {
namespace {

using vx::link::test::log_capture_t;

TEST(link_store_service_test, draws_and_logs_the_node_id_at_start) {
  log_capture_t log;
  boost::asio::io_context io;
  link_store_t service(io);
  const std::string text = service.node_id().to_string();
  EXPECT_TRUE(service.node_id());
  EXPECT_NE(text, "00000000");
  ASSERT_EQ(text.size(), 8u);
  // The cast is needed because std::isdigit is undefined for a negative char.
  for (char c : text) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << text;
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, vx::util::log_info);
  EXPECT_EQ(log.lines[0].text, "Node ID: " + text);
  EXPECT_EQ(service.store().size(), 0u);
  // Nothing to reload.
  service.reload();
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(service.node_id().to_string(), text);
}

TEST(link_store_service_test, ids_are_never_zero_and_new_at_every_start) {
  log_capture_t log;
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const vx::link::node_id_t id = link_store_t::make_node_id();
    EXPECT_NE(id.value(), 0u);
    seen.insert(id.value());
  }
  // Drawn from 2^32 - 1 values: a repeat among 1000 is a one-in-ten-thousand event.
  EXPECT_GE(seen.size(), 999u);
}

class far_end_t final : public vx::link::link_t::delegate_t {
public:
  void on_error(std::exception_ptr) override { ended = true; }
  bool ended = false;
};

// The service takes every link with it: the peer sees the connection end,
// and the event loop runs out of work.
TEST(link_store_service_test, destruction_closes_every_link) {
  log_capture_t log;
  boost::asio::io_context io;
  auto service = std::make_unique<link_store_t>(io);
  auto pair = vx::test::make_ssh_pair(io, io);
  far_end_t far_end;
  vx::link::link_t far(io, std::move(pair.server));
  // `far_end` is declared before `far`, so the delegate outlives the link that calls it.
  far.start(&far_end);
  auto near = std::make_unique<vx::link::link_t>(io, std::move(pair.client));
  near->name = "near";
  service->store().add(vx::link::node_id_t(1), std::move(near));
  service.reset();
  // A loop that has stopped returns from run_for at once unless restarted.
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(far_end.ended);
  // Ten seconds is only a ceiling: a loop that merely ran out of time is not stopped, so this
  // fails if any work is left pending.
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace vx::service
