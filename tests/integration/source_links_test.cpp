// The real zelta-vexad against links from many loopback sources: behind
// 127.0.0.1 a NAT of honest nodes, one link each, that link again whenever
// they lose their link or are refused; from 127.0.0.2 on, sources that each
// ask for the links a source is guaranteed, until the node is full and past
// it, more sources than can hold them all. Each source gets its fair share as
// it comes, the guaranteed links or an even part of the node, the NAT and the
// sources before it giving way down to that share, once: the NAT's nodes
// trying again close nothing more, and one honest node from a source of its
// own still links. When the sources go, the NAT's nodes are all linked again;
// when they go too, a new source finds no link and no handshake of theirs
// still counted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "integration/peer_links.hpp"
#include "integration/process.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "support/idle_connections.hpp"
#include "url_channel.pb.h"
#include "vx/channel/url/channel_type.hpp"
#include "vx/link/link_gate.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/startup_gate.hpp"
#include "io/descriptor_limit.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using vx::link::node_id_t;

// What the links of one source saw; read from the test's thread. A link
// that tries again counts each refusal.
struct source_counts_t {
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> lost{0};
  // URL checks answered with a result.
  std::atomic<std::size_t> answered{0};

  std::size_t held() const { return opened - lost; }
  bool settled() const { return opened + refused == started; }
};

// Links from chosen loopback sources, each holding one URL channel, on a
// thread and event loop of their own. A link that tries again links anew
// whenever it is refused or loses its channel, after a pause.
class sources_t {
public:
  static constexpr auto retry_pause = 100ms;

  explicit sources_t(unsigned short port) : endpoint_(boost::asio::ip::address_v4::loopback(), port) {}

  ~sources_t()
  {
    thread_.stop([this] { links_.clear(); });
  }

  source_counts_t& counts(std::size_t source)
  {
    while (counts_.size() <= source) counts_.emplace_back();
    return counts_[source];
  }

  // One link for each key, each key proving itself on `per_key` links.
  void open(std::size_t source, const std::string& address, node_id_t id, const std::vector<peer_key_t>& keys,
            std::size_t per_key, bool tries_again)
  {
    source_counts_t& of_source = counts(source);
    of_source.started += keys.size() * per_key;
    thread_.post([this, &of_source, address, id, keys, per_key, tries_again] {
      for (const auto& key : keys) {
        for (std::size_t n = 0; n < per_key; ++n) {
          links_.emplace_back(thread_.io(), peer_credentials(id, key), of_source, tries_again);
          links_.back().open(boost::asio::ip::make_address(address), endpoint_);
        }
      }
    });
  }

  // Each open link of `source` asks for one URL check.
  void check(std::size_t source)
  {
    source_counts_t* of_source = &counts(source);
    thread_.post([this, of_source] {
      for (auto& link : links_)
        if (link.of(*of_source)) link.check_url();
    });
  }

  // The links of `source` go, at once.
  void close(std::size_t source)
  {
    source_counts_t* of_source = &counts(source);
    std::atomic<bool> done{false};
    thread_.post([this, of_source, &done] {
      links_.remove_if([of_source](const one_link_t& link) { return link.of(*of_source); });
      done = true;
    });
    while (!done) std::this_thread::sleep_for(1ms);
  }

private:
  class one_link_t : public sourced_link_t {
  public:
    one_link_t(boost::asio::io_context& io, std::shared_ptr<const vx::link::client_credentials_t> credentials,
               source_counts_t& counts, bool tries_again)
        : sourced_link_t(io, std::move(credentials), channel::url::channel_type),
          counts_(counts),
          tries_again_(tries_again),
          pause_(io)
    {
    }

    void open(const boost::asio::ip::address& source, const tcp::endpoint& endpoint)
    {
      sourced_link_t::open(source, endpoint, [this, source, endpoint](std::unique_ptr<io::message_stream_t> stream) {
        stream_ = std::move(stream);
        if (!stream_) {
          ++counts_.refused;
          return again(source, endpoint);
        }
        ++counts_.opened;
        receive(source, endpoint);
      });
    }

    bool of(const source_counts_t& counts) const { return &counts == &counts_; }

