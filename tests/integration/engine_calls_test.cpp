// The real zelta-vexad serving ENGINE on a stand-in Quillon while a peer
// makes more calls than an honest requesting node does: calls nested ever
// deeper inside callbacks, and a flood of large calls while Quillon does
// not read. The peer meets the bounds in its own sessions; another peer's
// scan is served.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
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

// Links from one loopback source, one at a time, each with a key of its
// own: a link starts sessions with a large call apiece, closes once the
// node has taken them, and the next link comes. What a closed link sent
// still waits for Quillon. Runs on its own thread until it goes.
//
// A link knows that the node has taken its messages when the node ends its
// channel for the last one, an aux session started twice.
class cycling_flood_t {
public:
  cycling_flood_t(unsigned short port, const std::string& source, std::uint32_t sessions, std::size_t call_size)
      : endpoint_(boost::asio::ip::address_v4::loopback(), port),
        source_(boost::asio::ip::make_address(source)),
        keys_(keys_of_one_modulus(64))
  {
    for (std::uint32_t session = 0; session < sessions; ++session) {
      for (const auto& text : {engine_start(session), boot_scan_call(session, call_size)}) {
        channel::engine::ClientMessage message;
        EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message));
        frames_.push_back(message.SerializeAsString());
      }
    }
    channel::engine::ClientMessage twice;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(aux_start("last", 1), &twice));
    frames_.push_back(twice.SerializeAsString());
    frames_.push_back(twice.SerializeAsString());
    thread_.post([this] { next(); });
  }

  ~cycling_flood_t()
  {
    thread_.stop([this] {
      stopped_ = true;
      stream_.reset();
      link_.reset();
    });
  }

  cycling_flood_t(const cycling_flood_t&) = delete;
  cycling_flood_t& operator=(const cycling_flood_t&) = delete;

  // Links that sent all their messages and closed.
  std::size_t links_done() const { return done_; }

private:
  void next()
  {
    if (stopped_) return;
    stream_.reset();
    link_.emplace(thread_.io(), peer_credentials(vx::link::node_id_t{0x464C0000u + static_cast<std::uint32_t>(done_)},
                                                 keys_[done_ % keys_.size()]),
                  channel::engine::channel_type());
    link_->open(source_, endpoint_, [this](std::unique_ptr<io::message_stream_t> stream) {
      if (!stream) return again();
      stream_ = std::move(stream);
      std::list<boost::asio::const_buffer> buffers;
      for (const auto& frame : frames_) buffers.push_back(boost::asio::buffer(frame));
      stream_->send(std::move(buffers), [](std::exception_ptr) {});
      until_ended();
    });
  }

  void until_ended()
  {
    stream_->receive([this](std::exception_ptr error, boost::asio::const_buffer) {
      if (!error) return until_ended();
      ++done_;
      again();
    });
  }

  // Not inside the link's own completion.
  void again()
  {
    thread_.post([this] { next(); });
  }

  boost::asio::ip::tcp::endpoint endpoint_;
  boost::asio::ip::address source_;
  std::vector<peer_key_t> keys_;
  std::vector<std::string> frames_;
  std::atomic<std::size_t> done_{0};
  bool stopped_ = false;
  peer_thread_t thread_;
  std::optional<sourced_link_t> link_;
  std::unique_ptr<io::message_stream_t> stream_;
};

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

  expect_clean_stop(a);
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

  expect_clean_stop(a);
}

