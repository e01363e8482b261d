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
#include "integration/slow_checks.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "integration/uid_process.hpp"
#include "integration/url_checks.hpp"
#include "lindle/lindle.hpp"
#include "url_check/url_check_client.hpp"
#include "vx/channel/url/lindle_share.hpp"

namespace vx::test {
namespace {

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
  ASSERT_FALSE(links.failed()) << links.failures() << log_tail(nodes.a.err());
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
  ASSERT_FALSE(links.failed()) << links.failures() << log_tail(nodes.a.err());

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
