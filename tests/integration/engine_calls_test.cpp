// The real zelta-vexad serving ENGINE on a stand-in Quillon while a peer
// makes more calls than an honest requesting node does: calls nested ever
// deeper inside callbacks, and a flood of large calls while Quillon does
// not read. The peer meets the bounds in its own sessions; another peer's
// scan is served.
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/engine_peer.hpp"
#include "vx/channel/engine/link_bounds.hpp"

namespace vx::test {
namespace {

// A boot scan whose boot buffer holds `size` bytes: a large call that the
// stand-in answers without a callback.
std::string boot_scan_call(std::uint32_t session, std::size_t size)
{
  return "engine { session_id: " + std::to_string(session) +
         " call { scan_boot { cure: false heuristic_analysis: true boot_buffer: \"" + std::string(size, 'b') +
         "\" drive: 0 head: 0 cylinder: 0 sector: 1 boot_type: 0 } } }";
}

// Each nested call waits in a callback of the one before it, where the
// engine holds what it needs for the outer calls (a copy open, say). Past
// the depth a session may reach, the call ends that session alone.
TEST(engine_calls, calls_nested_past_the_bound_end_their_session_alone)
{
  const unsigned short port = free_port();
  serving_node_t serving;
  ASSERT_NO_FATAL_FAILURE(start_serving(serving, port, "@DIR@/tmp"));
  stand_in_run_t& a = *serving.node;

  engine_peer_t peer(port, vx::link::node_id_t{0x4E450001});
  peer.send({aux_start("d", 100), aux_data("d", 0, 10), engine_start(1)});
  const std::uint32_t depth = channel::engine::max_call_depth;
  for (std::uint32_t level = 1; level <= depth; ++level) {
    peer.send({sparse_call(1, "d", 100, 10)});
    ASSERT_TRUE(a.process().wait_until([&] {
      return peer.count(session_prefix(1) + "callback { region_fault") == level ||
             peer.count(session_prefix(1) + "alarm") != 0;
    })) << "level " << level << "\n" << peer.received() << a.err();
    ASSERT_EQ(peer.count(session_prefix(1) + "alarm"), 0u) << "level " << level << "\n" << peer.received();
  }
  peer.send({sparse_call(1, "d", 100, 10)});
  ASSERT_TRUE(a.process().wait_until([&] { return peer.count(session_prefix(1) + "alarm") == 1; }))
      << peer.received() << a.err();
  EXPECT_EQ(peer.count(session_prefix(1) + "callback { region_fault"), depth);
  EXPECT_TRUE(a.process().wait_for_err("refusing call scan_sparse_file in session 1: it would nest " +
                                       std::to_string(depth + 1) + " calls deep, more than the " +
                                       std::to_string(depth) + " a session may"))
      << a.err();

  // The peer's other sessions are served.
  peer.send({aux_start("e", 100), aux_data("e", 0, 100), engine_start(2), sparse_call(2, "e", 100, 100)});
  EXPECT_TRUE(a.process().wait_until([&] {
    return peer.count(session_prefix(2) + "call_result { scan_sparse_file") == 1 ||
           peer.count(session_prefix(2) + "alarm") == 1;
  })) << peer.received() << a.err();
  EXPECT_EQ(peer.count(session_prefix(2) + "call_result { scan_sparse_file"), 1u) << peer.received() << a.err();
  EXPECT_TRUE(peer.open() && !peer.ended());

  a.process().signal(SIGTERM);
  EXPECT_EQ(a.process().wait_exit(), 107) << a.err();
}

// Quillon reads nothing for a while: one peer's calls of 1 MiB each pile up
// in the node, past its source's share of what may wait for Quillon, and
// are refused; another peer's scan, from another source, is admitted
// meanwhile and served once Quillon reads again, as is every call the node
// took.
TEST(engine_calls, a_flood_while_quillon_does_not_read_is_refused_and_another_peer_is_served)
{
  const unsigned short port = free_port();
  serving_node_t serving;
  ASSERT_NO_FATAL_FAILURE(start_serving(serving, port, "@DIR@/tmp", {"--stall-reading", "true"}));
  stand_in_run_t& a = *serving.node;

  // 110 MiB in all: more than a source alone may have waiting, its share
  // of the node's room above the reserve.
  constexpr std::uint32_t sessions = 110, batch = 10;
  constexpr std::size_t call_size = 1 << 20;
  using namespace channel::engine;
  static_assert(sessions * call_size >
                (max_node_engine_queue_bytes - node_engine_queue_reserve + guaranteed_source_engine_queue_bytes) / 2);
  engine_peer_t flood(port, vx::link::node_id_t{0x4E450002}, "127.0.0.2");
  for (std::uint32_t first = 0; first < sessions; first += batch) {
    std::vector<std::string> texts;
    for (std::uint32_t session = first; session < first + batch; ++session) {
      texts.push_back(engine_start(session));
      texts.push_back(boot_scan_call(session, call_size));
    }
    flood.send(texts);
  }
  ASSERT_TRUE(a.process().wait_until([&] { return flood.count(" alarm { }") != 0; })) << a.err();
  // The Warning names the bound; the log may come after the alarm.
  EXPECT_TRUE(a.process().wait_for_err(": refusing call scan_boot in session ")) << a.err();
  EXPECT_TRUE(a.process().wait_for_err("the source's messages waiting for the local engine take ")) << a.err();

  // Another peer's scan is admitted while Quillon still does not read.
  engine_peer_t honest(port, vx::link::node_id_t{0x4E450003});
  honest.send({aux_start("h", 100), aux_data("h", 0, 100), engine_start(1), sparse_call(1, "h", 100, 100)});
  ASSERT_TRUE(a.process().wait_for_err("session 1: call scan_sparse_file")) << a.err();
  serving.quillon->signal(SIGUSR1);
  ASSERT_TRUE(serving.quillon->wait_for_out("quillon: reading resumed")) << serving.quillon->out();

  EXPECT_TRUE(a.process().wait_until([&] {
    return honest.count(session_prefix(1) + "call_result { scan_sparse_file") == 1 ||
           honest.count(session_prefix(1) + "alarm") == 1;
  })) << honest.received() << a.err();
  EXPECT_EQ(honest.count(session_prefix(1) + "call_result { scan_sparse_file"), 1u) << honest.received() << a.err();
  // Every session of the flood got its answer: a result, or the alarm.
  EXPECT_TRUE(a.process().wait_until(
      [&] { return flood.count("call_result { return_value: 0 }") + flood.count(" alarm { }") == sessions; }))
      << flood.count("call_result") << " results, " << flood.count(" alarm { }") << " alarms";
  EXPECT_GT(flood.count("call_result { return_value: 0 }"), 0u);
  EXPECT_TRUE(flood.open() && !flood.ended()) << "the channel stays";
  EXPECT_EQ(process_t::count(a.err(), "Client does not read"), 0u) << "the connection to Quillon stays";

  a.process().signal(SIGTERM);
  EXPECT_EQ(a.process().wait_exit(), 107) << a.err();
}

}  // namespace
}  // namespace vx::test
