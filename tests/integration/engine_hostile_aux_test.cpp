// The real zelta-vexad serving ENGINE on a stand-in Quillon while a peer
// breaks the rules of the channel's sessions: what it does reaches only its
// own scans, never another peer's scans, and never the node's bounds.
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/engine_peer.hpp"
#include "support/small_tmpfs.hpp"
#include "vx/channel/engine/local_files/free_margin.hpp"

namespace vx::test {
namespace {

// The engine sees one order of calls, callbacks and answers for all peers
// on its connection: a peer that answers a callback while a call it made
// inside it still runs must not break that order for the others.
TEST(engine_hostile_aux, an_answer_out_of_order_ends_only_that_peers_channel)
{
  const unsigned short port = free_port();
  serving_node_t serving;
  ASSERT_NO_FATAL_FAILURE(start_serving(serving, port, "@DIR@/tmp"));
  stand_in_run_t& a = *serving.node;

  // An honest peer's scan waits for the answer to its region fault.
  engine_peer_t honest(port, vx::link::node_id_t{0x484F0001});
  honest.send({aux_start("h", 100), aux_data("h", 0, 100), engine_start(1), sparse_call(1, "h", 100, 10)});
  ASSERT_TRUE(a.process().wait_until([&] { return honest.count(session_prefix(1) + "callback { region_fault") == 1; }))
      << honest.received() << a.err();

  // The hostile peer's scan faults too; it then makes a call inside the
  // callback and answers the callback at once, without the call's result.
  engine_peer_t hostile(port, vx::link::node_id_t{0x484F0002});
  hostile.send({aux_start("x", 100), aux_data("x", 0, 100), engine_start(1), sparse_call(1, "x", 100, 10)});
  ASSERT_TRUE(a.process().wait_until([&] { return hostile.count(session_prefix(1) + "callback { region_fault") == 1; }))
      << hostile.received() << a.err();
  hostile.send({"engine { session_id: 1 call { get_api_version { } } }", fault_answer(1, 10, 90)});
  // Either the node took the answer in order (the call's result came first)
  // or it ended the peer's channel for it.
  ASSERT_TRUE(a.process().wait_until([&] {
    return hostile.ended() || hostile.count(session_prefix(1) + "call_result { scan_sparse_file") == 1 ||
           hostile.count(session_prefix(1) + "alarm") == 1;
  })) << hostile.received() << a.err();

  // The honest peer's scan goes on.
  honest.send({fault_answer(1, 10, 90)});
  EXPECT_TRUE(a.process().wait_until([&] {
    return honest.count(session_prefix(1) + "call_result { scan_sparse_file") == 1 ||
           honest.count(session_prefix(1) + "alarm") == 1;
  })) << honest.received() << a.err();
  EXPECT_EQ(honest.count(session_prefix(1) + "call_result { scan_sparse_file"), 1u) << honest.received() << a.err();
  EXPECT_EQ(process_t::count(a.err(), "Out-of-order"), 0u) << a.err();

  expect_clean_stop(a);
}

// The stand-in Quillon holds each copy open from its call on, as an engine
// does: a copy whose aux session the peer closes while its scan waits for
// an answer must not keep its bytes on disk beyond every bound, or the peer
// fills the file system for another node's scans.
TEST(engine_hostile_aux, copies_a_peer_closes_under_a_waiting_scan_give_their_room_back)
{
  constexpr std::uint64_t fs_size = 16 << 20;
  small_tmpfs_t tmpfs(fs_size);
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs: " << tmpfs.error();
  constexpr std::uint64_t room = 1 << 20;
  tmpfs.fill_until(channel::engine::free_margin(fs_size) + room);
  const std::string a_temp = tmpfs.path() + "/tmp";

  const unsigned short port = free_port();
  serving_node_t serving;
  ASSERT_NO_FATAL_FAILURE(start_serving(serving, port, a_temp, {"--fault-chunk", "1048576", "--hold-copy", "true"}));
  stand_in_run_t& a = *serving.node;

  // Each round: a copy of 384 KiB, all written, then a scan that waits for
  // its fault's answer, which never comes; the copy's aux session closed.
  // Kept, the two would leave less room than the other node's file needs.
  constexpr std::uint64_t copy_size = 384 << 10, chunk = 8192;
  constexpr std::uint32_t rounds = 2;
  engine_peer_t hostile(port, vx::link::node_id_t{0x484F0003});
  for (std::uint32_t round = 1; round <= rounds; ++round) {
    const std::string id = "pin" + std::to_string(round);
    std::vector<std::string> texts = {aux_start(id, copy_size)};
    for (std::uint64_t offset = 0; offset < copy_size; offset += chunk) texts.push_back(aux_data(id, offset, chunk));
    texts.push_back(engine_start(round));
    texts.push_back(sparse_call(round, id, copy_size, 4096));
    hostile.send(texts);
    ASSERT_TRUE(a.process().wait_until([&] {
      return hostile.count(session_prefix(round) + "callback { region_fault") == 1 ||
             hostile.count(session_prefix(round) + "alarm") == 1;
    })) << hostile.received() << a.err();
    EXPECT_EQ(hostile.count("alarm { what: \"Internal server error\" }"), 0u) << "round " << round;
    hostile.send({aux_alarm(id)});
  }
  ASSERT_TRUE(a.process().wait_for_err("terminated by client", rounds)) << a.err();

  // Another node's scan still finds room for its copy.
  std::optional<stand_in_run_t> requesting;
  requesting.emplace(hostile_node_config("@DIR@/tmp", "engine_uplink { socket { address: \"127.0.0.1\" port: " +
                                                          std::to_string(port) + " } }\n"));
  stand_in_run_t& b = *requesting;
  ASSERT_TRUE(b.process().wait_for_err("Notice: ENGINE channel: enabled")) << b.err();
  temp_dir_t files;
  const std::string file = files.write("honest.bin", std::string(600 << 10, 'c') + "QUILLON-VIRUS:Honest ");
  process_t client({build_dir() + "/testbed/scan_client/scan-client", "--socket", b.dir() + "/quillon-adaptor.sock",
                    "--timeout", "60", file});
  EXPECT_EQ(client.wait_exit(), 0) << client.out() << client.err();
  EXPECT_EQ(lines_of(client.out()), std::vector<std::string>{"scan-client: " + file + ": infected Honest"})
      << client.err() << a.err() << b.err();

  expect_clean_stop(b);
  expect_clean_stop(a);
}

}  // namespace
}  // namespace vx::test