    void check_url()
    {
      if (!stream_) return;
      channel::url::ClientMessage message;
      message.mutable_check_url()->set_serial(1);
      message.mutable_check_url()->set_url("http://example.com/");
      check_ = message.SerializeAsString();
      stream_->send(std::list<boost::asio::const_buffer>{boost::asio::buffer(check_)},
                    wrap([](std::exception_ptr) {}));
    }

  private:
    // The channel stays open until the node ends it.
    void receive(const boost::asio::ip::address& source, const tcp::endpoint& endpoint)
    {
      stream_->receive(wrap([this, source, endpoint](std::exception_ptr error, boost::asio::const_buffer data) {
        if (!error) {
          channel::url::UplinkMessage answer;
          if (answer.ParseFromArray(data.data(), static_cast<int>(data.size())) && answer.has_url_result())
            ++counts_.answered;
          return receive(source, endpoint);
        }
        ++counts_.lost;
        again(source, endpoint);
      }));
    }

    void again(const boost::asio::ip::address& source, const tcp::endpoint& endpoint)
    {
      if (!tries_again_) return;
      pause_.expires_after(retry_pause);
      pause_.async_wait(wrap([this, source, endpoint](const boost::system::error_code& error) {
        if (!error) open(source, endpoint);
      }));
    }

    source_counts_t& counts_;
    const bool tries_again_;
    boost::asio::steady_timer pause_;
    std::unique_ptr<io::message_stream_t> stream_;
    std::string check_;
  };

  tcp::endpoint endpoint_;
  std::deque<source_counts_t> counts_;
  peer_thread_t thread_;
  std::list<one_link_t> links_;
};

std::string loopback(std::size_t n) { return "127.0.0." + std::to_string(n); }

// A node serving URL checks on the stand-in Lindle, listening on a loopback
// port. Info keeps the pipes from filling while the test waits on other
// processes.
class source_links : public ::testing::Test {
protected:
  // `launcher` starts the daemon in its place (empty: the daemon itself).
  void start_node(const std::string& launcher = {})
  {
    lindle_.emplace(std::vector<std::string>{build_dir() + "/testbed/lindle/lindle", "--socket", lindle_socket_});
    ASSERT_TRUE(lindle_->wait_for_out("lindle: listening at ")) << lindle_->out() << lindle_->err();
    node_.emplace("log_level: LOG_LEVEL_INFO\n"
                  "actual_log { type: STDERR }\n"
                  "lindle_adaptor_path: \"@DIR@/lindle-adaptor.sock\"\n"
                  "url_channel: true\n"
                  "trusted_group: \"" + own_group() + "\"\n"
                  "rsa_key_path: \"" + pki("rsa.key") + "\"\n"
                  "listen_address { socket { address: \"127.0.0.1\" port: " + std::to_string(port) + " } }\n",
                  std::vector<std::string>{"--lindle-socket", lindle_socket_},
                  launcher.empty() ? daemon_file() : launcher);
    ASSERT_TRUE(node_->process().wait_for_err(ready_line)) << node_->err();
  }

  const unsigned short port = free_port();
  temp_dir_t lindle_dir_;
  const std::string lindle_socket_ = lindle_dir_.path() + "/lindle.sock";
  std::optional<process_t> lindle_;
  std::optional<stand_in_run_t> node_;
};

