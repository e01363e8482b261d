// Checks that Lindle takes long over (slow_latency), long enough to fill the bytes of the
// window in front of it, at the real zelta-vexad: one party holds all it
// may of them and more parties add theirs, so that the window's bytes are
// full and their checks wait for room. None of those is given from the
// window's reserve, which each would take far past its party's guaranteed
// part: a few dozen would fill it. Another party's small checks, a few
// under way at a time, are each answered while Lindle still holds every
// slow one: a party whose check waits for room keeps no party with nothing
// there waiting. On the serving node the parties are sources (peer links),
// on the requesting node local uids at its uplink.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "integration/uid_process.hpp"
#include "integration/url_checks.hpp"
#include "lindle/lindle.hpp"
#include "url_check/url_check_client.hpp"
#include "vx/channel/url/lindle_share.hpp"

namespace vx::test {
namespace {

// The checks Lindle takes long over, 250,000 bytes each: 68 of them take
// Lindle's window past its 16 MiB, 38 the requesting node's window at its
// uplink past its 9 MiB, where the windows' checks let so many go. Their
// latency is all the time the test has from giving them to its verdict,
// which takes some seconds alone and may take several times that on a
// loaded machine: just short of the serving node's deadline for Lindle's
// answers (lindle_t::default_check_deadline), which would fail them first.
const std::string slow_prefix = "http://slow.example/";
std::string slow_url()
{
  std::string url = slow_prefix;
  url.resize(250000, 's');
  return url;
}
constexpr std::chrono::seconds slow_latency{55};
static_assert(slow_latency < vx::lindle::lindle_t::default_check_deadline);

// The stand-in Lindle's arguments: the slow URLs answered after their
// latency, the floods that grow the windows after 1 s and the honest checks
// after 200 ms. Against a least round trip of 1 s what a loaded machine
// (with ASan) adds to each check is no queueing, and a few hundred checks a
// second fill the windows, so they grow while they are filled, whatever
// the load.
const std::string flood_url = "http://flood.example/";
constexpr std::chrono::milliseconds flood_latency{1000};
constexpr std::chrono::milliseconds other_latency{200};
const std::vector<std::string> slow_checks_lindle = {
    "--url-latency", slow_prefix + "=" + std::to_string(std::chrono::milliseconds(slow_latency).count()),
    "--url-latency", "http://infected.example/=" + std::to_string(other_latency.count()),
    "--url-latency", flood_url + "=" + std::to_string(flood_latency.count())};
// What Lindle comes to hold at once while the windows grow: more than the
// slow checks and the honest ones together.
constexpr std::size_t grown_window = 256;

// Until the stand-in held `checks` at once, at one of its count lines.
bool lindle_came_to_hold(process_t& lindle, std::size_t checks)
{
  const std::string line_end = " answers\n";
  for (std::size_t from = 0;;) {
    const auto at = lindle.out().find(line_end, from);
    if (at == std::string::npos) return false;
    if (lindle_holding(lindle.out().substr(0, at + line_end.size())) >= checks) return true;
    from = at + line_end.size();
  }
}

// One link from a source of its own with a URL channel on which it sends
// checks and counts their answers.
class checks_link_t : public sourced_link_t {
public:
  checks_link_t(boost::asio::io_context& io, node_id_t id, const peer_key_t& key)
      : sourced_link_t(io, peer_credentials(id, key), channel::url::channel_type)
  {
  }

  // Links from `source` and sends `count` checks of `url` once the channel is open.
  void start(const boost::asio::ip::address& source, const tcp::endpoint& endpoint, std::size_t count,
             const std::string& url)
  {
    open(source, endpoint, [this, count, url](std::unique_ptr<io::message_stream_t> stream) {
      if (!stream) {
        failed = true;
        return;
      }
      stream_ = std::move(stream);
      for (std::size_t n = 0; n < count; ++n) {
        channel::url::ClientMessage message;
        message.mutable_check_url()->set_serial(static_cast<std::uint32_t>(n + 1));
        message.mutable_check_url()->set_url(url);
        messages_.push_back(message.SerializeAsString());
      }
      std::list<boost::asio::const_buffer> buffers;
      for (const std::string& message : messages_) buffers.push_back(boost::asio::buffer(message));
      stream_->send(std::move(buffers), wrap([this](std::exception_ptr error) { sent = !error; }));
      receive();
      opened = true;
    });
  }