// Quillon reads nothing for a while, and a peer floods it from one source
// with links it closes and opens anew, each with a key of its own: what
// the closed links sent still waits, and counts for that source, so the
// source keeps to its share however many links it goes through, and the
// node keeps room for others. Another node (a real requesting daemon, from
// another source) has its scans admitted meanwhile; they get their verdicts
// once Quillon reads again. The flooding source is then served again.
TEST(engine_calls, a_source_cycling_its_links_keeps_to_its_share_and_an_honest_node_is_served)
{
  const unsigned short port = free_port();
  serving_node_t serving;
  ASSERT_NO_FATAL_FAILURE(start_serving(serving, port, "@DIR@/tmp", {"--stall-reading", "true"}));
  stand_in_run_t& a = *serving.node;

  stand_in_run_t b(hostile_node_config("@DIR@/tmp", "engine_uplink { socket { address: \"127.0.0.1\" port: " +
                                                        std::to_string(port) + " } }\n"));
  ASSERT_TRUE(b.process().wait_for_err("Notice: ENGINE channel: enabled")) << b.err();

  // Each link offers 24 MiB: these links offer far more than the node may
  // hold, and more links than the node has guaranteed shares for in its
  // reserve.
  using namespace channel::engine;
  constexpr std::size_t flood_links = 24, link_sessions = 24;
  constexpr std::size_t call_size = 1 << 20;
  static_assert(flood_links * link_sessions * call_size > 2 * max_node_engine_queue_bytes);
  static_assert(flood_links * guaranteed_source_engine_queue_bytes > node_engine_queue_reserve);
  // Every program's output is taken while the test waits on any of them:
  // the daemons log every refusal of the flood and Quillon a line for every
  // message it reads, and a full pipe would stall them.
  process_t& quillon = *serving.quillon;
  const std::vector<process_t*> programs = {&a.process(), &b.process(), &quillon};
  std::optional<cycling_flood_t> flooding(std::in_place, port, "127.0.0.2", link_sessions, call_size);
  // Each link's 24 MiB go through both ends' ciphers: minutes on a loaded
  // machine under the sanitizers.
  ASSERT_TRUE(process_t::wait_all(programs, [&] { return flooding->links_done() >= flood_links; },
                                  std::chrono::minutes(6)))
      << flooding->links_done() << " links\n" << a.err().substr(0, 20000);
  EXPECT_GT(process_t::count(a.err(), "the source's messages waiting for the local engine take "), 0u);

  // The honest node's scans are admitted while the flood goes on.
  temp_dir_t files;
  std::vector<std::string> argv = {build_dir() + "/testbed/scan_client/scan-client", "--socket",
                                   b.dir() + "/quillon-adaptor.sock", "--timeout", "240"};
  std::vector<std::string> expected;
  constexpr int scans = 3;
  for (int n = 0; n < scans; ++n) {
    const std::string file = files.write("clean" + std::to_string(n) + ".txt", std::string(3000 + n, 'c'));
    argv.push_back(file);
    expected.push_back("scan-client: " + file + ": clean");
  }
  process_t scan(argv);
  std::vector<process_t*> all = programs;
  all.push_back(&scan);
  const auto calls_admitted = [&] { return process_t::count(a.err(), ": call scan_sparse_file") >= scans; };
  ASSERT_TRUE(process_t::wait_all(all, calls_admitted, std::chrono::minutes(2)))
      << log_tail(a.err());
  // The flood goes on past the scans' admission: one more link of it ends.
  const std::size_t links_at_admission = flooding->links_done();
  EXPECT_TRUE(process_t::wait_all(all, [&] { return flooding->links_done() > links_at_admission; }))
      << "the flood went on while the scans came";
  flooding.reset();
  EXPECT_EQ(process_t::count(a.err(), "the node's messages waiting for the local engine"), 0u)
      << "the flooding source kept to its share";
  for (const std::string& line : lines_of(a.err()))
    EXPECT_FALSE(line.find(" 127.0.0.1:") != std::string::npos && line.find(": refusing ") != std::string::npos)
        << "the honest node's link: " << line;

  quillon.signal(SIGUSR1);
  EXPECT_TRUE(process_t::wait_all(
      all, [&] { return scan.wait_exit(std::chrono::milliseconds(0)).has_value(); }, std::chrono::minutes(4)))
      << log_tail(quillon.out());
  EXPECT_EQ(scan.wait_exit(), 0) << scan.out() << scan.err();
  std::vector<std::string> got = lines_of(scan.out());
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected) << b.err().substr(0, 20000);

  // Once Quillon has read what the closed links sent, their source's new
  // link is served. A session refused meanwhile means that some of it still
  // waited for Quillon then: the next one goes once Quillon has read more
  // (it reports every message it reads).
  engine_peer_t after(port, vx::link::node_id_t{0x464C1000}, "127.0.0.2");
  const auto served = [&] { return after.count("call_result { return_value: 0 }") != 0; };
  for (std::uint32_t session = 0; !served(); ++session) {
    const std::size_t quillon_read = quillon.out().size();
    after.send({engine_start(session), boot_scan_call(session, 1000)});
    ASSERT_TRUE(process_t::wait_all(
        programs, [&] { return served() || after.count(session_prefix(session) + "alarm") != 0; }))
        << after.received();
    if (served()) break;
    ASSERT_TRUE(process_t::wait_all(programs, [&] { return quillon.out().size() > quillon_read; }))
        << "refused while Quillon reads nothing more\n" << after.received();
  }
  EXPECT_EQ(process_t::count(a.err(), "Client does not read"), 0u) << "the connection to Quillon stays";

  expect_clean_stop(b);
  expect_clean_stop(a);
}

}  // namespace
}  // namespace vx::test