TEST_F(source_links, many_sources_share_the_node_evenly_a_nat_gives_way_once_and_links_again_when_they_go)
{
  ASSERT_NO_FATAL_FAILURE(start_node());
  stand_in_run_t& a = *node_;

  using vx::link::guaranteed_source_links;
  using vx::link::max_accepted_links;
  using vx::link::max_links_per_key;
  const vx::share::rule_t share(vx::link::accepted_link_share);
  // Sources enough to hold every link at their guaranteed links, and half as
  // many again past them: each of those is sure of less. (Each source's
  // links take handshakes of their own: the unit tests take it to a
  // thousand sources.)
  constexpr std::size_t nat_nodes = 40;
  constexpr std::size_t keys_per_source = guaranteed_source_links / max_links_per_key;
  constexpr std::size_t flooding_sources =
      vx::link::sources_sure_of_guaranteed_links + vx::link::sources_sure_of_guaranteed_links / 2;
  static_assert(nat_nodes > guaranteed_source_links);
  static_assert(flooding_sources + 4 < 255, "loopback addresses from 127.0.0.2, and three for the probes");
  const std::vector<peer_key_t> keys = keys_of_one_modulus(nat_nodes + flooding_sources * keys_per_source + 2);
  auto keys_from = [&](std::size_t first, std::size_t count) {
    return std::vector<peer_key_t>(keys.begin() + static_cast<std::ptrdiff_t>(first),
                                   keys.begin() + static_cast<std::ptrdiff_t>(first + count));
  };
  sources_t sources(port);

  // The NAT's nodes link, in waves no larger than the handshakes one source
  // may have under way.
  constexpr std::size_t nat = 0;
  for (std::size_t first = 0; first < nat_nodes; first += vx::link::max_handshakes_per_source) {
    const std::size_t wave = std::min(nat_nodes - first, vx::link::max_handshakes_per_source);
    sources.open(nat, loopback(1), node_id_t{0x0A700000}, keys_from(first, wave), 1, true);
    ASSERT_TRUE(a.process().wait_until([&] { return sources.counts(nat).opened == first + wave; }))
        << sources.counts(nat).opened << " opened\n" << a.err();
  }

  // The sources come one after the other, each asking for its guaranteed
  // links. Each gets the share it is sure of beside the NAT and those before
  // it: all it asks for while they can all hold that, then an even part of
  // the node, which the sources that hold most give up.
  for (std::size_t s = 1; s <= flooding_sources; ++s) {
    sources.open(s, loopback(1 + s), node_id_t{static_cast<std::uint32_t>(0xF100D000 + s)},
                 keys_from(nat_nodes + (s - 1) * keys_per_source, keys_per_source), max_links_per_key, false);
    ASSERT_TRUE(a.process().wait_until([&] { return sources.counts(s).settled(); }))
        << "source " << s << ": " << sources.counts(s).opened << " opened, " << sources.counts(s).refused
        << " refused\n" << a.err();
    EXPECT_EQ(sources.counts(s).opened, share.even_share(s)) << "source " << s << "\n" << a.err();
  }
  EXPECT_LT(share.even_share(flooding_sources), guaranteed_source_links);
  // Every source keeps at least the share all are sure of now, and the node
  // is full.
  const std::size_t fair = share.even_share(flooding_sources);
  ASSERT_TRUE(a.process().wait_until([&] {
    std::size_t held = 0;
    for (std::size_t s = 0; s <= flooding_sources; ++s) held += sources.counts(s).held();
    return held == max_accepted_links;
  })) << a.err();
  for (std::size_t s = 1; s <= flooding_sources; ++s) {
    EXPECT_LE(sources.counts(s).held(), guaranteed_source_links) << "source " << s;
    EXPECT_GE(sources.counts(s).held(), fair) << "source " << s;
  }
  // The NAT gave way down to that share, and no further.
  const std::size_t nat_held = sources.counts(nat).held();
  EXPECT_GE(nat_held, fair);
  EXPECT_LE(nat_held, guaranteed_source_links);
  EXPECT_EQ(sources.counts(nat).lost, nat_nodes - nat_held);
  EXPECT_TRUE(a.process().wait_for_err("Node acceptor: Closing link ")) << a.err();

  // The NAT's nodes that lost their links keep trying: each try is refused,
  // and none of the NAT's links closes.
  const std::size_t refused = sources.counts(nat).refused;
  const std::size_t trying = nat_nodes - nat_held;
  EXPECT_TRUE(a.process().wait_until([&] { return sources.counts(nat).refused >= refused + 3 * trying; }))
      << sources.counts(nat).refused << " refused\n" << a.err();
  EXPECT_EQ(sources.counts(nat).held(), nat_held);
  EXPECT_EQ(sources.counts(nat).lost, trying);

  // One honest node from a source of its own links, in the place of a link
  // of the source that holds most; the NAT, still trying, takes none back.
  const std::size_t single = flooding_sources + 1;
  sources.open(single, loopback(1 + single), node_id_t{0x51461E00}, keys_from(keys.size() - 2, 1), 1, false);
  ASSERT_TRUE(a.process().wait_until([&] { return sources.counts(single).settled(); })) << a.err();
  EXPECT_EQ(sources.counts(single).opened, 1u);
  const std::size_t refused_since = sources.counts(nat).refused;
  EXPECT_TRUE(a.process().wait_until([&] { return sources.counts(nat).refused >= refused_since + 2 * trying; }))
      << sources.counts(nat).refused << " refused\n" << a.err();
  EXPECT_EQ(sources.counts(single).held(), 1u);
  EXPECT_GE(sources.counts(nat).held(), share.even_share(flooding_sources + 1));
  EXPECT_EQ(sources.counts(nat).lost + sources.counts(nat).held(), nat_nodes);
  sources.close(single);
  EXPECT_TRUE(a.process().wait_for_err("Link store: link 51461E00 ")) << a.err();

  // The sources go: every node of the NAT is linked again.
  std::size_t flooding_held = 0;
  for (std::size_t s = 1; s <= flooding_sources; ++s) flooding_held += sources.counts(s).held();
  for (std::size_t s = 1; s <= flooding_sources; ++s) sources.close(s);
  EXPECT_TRUE(a.process().wait_until([&] { return sources.counts(nat).held() == nat_nodes; }))
      << sources.counts(nat).held() << " held\n" << a.err();
  // Every link left goes, each with a line of the node's store.
  sources.close(nat);
  EXPECT_TRUE(a.process().wait_for_err("Link store: link F100D0", flooding_held)) << a.err();
  EXPECT_TRUE(a.process().wait_for_err("Link store: link 0A700000 ", nat_nodes)) << a.err();

  // What a new source finds: one key past its bound on links, and one
  // handshake past its bound, each refused with nothing else counted.
  const std::size_t probe = flooding_sources + 2;
  sources.open(probe, loopback(1 + probe), node_id_t{0x0B0B0B0B}, keys_from(keys.size() - 1, 1),
               max_links_per_key + 1, false);
  ASSERT_TRUE(a.process().wait_until([&] { return sources.counts(probe).settled(); })) << a.err();
  EXPECT_EQ(sources.counts(probe).opened, max_links_per_key);
  const std::string links = std::to_string(max_links_per_key);
  EXPECT_TRUE(a.process().wait_for_err("its key holds as many links as it may (" + links + " of its key, " + links +
                                       " from its source " + loopback(1 + probe) + ", " + links + " in all)"))
      << a.err();
  sources.close(probe);
  boost::asio::io_context io;
  std::vector<tcp::socket> silent;
  for (std::size_t n = 0; n <= vx::link::max_handshakes_per_source; ++n) {
    silent.emplace_back(io);
    silent.back().open(tcp::v4());
    silent.back().bind(tcp::endpoint(boost::asio::ip::make_address(loopback(2 + probe)), 0));
    silent.back().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  }
  const std::string handshakes = std::to_string(vx::link::max_handshakes_per_source);
  EXPECT_TRUE(a.process().wait_for_err(": too many handshakes under way from its source (" + handshakes +
                                       " handshakes in all, " + handshakes + " from its source)"))
      << a.err();

  expect_clean_stop(a);
}