  std::atomic<bool> opened{false};
  std::atomic<bool> failed{false};
  // All its checks are written to the link.
  std::atomic<bool> sent{false};
  std::atomic<std::size_t> answered{0};

private:
  void receive()
  {
    stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer) {
      if (error) return;
      ++answered;
      receive();
    }));
  }

  std::unique_ptr<io::message_stream_t> stream_;
  // Kept until the link goes: the channel sends from them.
  std::list<std::string> messages_;
};

// Links from sources of their own, 127.0.1.2 on, on a thread of their own.
class checks_links_t {
public:
  explicit checks_links_t(const tcp::endpoint& endpoint) : endpoint_(endpoint), keys_(keys_of_one_modulus(32)) {}
  ~checks_links_t()
  {
    thread_.stop([this] { links_.clear(); });
  }

  // One more link, which sends `count` checks of `url`.
  void start(std::size_t count, const std::string& url = slow_url())
  {
    const std::size_t n = started_++;
    thread_.post([this, n, count, url] {
      checks_link_t& link =
          links_.emplace_back(thread_.io(), node_id_t{static_cast<std::uint32_t>(0xF2000000 + n)}, keys_.at(n));
      link.start(boost::asio::ip::make_address("127.0.1." + std::to_string(2 + n)), endpoint_, count, url);
    });
  }

  // Whether a link failed to open; read where the links live.
  bool failed()
  {
    bool any = false;
    std::promise<void> done;
    thread_.post([&] {
      for (const checks_link_t& link : links_) any = any || link.failed;
      done.set_value();
    });
    done.get_future().wait();
    return any;
  }

  // The links that have written all their checks; read where the links live.
  std::size_t sent()
  {
    std::size_t count = 0;
    std::promise<void> done;
    thread_.post([&] {
      for (const checks_link_t& link : links_) count += link.sent ? 1 : 0;
      done.set_value();
    });
    done.get_future().wait();
    return count;
  }

  // The answers the links have had; read where the links live.
  std::size_t answered()
  {
    std::size_t answers = 0;
    std::promise<void> done;
    thread_.post([&] {
      for (const checks_link_t& link : links_) answers += link.answered;
      done.set_value();
    });
    done.get_future().wait();
    return answers;
  }

private:
  tcp::endpoint endpoint_;
  std::vector<peer_key_t> keys_;
  peer_thread_t thread_;
  std::list<checks_link_t> links_;
  std::size_t started_ = 0;
};

// Checks of an infected URL by a local client of the requesting node's
// adaptor, a few under way at a time, each timed from when it was made.
struct timed_checks_t {
  std::vector<double> took;
  std::vector<std::string> wrong;

  double slowest() const { return took.empty() ? 0 : *std::max_element(took.begin(), took.end()); }
};
// Past the slow checks' latency by default: with the fault they wait for it.
timed_checks_t make_timed_checks(const std::string& adaptor, const std::vector<process_t*>& all, std::size_t checks,
                                 std::size_t at_once,
                                 std::chrono::milliseconds wait = slow_latency + std::chrono::seconds(20))
{
  boost::asio::io_context io;
  testbed::url_check_client_t client(io, adaptor);
  timed_checks_t result;
  std::size_t made = 0;
  std::function<void()> make = [&] {
    const auto start = std::chrono::steady_clock::now();
    ++made;
    client.check({"http://infected.example/", {}, {}}, [&, start](const lq::UrlResult& answer) {
      result.took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (answer.error() != 0 || answer.categories_size() != 1 || answer.categories(0) != 1)
        result.wrong.push_back(testbed::describe(answer));
      if (made < checks) make();
    });
  };
  for (std::size_t n = 0; n < at_once; ++n) make();
  process_t::wait_all(
      all,
      [&] {
        io.poll();
        return result.took.size() == checks || !client.open();
      },
      wait);
  return result;
}

