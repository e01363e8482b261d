// The real zelta-vexad serving ENGINE on a stand-in Quillon while a peer
// breaks the rules of the channel's sessions: what it does reaches only its
// own scans, never another peer's scans, and never the node's bounds.
#include <csignal>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"
#include "integration/peer_links.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "support/small_tmpfs.hpp"
#include "vx/channel/engine/free_margin.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/link/link_key.hpp"

namespace vx::test {
namespace {

using tcp = boost::asio::ip::tcp;

// One peer link with one ENGINE channel, driven from the test's thread: it
// sends ClientMessages given as text and keeps the text of every
// UplinkMessage it gets.
class engine_peer_t {
public:
  engine_peer_t(unsigned short port, vx::link::node_id_t id)
  {
    thread_.post([this, port, id] {
      link_.emplace(thread_.io(), id, *this);
      link_->start(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    });
  }

  ~engine_peer_t()
  {
    thread_.stop([this] { link_.reset(); });
  }

  engine_peer_t(const engine_peer_t&) = delete;
  engine_peer_t& operator=(const engine_peer_t&) = delete;

  // Sent in one go, after whatever was sent before.
  void send(const std::vector<std::string>& texts)
  {
    std::vector<std::string> frames;
    for (const auto& text : texts) {
      channel::engine::ClientMessage message;
      google::protobuf::TextFormat::Parser parser;
      parser.AllowPartialMessage(true);
      EXPECT_TRUE(parser.ParseFromString(text, &message)) << text;
      frames.push_back(message.SerializePartialAsString());
    }
    thread_.post([this, frames = std::move(frames)] { link_->send(frames); });
  }

  bool open() const
  {
    std::lock_guard lock(mutex_);
    return open_;
  }
  bool ended() const
  {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // The received messages that contain `part`.
  std::size_t count(const std::string& part) const
  {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& text : received_)
      if (text.find(part) != std::string::npos) ++n;
    return n;
  }
  std::string received() const
  {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& text : received_) all += text + "\n";
    return all;
  }

private:
  class link_t : public peer_link_t {
  public:
    link_t(boost::asio::io_context& io, vx::link::node_id_t id, engine_peer_t& owner)
        : peer_link_t(io, peer_credentials(id, vx::link::make_link_key()), channel::engine::channel_type()),
          owner_(owner)
    {
    }

    void start(const tcp::endpoint& endpoint)
    {
      open_channel(endpoint, [this](auto failure, std::unique_ptr<io::message_stream_t> stream) {
        if (failure) return owner_.note_end();
        stream_ = std::move(stream);
        owner_.note_open();
        receive_all(
            *stream_,
            [this](boost::asio::const_buffer data) {
              owner_.note(channel::engine::parse_uplink_message(data.data(), static_cast<std::uint32_t>(data.size()))
                              .ShortDebugString());
            },
            [this] { owner_.note_end(); });
        flush();
      });
    }

    void send(std::vector<std::string> frames)
    {
      waiting_.push_back(std::move(frames));
      flush();
    }

  private:
    // One send at a time; the frames stay until the link goes.
    void flush()
    {
      if (!stream_ || sending_ || waiting_.empty()) return;
      sent_.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
      sending_ = true;
      std::list<boost::asio::const_buffer> buffers;
      for (const auto& frame : sent_.back()) buffers.push_back(boost::asio::buffer(frame));
      stream_->send(std::move(buffers), wrap([this](std::exception_ptr) {
                      sending_ = false;
                      flush();
                    }));
    }

    engine_peer_t& owner_;
    std::unique_ptr<io::message_stream_t> stream_;
    std::list<std::vector<std::string>> waiting_, sent_;
    bool sending_ = false;
  };

  void note_open()
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  void note_end()
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  void note(std::string text)
  {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(text));
  }

  mutable std::mutex mutex_;
  bool open_ = false;
  bool ended_ = false;
  std::vector<std::string> received_;
  peer_thread_t thread_;
  std::optional<link_t> link_;
};

std::string hostile_node_config(const std::string& temp_dir, const std::string& extra)
{
  return "log_level: LOG_LEVEL_DEBUG\n"
         "actual_log { type: STDERR }\n"
         "engine_channel: true\n"
         "quillon_adaptor_path: \"@DIR@/quillon-adaptor.sock\"\n"
         "temp_dir: \"" + temp_dir + "\"\n"
         "trusted_group: \"" + own_group() + "\"\n" + extra;
}

std::string aux_start(const std::string& id, std::uint64_t size)
{
  return "aux { id: \"" + id + "\" start_session { file_size: " + std::to_string(size) + " } }";
}

std::string aux_data(const std::string& id, std::uint64_t offset, std::size_t size)
{
  return "aux { id: \"" + id + "\" data { offset: " + std::to_string(offset) + " buf: \"" + std::string(size, 'c') +
         "\" } }";
}

std::string aux_alarm(const std::string& id) { return "aux { id: \"" + id + "\" alarm { } }"; }

std::string engine_start(std::uint32_t session)
{
  return "engine { session_id: " + std::to_string(session) +
         " start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } supported_callbacks { "
         "region_fault: true } } }";
}

// A sparse scan of the whole copy of `id`, its first `present` bytes there.
std::string sparse_call(std::uint32_t session, const std::string& id, std::uint64_t size, std::uint64_t present)
{
  return "engine { session_id: " + std::to_string(session) + " call { scan_sparse_file { id: \"" + id +
         "\" orig_path: \"/peer/" + id + "\" inode_info { size: " + std::to_string(size) +
         " timestamp: 1 attributes: 33188 } data_region { offset: 0 size: " + std::to_string(present) + " } } } }";
}

std::string fault_answer(std::uint32_t session, std::uint64_t offset, std::uint64_t size)
{
  return "engine { session_id: " + std::to_string(session) +
         " callback_result { return_value: 0 region_fault { swapped_in_region { offset: " + std::to_string(offset) +
         " size: " + std::to_string(size) + " } } } }";
}

std::string session_prefix(std::uint32_t session) { return "engine { session_id: " + std::to_string(session) + " "; }

// Node a serves ENGINE on its stand-in Quillon.
struct serving_node_t {
  temp_dir_t stand_ins;
  std::optional<process_t> quillon;
  std::optional<stand_in_run_t> node;
};

void start_serving(serving_node_t& serving, unsigned short port, const std::string& temp_dir,
                   const std::vector<std::string>& quillon_options = {})
{
  std::vector<std::string> argv = {build_dir() + "/testbed/quillon/quillon", "--socket",
                                   serving.stand_ins.path() + "/quillon.sock"};
  argv.insert(argv.end(), quillon_options.begin(), quillon_options.end());
  process_t& quillon = serving.quillon.emplace(argv);
  ASSERT_TRUE(quillon.wait_for_out("quillon: listening at ")) << quillon.out() << quillon.err();
  stand_in_run_t& a = serving.node.emplace(hostile_node_config(temp_dir, serving_config("127.0.0.1", port)),
                                           std::vector<std::string>{"--ql-socket",
                                                                    serving.stand_ins.path() + "/quillon.sock"});
  ASSERT_TRUE(a.process().wait_for_err("Notice: ENGINE channel: enabled")) << a.err();
}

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

  a.process().signal(SIGTERM);
  EXPECT_EQ(a.process().wait_exit(), 107) << a.err();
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

  b.process().signal(SIGTERM);
  EXPECT_EQ(b.process().wait_exit(), 107) << b.err();
  a.process().signal(SIGTERM);
  EXPECT_EQ(a.process().wait_exit(), 107) << a.err();
}

}  // namespace
}  // namespace vx::test
