// The real zelta-vexad (node a, serving URL checks with its stand-in Lindle)
// against a peer that states the node id of another daemon (node b, whose
// URL uplink is node a) on many links, each holding a URL channel open. The
// links count by the key their peer proved: the peer's keys fill their own
// bounds, and node b, proving its own key, links and has its URL checks
// answered through node a while the peer stays. The links share node a by
// source as well: a peer with as many keys as it likes holds its source's
// share, and node b, from another source, still links and is answered.
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/peer_links.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "vx/channel/url/channel_type.hpp"
#include "vx/link/link_gate.hpp"
#include "vx/link/link_key.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/startup_gate.hpp"

namespace vx::test {
namespace {

using tcp = boost::asio::ip::tcp;
using vx::link::node_id_t;
using key_ptr = std::shared_ptr<vx::pki::x509::private_key_t>;

// Links that state a node id of the test's choosing and prove a key of its
// choosing, each holding one URL channel. The links of each open() run on a
// thread and event loop of their own, so that the handshakes of later links
// never keep those already open from answering the node's keep-alive; the
// counts are read from the test's thread.
class stating_peer_t {
public:
  explicit stating_peer_t(unsigned short port) : endpoint_(boost::asio::ip::address_v4::loopback(), port) {}

  ~stating_peer_t()
  {
    for (group_t& group : groups_) group.thread.stop([&group] { group.links.clear(); });
  }

  void open(node_id_t id, const key_ptr& key, std::size_t count)
  {
    started_ += count;
    group_t& group = groups_.emplace_back();
    group.thread.post([this, &group, id, key, count] {
      for (std::size_t i = 0; i < count; ++i)
        group.links.emplace_back(group.thread.io(), id, key, *this).start(endpoint_);
    });
  }

  // Links whose channel opened and stays open, and those refused.
  std::size_t held() const { return opened_ - lost_; }
  std::size_t opened() const { return opened_; }
  std::size_t refused() const { return refused_; }
  std::size_t lost() const { return lost_; }
  bool settled() const { return opened_ + refused_ == started_; }

private:
  class one_link_t : public peer_link_t {
  public:
    one_link_t(boost::asio::io_context& io, node_id_t id, const key_ptr& key, stating_peer_t& peer)
        : peer_link_t(io, peer_credentials(id, key), channel::url::channel_type), peer_(peer)
    {
    }

    void start(const tcp::endpoint& endpoint)
    {
      open_channel(endpoint, [this](auto failure, std::unique_ptr<io::message_stream_t> stream) {
        if (failure) {
          ++peer_.refused_;
          return;
        }
        ++peer_.opened_;
        stream_ = std::move(stream);
        // The channel stays open until the serving node ends it.
        receive_all(*stream_, [](boost::asio::const_buffer) {}, [this] { ++peer_.lost_; });
      });
    }

  private:
    stating_peer_t& peer_;
    std::unique_ptr<io::message_stream_t> stream_;
  };

  struct group_t {
    peer_thread_t thread;
    std::list<one_link_t> links;
  };

  tcp::endpoint endpoint_;
  std::list<group_t> groups_;
  std::size_t started_ = 0;
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::size_t> lost_{0};
};

// How many links of `id` the node logged as ended for silence: by its own
// keep-alive, or by the peer's, which is all that ends one of this test's
// links from the peer's side. A loop stalled past the keep-alive's 4 s on a
// loaded machine does that; the node's own closing of a link says "losing link".
std::size_t links_ended_for_silence(const std::string& log, node_id_t id)
{
  const std::string link = "Link store: link " + id.to_string() + " ";
  const std::array<std::string, 2> silences = {": SSH connection: Disconnected: connection lost\n",
                                               ": SSH connection: Disconnected: disconnected by application\n"};
  std::size_t count = 0;
  for (std::size_t at = log.find(link); at != std::string::npos; at = log.find(link, at + 1)) {
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos) break;
    for (const std::string& silence : silences) {
      const std::size_t from = end + 1 - silence.size();
      if (end + 1 - at >= silence.size() && log.compare(from, silence.size(), silence) == 0) ++count;
    }
  }
  return count;
}

std::string url_check_program() { return build_dir() + "/testbed/url_check/url-check"; }

// Checks `url` at `socket`, taking the nodes' output meanwhile: a node
// blocked on a full pipe would leave its links unanswered.
std::string check_url(const std::string& socket, const std::string& url, std::vector<process_t*> nodes)
{
  process_t tool({url_check_program(), "--socket", socket, url});
  nodes.push_back(&tool);
  process_t::wait_all(nodes, [&] { return tool.wait_exit(std::chrono::milliseconds(0)).has_value(); });
  const auto status = tool.wait_exit();
  return tool.out() + tool.err() + "status " + (status ? std::to_string(*status) : "none") + "\n";
}

// Info keeps the pipes from filling while the test waits on other processes.
std::string stated_id_config(const std::string& extra)
{
  return "log_level: LOG_LEVEL_INFO\n"
         "actual_log { type: STDERR }\n"
         "lindle_adaptor_path: \"@DIR@/lindle-adaptor.sock\"\n"
         "url_channel: true\n"
         "trusted_group: \"" + own_group() + "\"\n" + extra;
}

// Node a: the daemon with its key, serving URL checks with its stand-in
// Lindle, which knows one infected URL, to peers at `address` on a port of
// its own.
class url_server_t {
public:
  explicit url_server_t(const std::string& address)
      : lindle_socket_(lindle_dir_.path() + "/lindle.sock"),
        lindle_({build_dir() + "/testbed/lindle/lindle", "--socket", lindle_socket_, "--table",
                 lindle_dir_.write("urls.table", "http://infected.example/ 1\n")}),
        lindle_ready_(lindle_.wait_for_out("lindle: listening at ")),
        port_(free_port()),
        node_(stated_id_config("rsa_key_path: \"" + pki("rsa.key") + "\"\n"
                               "listen_address { socket { address: \"" + address + "\" port: " +
                               std::to_string(port_) + " } }\n"),
              {"--lindle-socket", lindle_socket_})
  {
  }