// Until a count line of the stand-in says it holds nothing: what a flood
// before left has been answered.
void wait_until_lindle_holds_none(process_t& lindle, const std::vector<process_t*>& all)
{
  const std::size_t lines = process_t::count(lindle.out(), " answers\n");
  ASSERT_TRUE(process_t::wait_all(all, [&] {
    return process_t::count(lindle.out(), " answers\n") > lines && lindle_holding(lindle.out()) == 0;
  })) << lindle.out().substr(lindle.out().size() > 2000 ? lindle.out().size() - 2000 : 0);
}

// Lindle's window grows past the checks the slow ones take, on a peer's
// flood of checks Lindle answers after a while; then what it left is
// answered.
void grow_lindles_window(url_nodes_t& nodes, const std::vector<process_t*>& all)
{
  {
    flood_t flood(nodes.port);
    flood.start(1, 1);
    ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.counts.opened + flood.counts.refused == 1; }));
    ASSERT_EQ(flood.counts.opened, 1u) << nodes.a.err();
    flood.flood();
    ASSERT_TRUE(process_t::wait_all(
        all, [&] { return lindle_came_to_hold(nodes.lindle, grown_window); }, std::chrono::minutes(3)))
        << nodes.a.err();
  }
  ASSERT_NO_FATAL_FAILURE(wait_until_lindle_holds_none(nodes.lindle, all));
}

// The same for both windows, the uplink's and Lindle's, on local clients'
// flood at the requesting node.
void grow_both_windows(url_nodes_t& nodes, const std::string& adaptor, const std::vector<process_t*>& all)
{
  {
    local_check_flood_t flood(adaptor, 4, 1024, flood_url);
    ASSERT_TRUE(process_t::wait_all(
        all, [&] { return lindle_came_to_hold(nodes.lindle, grown_window); }, std::chrono::minutes(3)))
        << nodes.b.err();
  }
  ASSERT_NO_FATAL_FAILURE(wait_until_lindle_holds_none(nodes.lindle, all));
}

// Until the stand-in holds more than `more_than` checks and as many at two
// count lines in a row: what the windows let go has gone. What it holds then.
std::size_t wait_until_lindle_holding_settles(process_t& lindle, const std::vector<process_t*>& all,
                                              std::size_t more_than)
{
  std::size_t lines = process_t::count(lindle.out(), " answers\n");
  std::size_t last = 0;
  std::size_t same = 0;
  process_t::wait_all(all, [&] {
    const std::size_t now = process_t::count(lindle.out(), " answers\n");
    if (now == lines) return false;
    lines = now;
    const std::size_t held = lindle_holding(lindle.out());
    same = held == last ? same + 1 : 0;
    last = held;
    return held > more_than && same >= 1;
  });
  return last;
}

// The verdict on the honest checks: all answered with their category, and
// all while Lindle still held every slow check, which a party waiting for
// room would have made them wait for, whatever the load. They take a
// fraction of a second each; the bound on each, a quarter of the slow
// checks' latency, is only a sanity check far from both what a loaded
// machine adds and what waiting for the slow checks costs.
void expect_answered_beside_slow_checks(const timed_checks_t& honest, std::size_t checks, process_t& lindle,
                                        std::size_t slow_held, const std::vector<process_t*>& all)
{
  ASSERT_EQ(honest.took.size(), checks);
  EXPECT_TRUE(honest.wrong.empty()) << honest.wrong.front();
  std::cout << "honest checks beside the slow ones answered within " << honest.slowest() << " s:";
  for (const double took : honest.took) std::cout << ' ' << took;
  std::cout << '\n';
  EXPECT_LT(honest.slowest(), std::chrono::duration<double>(slow_latency).count() / 4);
  // A count line written after the last answer: Lindle still holds them.
  const std::size_t lines = process_t::count(lindle.out(), " answers\n");
  ASSERT_TRUE(process_t::wait_all(all, [&] { return process_t::count(lindle.out(), " answers\n") > lines + 1; }));
  EXPECT_GE(lindle_holding(lindle.out()), slow_held) << "a slow check was answered before the honest ones";
}

