// The real zelta-vexad with its Pellow stand-in, against a peer that opens
// FILE channels on many links from one source, a new key for each, and
// offers as many files as the node may have scanned, never sending a byte of
// them. The source holds no more than its bound, local clients keep room
// peers cannot take, and a FILE peer from another source that holds little
// is admitted beside the flood: both get Pellow's verdict.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"
#include "integration/peer_links.hpp"
#include "integration/uid_process.hpp"
#include "vx/channel/file/interest_room.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/file/requester.hpp"  // tests/vx/channel/file
#include "vx/link/link_key.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

constexpr std::size_t interest_flood_links = 16;
constexpr const char* interest_flood_source = "127.0.0.2";
// Each channel offers as many files as one requester may have scanned, in
// requests of a few hundred files.
constexpr std::size_t interest_flood_files = channel::file::max_client_interests;
constexpr std::size_t interest_flood_batch = 256;
constexpr std::size_t interest_flood_total = interest_flood_links * interest_flood_files;
static_assert(interest_flood_total >= channel::file::max_node_interests, "the flood offers all the node may hold");

// Links of one node id from one source, each proving a key of its own, each
// with a FILE channel that offers files and never answers a GET_FILE. Counts what comes back: a GET_FILE for each file the
// node scans, an unknown verdict for each it refuses. Runs on its own thread
// and event loop; the counts are read from the test's thread.
class interest_flood_t {
public:
  explicit interest_flood_t(unsigned short port)
      : endpoint_(boost::asio::ip::address_v4::loopback(), port),
        source_(boost::asio::ip::make_address(interest_flood_source))
  {
  }

  ~interest_flood_t()
  {
    thread_.stop([this] { links_.clear(); });
  }

  void start()
  {
    thread_.post([this] {
      for (std::size_t i = 0; i < interest_flood_links; ++i)
        links_.emplace_back(thread_.io(), *this, 0x0F11E000 + static_cast<std::uint32_t>(i), keys_[i])
            .open(source_, endpoint_);
    });
  }

  std::size_t get_files() const { return get_files_; }
  std::size_t unknown() const { return unknown_; }
  std::size_t refused() const { return refused_; }
  bool settled() const { return get_files_ + unknown_ >= interest_flood_total || refused_ > 0; }

private:
  class one_link_t : public sourced_link_t {
  public:
    // One node id for all links, a key for each.
    one_link_t(boost::asio::io_context& io, interest_flood_t& flood, std::uint32_t link, const peer_key_t& key)
        : sourced_link_t(io, peer_credentials(vx::link::node_id_t{0x0F11E0D1}, key), channel::file::channel_type()),
          flood_(flood),
          link_(link)
    {
    }

    void open(const boost::asio::ip::address& source, const tcp::endpoint& endpoint)
    {
      sourced_link_t::open(source, endpoint, [this](std::unique_ptr<io::message_stream_t> stream) {
        if (!stream) {
          std::fprintf(stderr, "flood: link %u refused\n", link_);
          ++flood_.refused_;
          return;
        }
        stream_ = std::move(stream);
        offer();
        receive();
      });
    }

  private:
    void offer()
    {
      for (std::size_t first = 0; first < interest_flood_files; first += interest_flood_batch) {
        channel::file::Post post;
        for (std::size_t i = first; i < first + interest_flood_batch; ++i) {
          auto* pair = post.mutable_assist()->add_pair();
          pair->set_sha1(digest_of(i));
          pair->set_size(1 << 20);
        }
        messages_.push_back(post.SerializeAsString());
      }
      std::list<boost::asio::const_buffer> buffers;
      for (const auto& message : messages_) buffers.push_back(boost::asio::buffer(message));
      stream_->send(std::move(buffers), wrap([](std::exception_ptr) {}));
    }