  // Lindle listens and the daemon is ready.
  bool ready() { return lindle_ready_ && node_.process().wait_for_err(ready_line); }
  std::string report() const { return lindle_.out() + lindle_.err() + node_.err(); }

  stand_in_run_t& node() { return node_; }
  unsigned short port() const { return port_; }

private:
  temp_dir_t lindle_dir_;
  std::string lindle_socket_;
  process_t lindle_;
  bool lindle_ready_;
  unsigned short port_;
  stand_in_run_t node_;
};

// The id a daemon drew for itself, as its log says it.
std::optional<node_id_t> logged_node_id(stand_in_run_t& node)
{
  const std::string marker = "Info: Node ID: ";
  if (!node.process().wait_for_err(marker)) return std::nullopt;
  const auto at = node.err().find(marker) + marker.size();
  return node_id_t::try_parse(node.err().substr(at, 8));
}

TEST(stated_id, a_peer_stating_another_nodes_id_on_many_links_keeps_that_node_from_nothing)
{
  url_server_t server("127.0.0.1");
  ASSERT_TRUE(server.ready()) << server.report();
  stand_in_run_t& a = server.node();
  const unsigned short port = server.port();
  stand_in_run_t b(stated_id_config("url_uplink { socket { address: \"127.0.0.1\" port: " + std::to_string(port) +
                                    " } }\n"));
  ASSERT_TRUE(b.process().wait_for_err(ready_line)) << b.err();
  const auto b_id = logged_node_id(b);
  ASSERT_TRUE(b_id) << b.err();

  // The peer states node b's id with two keys: with the first on more links
  // than one key may hold, with the second on as many as it may, each link
  // holding a URL channel.
  stating_peer_t peer(port);
  const key_ptr first_key = vx::link::make_link_key();
  const key_ptr second_key = vx::link::make_link_key();
  peer.open(*b_id, first_key, vx::link::max_links_per_key + 4);
  ASSERT_TRUE(a.process().wait_until([&] { return peer.settled(); }))
      << peer.opened() << " opened, " << peer.refused() << " refused\n" << a.err() << a.out();
  peer.open(*b_id, second_key, vx::link::max_links_per_key);
  ASSERT_TRUE(a.process().wait_until([&] { return peer.settled(); }))
      << peer.opened() << " opened, " << peer.refused() << " refused\n" << a.err() << a.out();
  EXPECT_EQ(peer.opened(), 2 * vx::link::max_links_per_key);
  EXPECT_EQ(peer.refused(), 4u);
  // The refused peer is told why, by the key it proved.
  const std::string first_fingerprint = vx::link::key_fingerprint(*first_key);
  EXPECT_TRUE(a.process().wait_for_err("(node " + b_id->to_string() + ", key " + first_fingerprint +
                                       "): its key holds as many links as it may (" +
                                       std::to_string(vx::link::max_links_per_key) + " of its key, "))
      << a.err();

  // The peer states node b's id proving no key, as nodes did before they
  // proved keys, on more links than its address may hold that way.
  peer.open(*b_id, nullptr, vx::link::max_links_per_address + 4);
  ASSERT_TRUE(a.process().wait_until([&] { return peer.settled(); }))
      << peer.opened() << " opened, " << peer.refused() << " refused\n" << a.err() << a.out();
  const std::size_t held = 2 * vx::link::max_links_per_key + vx::link::max_links_per_address;
  EXPECT_EQ(peer.opened(), held);
  EXPECT_EQ(peer.refused(), 8u);
  EXPECT_TRUE(a.process().wait_for_err("(node " + b_id->to_string() +
                                       ", no key, address 127.0.0.1): it proved no key, and its address holds as "
                                       "many such links as it may (" +
                                       std::to_string(vx::link::max_links_per_address) + " of its address, "))
      << a.err();

  // Node b links to node a beside them, and its checks are answered.
  const std::string adaptor = b.dir() + "/lindle-adaptor.sock";
  const std::vector<process_t*> nodes = {&a.process(), &b.process()};
  const std::string answered = "url-check: http://infected.example/: categories 1\nstatus 0\n";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(check_url(adaptor, "http://infected.example/", nodes), answered) << b.err() << a.err();
  }
  EXPECT_EQ(peer.held(), held) << "the peer stays";