// Sources that hold every handshake slot with silent connections, and
// connect again whenever one is closed, leave another source its share: one
// more source still starts its handshakes in their place, and an honest node
// of a source of its own links. When they go, their descriptors come back.
TEST_F(source_links, sources_that_hold_every_handshake_slot_leave_another_source_its_share)
{
  ASSERT_NO_FATAL_FAILURE(start_node());
  stand_in_run_t& a = *node_;
  const pid_t daemon = a.daemon_pid();
  ASSERT_GT(daemon, 0);
  const int before = open_descriptors(daemon);
  ASSERT_GT(before, 0);

  using vx::link::max_handshakes;
  using vx::link::max_handshakes_per_source;
  using vx::link::sources_sure_of_all_handshakes;
  const vx::share::rule_t share(vx::link::handshake_share);
  // As many sources as fill every slot with all they may hold, and one more.
  constexpr std::size_t silent_sources = sources_sure_of_all_handshakes + 1;
  static_assert(silent_sources + 3 < 255, "loopback addresses from 127.0.0.2, and one for the honest node");
  std::vector<std::unique_ptr<idle_connections_t>> silent;
  // One source after the other, each fewer than the listener's backlog, and
  // each answered before the next comes.
  for (std::size_t s = 0; s < silent_sources; ++s) {
    silent.push_back(std::make_unique<idle_connections_t>(loopback(2 + s), port, max_handshakes_per_source));
    ASSERT_TRUE(a.process().wait_until([&] { return silent.back()->answered() == max_handshakes_per_source; }))
        << "source " << s << ": " << silent.back()->answered() << " answered\n" << a.err();
  }
  auto open_connections = [&] {
    std::size_t open = 0;
    for (const auto& source : silent) open += source->size() - source->closed_by_peer();
    return open;
  };
  // Every slot is taken: the first sources each with all they may hold, none
  // dropped at random, and the last one with its share in their place.
  EXPECT_EQ(open_connections(), max_handshakes);
  const std::size_t last_share = share.even_share(silent_sources - 1);
  EXPECT_EQ(silent.back()->size() - silent.back()->closed_by_peer(), last_share);
  for (std::size_t s = 0; s + 1 < silent_sources; ++s) {
    const std::size_t open = silent[s]->size() - silent[s]->closed_by_peer();
    EXPECT_GE(open, last_share) << "source " << s;
    EXPECT_LE(open, max_handshakes_per_source) << "source " << s;
  }
  EXPECT_TRUE(a.process().wait_for_err("Node acceptor: Closing connection of client 127.0.0.")) << a.err();

  // They connect again in place of each connection closed: each holds its
  // share, so nothing is taken back.
  auto connect_again = [&] {
    std::size_t again = 0;
    for (std::size_t s = 0; s < silent_sources; ++s) again += silent[s]->replace_closed(loopback(2 + s), port);
    return again;
  };
  EXPECT_GT(connect_again(), 0u);
  auto all_answered = [&] {
    for (const auto& source : silent) {
      if (source->answered() != source->size()) return false;
    }
    return true;
  };
  ASSERT_TRUE(a.process().wait_until(all_answered)) << a.err();
  EXPECT_EQ(open_connections(), max_handshakes);
  EXPECT_EQ(silent.back()->size() - silent.back()->closed_by_peer(), last_share);

  // An honest node of a source of its own links while they go on connecting
  // again as their connections are closed.
  sources_t honest(port);
  const std::size_t honest_source = 0;
  honest.open(honest_source, loopback(2 + silent_sources), node_id_t{0x51461E01}, keys_of_one_modulus(1), 1, false);
  ASSERT_TRUE(a.process().wait_until([&] {
    connect_again();
    return honest.counts(honest_source).settled();
  })) << a.err();
  EXPECT_EQ(honest.counts(honest_source).opened, 1u);
  ASSERT_TRUE(a.process().wait_until(all_answered)) << a.err();
  EXPECT_LE(open_connections(), max_handshakes);

  // All go: the daemon holds no descriptor more than before.
  honest.close(honest_source);
  EXPECT_TRUE(a.process().wait_for_err("Link store: link 51461E01 ")) << a.err();
  silent.clear();
  EXPECT_TRUE(a.process().wait_until([&] { return open_descriptors(daemon) <= before; }))
      << open_descriptors(daemon) << " descriptors, " << before << " before\n" << a.err();

  expect_clean_stop(a);
}