    void receive()
    {
      stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer data) {
        if (error) return;
        const auto post = channel::file::parse_post(data.data(), static_cast<std::uint32_t>(data.size()));
        if (post.has_get_file()) ++flood_.get_files_;
        if (post.has_answer()) {
          for (const auto& pair : post.answer().pair())
            if (pair.has_unknown()) ++flood_.unknown_;
        }
        receive();
      }));
    }

    // 20 bytes naming the link and the file.
    std::string digest_of(std::size_t file) const
    {
      std::string digest(channel::file::sha1_size, '\xF1');
      const std::uint64_t parts[] = {link_, file};
      for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t b = 0; b < 4; ++b) digest[p * 4 + b] = static_cast<char>(parts[p] >> (8 * b));
      return digest;
    }

    interest_flood_t& flood_;
    const std::uint32_t link_;
    std::vector<std::string> messages_;
    std::unique_ptr<io::message_stream_t> stream_;
  };

  tcp::endpoint endpoint_;
  boost::asio::ip::address source_;
  peer_thread_t thread_;
  // One peer: a new key for each link, which costs it nothing.
  const std::vector<peer_key_t> keys_ = keys_of_one_modulus(interest_flood_links);
  std::list<one_link_t> links_;
  std::atomic<std::size_t> get_files_{0};
  std::atomic<std::size_t> unknown_{0};
  std::atomic<std::size_t> refused_{0};
};

// Reads the output of every process, so that none of them stops on a full
// pipe, until `done` holds or the patience runs out.
bool pump_until(const std::vector<process_t*>& processes, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = 2min)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (auto* process : processes) process->wait_until([] { return false; }, 20ms);
  }
  return true;
}

TEST(file_flood, a_peer_filling_the_file_interests_leaves_local_clients_and_a_small_peer_their_verdicts)
{
  temp_dir_t files;
  const std::string clean = files.write("clean.txt", "nothing to see here\n");
  const std::string detect = files.write("eicar.com", "X5O!P%@AP PELLOW-DETECT:Test.Eicar\n");
  const unsigned short port = free_port();
  file_node_t serving({.pellow = true, .config = serving_config("127.0.0.1", port)});
  ASSERT_TRUE(serving.wait_for(ready_line)) << serving.transcript();
  ASSERT_TRUE(serving.wait_for("Notice: FILE channel: enabled")) << serving.transcript();
  process_t& daemon = serving.process();
  process_t& pellow = *serving.pellow();

  interest_flood_t flood(port);
  flood.start();
  ASSERT_TRUE(pump_until({&daemon, &pellow}, [&] { return flood.settled(); }))
      << flood.get_files() << " files scanned, " << flood.unknown() << " answered unknown";
  EXPECT_EQ(flood.refused(), 0u);
  std::fprintf(stderr, "flood: %zu files scanned, %zu answered unknown\n", flood.get_files(), flood.unknown());
  // The source's links hold no more than one source may, however many they
  // are, and never the local clients' reserve.
  EXPECT_LE(flood.get_files(), channel::file::max_party_interests);
  EXPECT_LE(flood.get_files(), channel::file::max_node_interests - channel::file::local_interest_reserve);
  EXPECT_TRUE(daemon.wait_for_err("files unknown: ")) << daemon.err().substr(0, 4096);

  // A local FILE check while the flood holds its files.
  client_run_t local;
  std::atomic<bool> checked{false};
  std::thread client([&] {
    local = run_file_client(serving.socket_path(), {clean, detect});
    checked = true;
  });
  const bool in_time = pump_until({&daemon, &pellow}, [&] { return checked.load(); });
  client.join();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(lines_of(local.out), (std::vector<std::string>{clean + ": clean", detect + ": detect Test.Eicar"}))
      << local.out << local.err;

  // A FILE peer from another source (127.0.0.1) that offers a file beside
  // the flood.
  file_node_t peer({.daemon = file_peer_file(),
                    .config = "file_uplink { socket { address: \"127.0.0.1\" port: " + std::to_string(port) + " } }\n",
                    .daemon_args = {clean}});
  const std::string verdict = "Notice: File peer: " + clean + ": ";
  ASSERT_TRUE(pump_until({&daemon, &pellow, &peer.process()},
                         [&] { return process_t::count(peer.process().err(), verdict) > 0; }))
      << peer.transcript();
  EXPECT_EQ(process_t::count(peer.process().err(), verdict + "clean\n"), 1u) << peer.process().err();
  EXPECT_EQ(peer.stop(), 107) << peer.transcript();

  EXPECT_EQ(serving.stop(), 107) << daemon.err().substr(daemon.err().size() > 4096 ? daemon.err().size() - 4096 : 0);
}

constexpr char hoggers_heard = 'H';