// The end the slow-check tests share: 12 honest checks, three under way at
// a time, answered beside the slow ones, of which Lindle holds `slow_held`
// (expect_answered_beside_slow_checks), a failure showing the end of
// `log`; `at_answers` checks what must hold as soon as they are answered,
// `before_stop` what must hold afterwards (and lets the parties go). Then
// both nodes stop cleanly.
void expect_answered_beside_slow_checks_then_clean_stop(url_nodes_t& nodes, const std::string& adaptor,
                                                        const std::vector<process_t*>& all, std::size_t slow_held,
                                                        const stand_in_run_t& log,
                                                        const std::function<void()>& at_answers,
                                                        const std::function<void()>& before_stop)
{
  const timed_checks_t honest = make_timed_checks(adaptor, all, 12, 3);
  at_answers();
  ASSERT_NO_FATAL_FAILURE(expect_answered_beside_slow_checks(honest, 12, nodes.lindle, slow_held, all))
      << log.err();
  before_stop();
  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

// Lindle's window on the serving node, shared by source. Its window first
// grows on a flood of checks; then one source holds all its share lets it
// of slow checks (54), and 31 more sources, with nothing in Lindle's hands,
// two each. Each would take its source far past its guaranteed part, so none
// is given from the reserve past the window's bytes (some three dozen would
// fill it): they wait for room above it. The requesting node's checks, from
// a source with nothing in Lindle's hands, still go to Lindle at once.
TEST(url_slow_checks, a_source_waiting_for_room_in_lindles_window_keeps_no_other_source_waiting)
{
  url_nodes_t nodes(slow_checks_lindle, "LOG_LEVEL_NOTICE", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  const std::string adaptor = nodes.adaptor();
  std::vector<process_t*> all = nodes.all();

  constexpr std::size_t others = 31;

  ASSERT_NO_FATAL_FAILURE(grow_lindles_window(nodes, all));
  // The same checks alone, for the figures; the link to the serving node is up.
  const timed_checks_t reference = make_timed_checks(adaptor, all, 12, 3);
  ASSERT_EQ(reference.took.size(), 12u);
  std::cout << "honest checks alone answered within " << reference.slowest() << " s\n";

  checks_links_t links(tcp::endpoint(boost::asio::ip::address_v4::loopback(), nodes.port));
  // The holder first: alone, it is given all its share lets it have.
  links.start(64);
  const std::size_t holder_held = wait_until_lindle_holding_settles(nodes.lindle, all, 0);
  ASSERT_GT(holder_held, 0u);
  for (std::size_t n = 0; n < others; ++n) links.start(2);
  ASSERT_TRUE(process_t::wait_all(all, [&] { return links.sent() == others + 1 || links.failed(); }));
  ASSERT_FALSE(links.failed());
  const std::size_t slow_held = wait_until_lindle_holding_settles(nodes.lindle, all, holder_held - 1);
  std::cout << "Lindle holds " << holder_held << " slow checks of one source, " << slow_held << " with the others\n";
  EXPECT_EQ(slow_held, holder_held) << "long checks of sources with nothing there were given from the reserve";

  expect_answered_beside_slow_checks_then_clean_stop(
      nodes, adaptor, all, slow_held, nodes.a, [] {}, [&] { EXPECT_FALSE(links.failed()); });
}

// The pool of checks on the serving node, shared by source, filled by
// sources that each stay below the part a source is guaranteed: 17 sources
// of 8 slow checks each (2 MB) hold more than the pool's 32 MiB together,
// and one more fills what they leave with slow checks of a URL shorter than
// the requesting node's, so that no room is left for one of those unless
// the pool keeps some for a source with nothing under way. The requesting
// node's checks, from such a source, still go to Lindle at once.
TEST(url_slow_checks, sources_that_fill_the_pool_within_their_guaranteed_parts_keep_no_other_source_waiting)
{
  url_nodes_t nodes(slow_checks_lindle, "LOG_LEVEL_NOTICE", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  const std::string adaptor = nodes.adaptor();
  std::vector<process_t*> all = nodes.all();

  constexpr std::size_t holders = 17;
  constexpr std::size_t checks_each = 8;
  static_assert(holders * checks_each * 250000 > channel::url::max_lindle_node_bytes);
  static_assert(checks_each * channel::url::lindle_check_cost_of(250000 + 64) <
                channel::url::lindle_source_guaranteed);
  // Shorter than the requesting node's URL: what they leave is less than
  // one of its checks takes.
  const std::string filler_url = slow_prefix;
  static_assert(sizeof "http://slow.example/" < sizeof "http://infected.example/");

  ASSERT_NO_FATAL_FAILURE(grow_lindles_window(nodes, all));
  // The link to the serving node is up.
  ASSERT_EQ(make_timed_checks(adaptor, all, 3, 3).took.size(), 3u);

  checks_links_t links(tcp::endpoint(boost::asio::ip::address_v4::loopback(), nodes.port));
  // The filler comes once every holder has sent its checks and what Lindle
  // holds of them has settled.
  for (std::size_t n = 0; n < holders; ++n) links.start(checks_each);
  ASSERT_TRUE(process_t::wait_all(all, [&] { return links.sent() == holders || links.failed(); }));
  const std::size_t holders_held = wait_until_lindle_holding_settles(nodes.lindle, all, 0);
  links.start(4000, filler_url);
  ASSERT_TRUE(process_t::wait_all(all, [&] { return links.sent() == holders + 1 || links.failed(); }));
  const std::size_t slow_held = wait_until_lindle_holding_settles(nodes.lindle, all, holders_held);
  std::cout << "Lindle holds " << holders_held << " slow checks of " << holders << " sources, " << slow_held
            << " with the filler's\n";
  ASSERT_FALSE(links.failed());

  // Held behind them, the honest checks would wait for the first answers.
  expect_answered_beside_slow_checks_then_clean_stop(
      nodes, adaptor, all, slow_held, nodes.a,
      [&] { EXPECT_EQ(links.answered(), 0u) << "a slow check was answered before the honest ones"; },
      [&] { EXPECT_FALSE(links.failed()); });
}

// The requesting node's checks count as one source at the serving node,
// whose pool other sources hold much of (17 sources of 8 slow checks): one
// uid there writes 45 slow checks, more than the serving node lets that
// source have beside the others, and the serving node stops reading the
// node's channel. Root's few small checks must not wait behind all of the
// uid's in the link's queue: the requesting node's window comes down to
// what the uplink and the way there hold once the link stops taking, so
// the uid's further checks wait at the requesting node (where those past
// its deadline fail unsent), and root's have their turn first. What the
// channel already carries to the serving node cannot be recalled: root's
// checks wait behind it for the uplink to read again, which it does as
// the node's checks it holds leave, rounds of the slow latency on (Lindle's
// window is full of the holders' checks: the uid's reach it only after the
// wait for them here has ended). So the verdict is which checks root's wait
// for, not how long: each of root's is answered with its category while
// most of the uid's have no result, where behind the uid's window of them
// in the channel root's fail at the requesting node's deadline.
TEST(url_slow_checks, a_uid_with_few_checks_waits_not_behind_another_uid_at_a_shared_uplink)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the slow checks need root to take uids of their own";
  url_nodes_t nodes(slow_checks_lindle, "LOG_LEVEL_NOTICE", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  const std::string adaptor = nodes.adaptor();
  ASSERT_EQ(::chmod(nodes.b.dir().c_str(), 0711), 0);
  std::vector<process_t*> all = nodes.all();

  ASSERT_NO_FATAL_FAILURE(grow_both_windows(nodes, adaptor, all));

  constexpr std::size_t holders = 17;
  checks_links_t links(tcp::endpoint(boost::asio::ip::address_v4::loopback(), nodes.port));
  for (std::size_t n = 0; n < holders; ++n) links.start(8);
  ASSERT_TRUE(process_t::wait_all(all, [&] { return links.sent() == holders || links.failed(); }));
  const std::size_t holders_held = wait_until_lindle_holding_settles(nodes.lindle, all, 0);

  constexpr std::size_t uid_checks = 45;
  const std::string holder = local_check_frames(uid_checks, slow_url());
  uid_process_t uid(65534, [&](int control, int report) {
    run_local_checks(adaptor, holder, false, control, report, true);
  });
  const std::size_t slow_held = wait_until_lindle_holding_settles(nodes.lindle, all, holders_held);
  std::cout << "Lindle holds " << holders_held << " slow checks of " << holders << " sources, " << slow_held
            << " with the uid's\n";

  // Rounds of the slow checks' latency: the verdict is not the time taken.
  const timed_checks_t honest = make_timed_checks(adaptor, all, 12, 3, 4 * slow_latency);
  const std::size_t uid_answered = uid.reported(local_check_answered_report);
  std::cout << "root's checks answered within " << honest.slowest() << " s:";
  for (const double took : honest.took) std::cout << ' ' << took;
  std::cout << "; by then " << uid_answered << " of the uid's " << uid_checks << " answered with a result\n";
  ASSERT_EQ(honest.took.size(), 12u) << "root's checks waited behind the uid's" << nodes.b.err();
  EXPECT_TRUE(honest.wrong.empty()) << "root's checks failed behind the uid's: " << honest.wrong.front();
  EXPECT_LT(uid_answered, uid_checks / 2) << "root's checks waited for most of the uid's";
  EXPECT_FALSE(uid.failed());
  EXPECT_FALSE(links.failed());

  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

// The requesting node's window at its uplink, shared by uid. Both windows
// first grow on root's checks; then one uid holds the window's bytes with
// slow checks (37) and 16 more uids, with nothing at the uplink, two each.
// Each would take its uid far past its guaranteed part, so none is written
// from the reserve past the window's bytes (some 15 would fill it): they
// wait for room above it. Root's checks, with nothing at the uplink, are
// still written at once.
TEST(url_slow_checks, a_uid_waiting_for_room_at_the_uplink_keeps_no_other_uid_waiting)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the slow checks need root to take uids of their own";
  url_nodes_t nodes(slow_checks_lindle, "LOG_LEVEL_NOTICE", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  const std::string adaptor = nodes.adaptor();
  // The socket lets the trusted group in, which the uids keep.
  ASSERT_EQ(::chmod(nodes.b.dir().c_str(), 0711), 0);
  std::vector<process_t*> all = nodes.all();

  ASSERT_NO_FATAL_FAILURE(grow_both_windows(nodes, adaptor, all));
  // The holder first: alone, it may take the whole window.
  std::vector<std::unique_ptr<uid_process_t>> uids;
  const std::string holder = local_check_frames(45, slow_url());
  uids.push_back(std::make_unique<uid_process_t>(
      65534, [&](int control, int report) { run_local_checks(adaptor, holder, false, control, report); }));
  const std::size_t holder_held = wait_until_lindle_holding_settles(nodes.lindle, all, 0);
  ASSERT_FALSE(uids.back()->failed());
  ASSERT_GT(holder_held, 0u);
  const std::string pair = local_check_frames(2, slow_url());
  for (uid_t uid = 65500; uid < 65516; ++uid)
    uids.push_back(std::make_unique<uid_process_t>(
        uid, [&](int control, int report) { run_local_checks(adaptor, pair, false, control, report); }));
  ASSERT_TRUE(process_t::wait_all(all, [&] {
    return std::all_of(uids.begin() + 1, uids.end(),
                       [](const auto& uid) { return uid->reported(local_checks_written_report) > 0 || uid->failed(); });
  }));
  for (const auto& uid : uids) ASSERT_FALSE(uid->failed());
  const std::size_t slow_held = wait_until_lindle_holding_settles(nodes.lindle, all, holder_held - 1);
  std::cout << "Lindle holds " << holder_held << " slow checks of one uid, " << slow_held << " with the others\n";
  EXPECT_EQ(slow_held, holder_held) << "long checks of uids with nothing there were written from the reserve";

  expect_answered_beside_slow_checks_then_clean_stop(nodes, adaptor, all, slow_held, nodes.b, [] {}, [&] {
    for (const auto& uid : uids) EXPECT_FALSE(uid->failed());
    uids.clear();
  });
}

}  // namespace
}  // namespace vx::test