// Under hard and soft descriptor limits of 1024, sources that each link as
// much as they may, a new key for every link, hold no more of the
// descriptors than their share: five of them leave a source of its own room
// to link at once and have its URL checks answered, and sources enough to
// hold every descriptor peers may have at their shares give way to a new
// one, each link in the place of the newest link of the source that holds
// most, never of one at its share.
TEST_F(source_links, sources_holding_every_descriptor_they_may_under_a_low_limit_leave_another_source_its_share)
{
  constexpr std::size_t limit = 1024;
  temp_dir_t launcher_dir;
  const std::string launcher = low_limit_launcher(launcher_dir, limit);
  if (launcher.empty()) GTEST_SKIP() << "no prlimit";
  ASSERT_NO_FATAL_FAILURE(start_node(launcher));
  stand_in_run_t& a = *node_;

  const vx::share::limits_t part = vx::link::peer_descriptor_share(limit);
  const vx::share::rule_t share(part);
  constexpr std::size_t wave = vx::link::max_handshakes_per_source;
  // Five, as in the fault (392 + 196 + 98 + 49 + 16 links held every
  // descriptor); then sources enough to hold the part at their shares.
  constexpr std::size_t first_sources = 5;
  const std::size_t all_sources = part.node / vx::link::guaranteed_source_descriptors + 2;
  ASSERT_LT(all_sources + 4, 255u);
  const std::vector<peer_key_t> keys = keys_of_one_modulus(part.node + (all_sources + 4) * wave);
  std::size_t next_key = 0;
  sources_t sources(port);
  // A source links in waves of the handshakes it may have under way, a key
  // for every link, until some are refused.
  auto fill = [&](std::size_t s) {
    for (;;) {
      const std::size_t refused = sources.counts(s).refused;
      sources.open(s, loopback(1 + s), node_id_t{static_cast<std::uint32_t>(0xD0000000 + s)},
                   std::vector<peer_key_t>(keys.begin() + static_cast<std::ptrdiff_t>(next_key),
                                           keys.begin() + static_cast<std::ptrdiff_t>(next_key + wave)),
                   1, false);
      next_key += wave;
      if (!a.process().wait_until([&] { return sources.counts(s).settled(); })) return false;
      if (sources.counts(s).refused > refused) return true;
    }
  };
  auto held = [&](std::size_t first, std::size_t last) {
    std::size_t links = 0;
    for (std::size_t s = first; s <= last; ++s) links += sources.counts(s).held();
    return links;
  };

  for (std::size_t s = 1; s <= first_sources; ++s) ASSERT_TRUE(fill(s)) << "source " << s << "\n" << a.err();
  EXPECT_LE(held(1, first_sources), part.node);
  EXPECT_EQ(sources.counts(1).held(), share.most_one_party_holds());
  EXPECT_TRUE(a.process().wait_for_err("its source holds its share of the descriptors left to peers")) << a.err();
  // An honest node of a source of its own links beside them, and no link of
  // theirs goes for it.
  const std::size_t honest = first_sources + 1;
  sources.open(honest, loopback(1 + honest), node_id_t{0x51461E02}, {keys[next_key++]}, 1, false);
  ASSERT_TRUE(a.process().wait_until([&] { return sources.counts(honest).settled(); })) << a.err();
  EXPECT_EQ(sources.counts(honest).opened, 1u) << a.err();
  sources.check(honest);
  EXPECT_TRUE(a.process().wait_until([&] { return sources.counts(honest).answered == 1; })) << a.err();
  for (std::size_t s = 1; s <= first_sources; ++s) EXPECT_EQ(sources.counts(s).lost, 0u) << "source " << s;

  // More sources, until the peers hold every descriptor they may: each new
  // one still links its share, in the place of links of those that hold most.
  for (std::size_t s = honest + 1; s <= all_sources + 1; ++s)
    ASSERT_TRUE(fill(s)) << "source " << s << "\n" << a.err();
  EXPECT_TRUE(a.process().wait_for_err(" descriptors, the most) for client 127.0.0.")) << a.err();
  const std::size_t fair = share.even_share(all_sources);
  for (std::size_t s = 1; s <= all_sources + 1; ++s) {
    if (s == honest) continue;
    EXPECT_GE(sources.counts(s).held(), std::min(fair, sources.counts(s).opened.load())) << "source " << s;
  }
  // A second honest node of a source of its own links in the place of one
  // of theirs; the first keeps its link.
  const std::size_t second = all_sources + 2;
  sources.open(second, loopback(1 + second), node_id_t{0x51461E03}, {keys[next_key++]}, 1, false);
  ASSERT_TRUE(a.process().wait_until([&] { return sources.counts(second).settled(); })) << a.err();
  EXPECT_EQ(sources.counts(second).opened, 1u) << a.err();
  sources.check(second);
  sources.check(honest);
  EXPECT_TRUE(a.process().wait_until([&] {
    return sources.counts(second).answered == 1 && sources.counts(honest).answered == 2;
  })) << a.err();
  EXPECT_EQ(sources.counts(honest).held(), 1u);
  EXPECT_EQ(sources.counts(honest).lost, 0u);

  expect_clean_stop(a);
}

}  // namespace
}  // namespace vx::test