  // More of the peer's links under a third key take nothing from node b's.
  peer.open(*b_id, vx::link::make_link_key(), vx::link::max_links_per_key);
  ASSERT_TRUE(a.process().wait_until([&] { return peer.settled(); }))
      << peer.opened() << " opened, " << peer.refused() << " refused\n" << a.err() << a.out();
  EXPECT_EQ(peer.held(), held + vx::link::max_links_per_key);
  EXPECT_EQ(check_url(adaptor, "http://infected.example/", nodes), answered) << b.err() << a.err();
  EXPECT_EQ(b.err().find("Cannot connect"), std::string::npos) << b.err();

  expect_clean_stop(b);
  expect_clean_stop(a);
}

// Keys cost nothing: one 1024-bit modulus with a new exponent for each. From
// one source the peer links on many of them, each as often as a key may,
// until its source holds its share and further links are refused; it keeps
// trying while node b, linking from another source (IPv6 loopback), has its
// checks answered.
TEST(stated_id, many_keys_from_one_source_keep_a_node_of_another_source_from_nothing)
{
  // Node a takes IPv4 and IPv6 peers on one port.
  url_server_t server("::");
  ASSERT_TRUE(server.ready()) << server.report();
  stand_in_run_t& a = server.node();
  const unsigned short port = server.port();

  // Enough keys to fill the source's share and some over, in waves no larger
  // than the handshakes one source may have under way.
  constexpr std::size_t keys_per_wave = vx::link::max_handshakes_per_source / vx::link::max_links_per_key;
  static_assert(keys_per_wave > 0);
  const std::size_t key_count = vx::link::max_links_of_one_source / vx::link::max_links_per_key + keys_per_wave;
  const std::vector<key_ptr> keys = keys_of_one_modulus(key_count + keys_per_wave);
  stating_peer_t peer(port);
  const node_id_t flooding_id{0x5005CE01};
  for (std::size_t first = 0; first < key_count; first += keys_per_wave) {
    for (std::size_t k = first; k < first + keys_per_wave && k < key_count; ++k)
      peer.open(flooding_id, keys[k], vx::link::max_links_per_key);
    ASSERT_TRUE(a.process().wait_until([&] { return peer.settled(); }))
        << peer.opened() << " opened, " << peer.refused() << " refused\n" << a.err();
  }
  EXPECT_EQ(peer.opened(), vx::link::max_links_of_one_source);
  EXPECT_EQ(peer.refused(), key_count * vx::link::max_links_per_key - vx::link::max_links_of_one_source);
  const std::string share = std::to_string(vx::link::max_links_of_one_source);
  EXPECT_TRUE(a.process().wait_for_err("): its source holds its share of the links left (")) << a.err();
  EXPECT_TRUE(a.process().wait_for_err(" of its key, " + share + " from its source 127.0.0.1, " + share + " in all)"))
      << a.err();

  // The peer tries again with keys it has not used, while node b links.
  for (std::size_t k = key_count; k < keys.size(); ++k)
    peer.open(flooding_id, keys[k], vx::link::max_links_per_key);
  stand_in_run_t b(stated_id_config("url_uplink { socket { address: \"::1\" port: " + std::to_string(port) +
                                    " } }\n"));
  ASSERT_TRUE(b.process().wait_for_err(ready_line)) << b.err();
  const auto b_id = logged_node_id(b);
  ASSERT_TRUE(b_id) << b.err();
  const std::string adaptor = b.dir() + "/lindle-adaptor.sock";
  const std::vector<process_t*> nodes = {&a.process(), &b.process()};
  const std::string answered = "url-check: http://infected.example/: categories 1\nstatus 0\n";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(check_url(adaptor, "http://infected.example/", nodes), answered) << b.err() << a.err();
  }
  ASSERT_TRUE(a.process().wait_until([&] { return peer.settled(); }))
      << peer.opened() << " opened, " << peer.refused() << " refused\n" << a.err();
  // The peer's links stay, and it gets no more. Only a loop stalled past the
  // keep-alive may end some; the later links may then take their places.
  EXPECT_TRUE(
      a.process().wait_until([&] { return links_ended_for_silence(a.err(), flooding_id) >= peer.lost(); }))
      << peer.lost() << " links lost, " << links_ended_for_silence(a.err(), flooding_id)
      << " of them for silence\n" << log_tail(a.err());
  EXPECT_EQ(a.err().find("losing link " + flooding_id.to_string()), std::string::npos) << a.err();
  EXPECT_LE(peer.held(), vx::link::max_links_of_one_source);
  if (peer.lost() == 0) {
    EXPECT_EQ(peer.held(), vx::link::max_links_of_one_source);
  }
  EXPECT_TRUE(a.process().wait_for_err("Link store: new link: " + b_id->to_string() + " [::1]:"))
      << "node b links from a source of its own\n" << a.err();

  expect_clean_stop(b);
  expect_clean_stop(a);
}

}  // namespace
}  // namespace vx::test