// Local clients of one uid, in a child process of that uid: `connections`
// of them each offer as many files as one requester may, never sending a
// byte of them; once each has heard from the daemon (which takes an ASSIST
// whole), tells hoggers_heard and holds them until `control` closes.
[[noreturn]] void run_hoggers(const std::string& path, std::size_t connections, int control, int report)
{
  const auto tell = [report](char what) { static_cast<void>(::write(report, &what, 1)); };
  try {
    boost::asio::io_context io;
    std::list<requester_t> hoggers;
    for (std::size_t h = 0; h < connections; ++h) {
      auto& hog = hoggers.emplace_back(io, path);
      hog.serve = false;
      std::vector<std::pair<std::string, std::uint64_t>> offered;
      for (std::size_t i = 0; i < channel::file::max_client_interests; ++i)
        offered.emplace_back(digest(std::to_string(::getuid()) + "_" + std::to_string(h) + "_" + std::to_string(i)),
                             1 << 20);
      hog.assist(offered);
    }
    bool told = false;
    for (;;) {
      io.restart();
      io.poll();
      std::size_t heard = 0;
      for (const auto& hog : hoggers) heard += hog.received.empty() ? 0 : 1;
      if (!told && heard == connections) {
        tell(hoggers_heard);
        told = true;
      }
      pollfd polled{control, POLLIN, 0};
      if (::poll(&polled, 1, 10) == 1) ::_exit(0);
    }
  } catch (const std::exception&) {
    tell(uid_process_t::failed_report);
    ::_exit(1);
  }
}

// Local clients of other uids that each hold as many files as one requester
// may, as many as fill the node: a local client of root still finds its
// share and gets Pellow's verdicts.
TEST(file_flood, local_clients_of_other_uids_holding_the_most_they_may_leave_root_its_verdicts)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the hoggers need root to take uids of their own";
  temp_dir_t files;
  const std::string clean = files.write("clean.txt", "nothing to see here\n");
  const std::string detect = files.write("eicar.com", "X5O!P%@AP PELLOW-DETECT:Test.Eicar\n");
  file_node_t serving({.pellow = true, .config = serving_config("127.0.0.1", free_port())});
  ASSERT_TRUE(serving.wait_for(ready_line)) << serving.transcript();
  ASSERT_TRUE(serving.wait_for("Notice: FILE channel: enabled")) << serving.transcript();
  process_t& daemon = serving.process();
  process_t& pellow = *serving.pellow();
  // The socket lets the trusted group in, which the hoggers' uids keep.
  ASSERT_EQ(::chmod(serving.dir().c_str(), 0711), 0);

  // Uids enough that, each at its bound, they hold more than the node.
  constexpr std::size_t per_uid = channel::file::max_party_interests / channel::file::max_client_interests;
  constexpr std::size_t uids = channel::file::max_node_interests / channel::file::max_party_interests + 1;
  std::list<uid_process_t> hoggers;
  for (std::size_t u = 0; u < uids; ++u) {
    hoggers.emplace_back(static_cast<uid_t>(65534 - u), [&](int control, int report) {
      run_hoggers(serving.socket_path(), per_uid, control, report);
    });
  }
  const auto all_heard = [&] {
    for (auto& hog : hoggers)
      if (hog.failed() || hog.reported(hoggers_heard) == 0) return false;
    return true;
  };
  ASSERT_TRUE(pump_until({&daemon, &pellow}, all_heard)) << daemon.err().substr(0, 4096);
  // The node is full.
  EXPECT_TRUE(daemon.wait_for_err("files unknown: ")) << daemon.err().substr(0, 4096);

  client_run_t local;
  std::atomic<bool> checked{false};
  std::thread client([&] {
    local = run_file_client(serving.socket_path(), {clean, detect});
    checked = true;
  });
  const bool in_time = pump_until({&daemon, &pellow}, [&] { return checked.load(); });
  client.join();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(lines_of(local.out), (std::vector<std::string>{clean + ": clean", detect + ": detect Test.Eicar"}))
      << local.out << local.err;
  hoggers.clear();
  EXPECT_EQ(serving.stop(), 107) << daemon.err().substr(daemon.err().size() > 4096 ? daemon.err().size() - 4096 : 0);
}

}  // namespace
}  // namespace vx::test
