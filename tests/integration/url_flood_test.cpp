// A flood of URL checks at the real zelta-vexad, from one source over 16
// links (a new key per link) and from 16 sources with a link each, each
// link keeping thousands of checks under way, at a stand-in Lindle that
// reads everything at once and at one that answers 850 checks a second. An
// honest node from another source has every check answered, none with an
// error, and the serving node's resident size stays bounded: the flood's
// checks count for their sources until answered, and Lindle is given them
// by turns of source.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "integration/process_memory.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "integration/uid_process.hpp"
#include "integration/url_checks.hpp"
#include "lindle_client_ipc.pb.h"
#include "url_check/url_check_client.hpp"

namespace vx::test {
namespace {

// Twelve checks of an infected URL by a local client of the requesting
// node's adaptor at `adaptor`, made while the others in `all` go on: every
// one answered with its category, none with an error.
void expect_honest_checks_answered(const std::string& adaptor, std::vector<process_t*> all, process_t& requesting)
{
  process_t honest({flood_url_check_file(), "--socket", adaptor, "--repeat", "12", "http://infected.example/"});
  all.push_back(&honest);
  ASSERT_TRUE(process_t::wait_all(
      all, [&] { return process_t::count(honest.out() + honest.err(), "url-check: ") >= 12; },
      std::chrono::seconds(120)))
      << honest.out() << honest.err() << requesting.err();
  EXPECT_EQ(honest.wait_exit(), 0);
  std::string expected;
  for (int n = 0; n < 12; ++n) expected += "url-check: http://infected.example/: categories 1\n";
  EXPECT_EQ(honest.out() + honest.err(), expected) << requesting.err();
}

struct flood_case_t {
  std::vector<std::string> lindle_args;
  std::size_t sources;
  std::size_t links;
  // Answers the flood gets before the honest node checks, and after.
  std::size_t before;
};

// The stand-in answering at 850 checks a second (100 for a sanitized node:
// on a loaded machine it reads the flood little faster than 850 a second)
// and holding at most 4,096 unanswered, or reading and answering everything
// as it comes.
const std::vector<std::string> slow_lindle = {"--rate", resident_sizes_checked ? "850" : "100", "--max-backlog",
                                              "4096"};
const std::vector<std::string> fast_lindle = {};

void run_flood(const flood_case_t& c)
{
  url_nodes_t nodes(c.lindle_args, "LOG_LEVEL_INFO", "LOG_LEVEL_INFO");
  ASSERT_TRUE(nodes.up());
  const pid_t daemon = nodes.a.daemon_pid();
  ASSERT_GT(daemon, 0);
  const std::size_t idle = resident_bytes(daemon);

  flood_t flood(nodes.port);
  flood.start(c.sources, c.links);
  std::vector<process_t*> all = nodes.all();
  ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.counts.opened + flood.counts.refused == c.sources * c.links; }))
      << nodes.a.err();
  EXPECT_EQ(flood.counts.opened, c.sources * c.links) << nodes.a.err();
  flood.flood();
  // A sanitized node answers far fewer a second.
  const std::size_t before = resident_sizes_checked ? c.before : std::min<std::size_t>(c.before, 1000);
  ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.counts.answered >= before; }))
      << flood.counts.answered << " answered\n" << nodes.lindle.out();
  // The flood comes to hold all its sources may: the node reads it faster
  // than Lindle answers, however loaded the machine.
  ASSERT_TRUE(process_t::wait_all(
      all, [&] { return process_t::count(nodes.a.err(), " bytes of its source's checks are under way (") != 0; },
      std::chrono::minutes(5)))
      << flood.counts.answered << " answered, " << flood.counts.relinked << " links lost\n"
      << nodes.a.err().substr(0, 4000);

  // The honest node's checks, one after the other, while the flood goes on.
  ASSERT_NO_FATAL_FAILURE(expect_honest_checks_answered(nodes.adaptor(), all, nodes.b.process()));

  // The flood goes on as long again: the node's memory stays bounded.
  const std::size_t answered = flood.counts.answered;
  ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.counts.answered >= answered + before; }))
      << flood.counts.answered << " answered\n" << nodes.lindle.out();
  const std::size_t resident = resident_bytes(daemon);
  if (resident_sizes_checked)
    EXPECT_LE(resident, idle + (128u << 20)) << mib(idle) << " MiB idle, " << mib(resident) << " MiB flooded";
  else
    std::cout << mib(idle) << " MiB idle, " << mib(resident) << " MiB flooded\n";
  // The flood's own checks: all answered, none failed for the honest one.
  EXPECT_EQ(flood.counts.errors, 0u);

  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

TEST(url_flood, one_source_over_16_links_at_a_slow_lindle)
{
  run_flood({slow_lindle, 1, 16, 3000});
}

TEST(url_flood, sixteen_sources_one_link_each_at_a_slow_lindle)
{
  run_flood({slow_lindle, 16, 1, 3000});
}

TEST(url_flood, one_source_over_16_links_at_a_fast_lindle)
{
  run_flood({fast_lindle, 1, 16, 20000});
}

TEST(url_flood, sixteen_sources_one_link_each_at_a_fast_lindle)
{
  run_flood({fast_lindle, 16, 1, 20000});
}

// One local uid floods a requesting node with checks. Its uplink serves all
// of the node's checks as one source, in the order they come: the node keeps
// only a window of them there and writes the rest by turns of uid, so root's
// checks are answered, none with an error, while the flood waits behind its
// own. With every check written at once, root's would wait behind the whole
// flood at a Lindle answering 850 a second, past their deadline.
TEST(url_flood, a_local_uids_flood_leaves_roots_checks_answered)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the flood needs root to take a uid of its own";
  // No line per check at node b: the flood's are many.
  url_nodes_t nodes(slow_lindle, "LOG_LEVEL_INFO", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  const std::string adaptor = nodes.adaptor();
  // The socket lets the trusted group in, which the flood's uid keeps.
  ASSERT_EQ(::chmod(nodes.b.dir().c_str(), 0711), 0);

  // Two minutes of the stand-in's answers.
  const std::string frames = local_check_frames(100000, "http://flood.example/");
  uid_process_t flood(65534, [&](int control, int report) { run_local_checks(adaptor, frames, false, control, report); });
  std::vector<process_t*> all = nodes.all();
  // The flood is under way: far more written than the uplink answers in
  // the time root's checks take.
  ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.failed() || lindle_received(nodes.lindle.out()) >= 2000; }))
      << nodes.lindle.out() << nodes.b.err();
  ASSERT_FALSE(flood.failed());

  ASSERT_NO_FATAL_FAILURE(expect_honest_checks_answered(adaptor, all, nodes.b.process()));

  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

// A Lindle that answers each check 1.5 s after reading it, working on any
// number at once: the node gives it as many as it works on without them
// queueing there, not the 1,024 that would hold it to 1,024 answers a
// round trip.
const std::vector<std::string> latent_lindle = {"--latency-ms", "1500"};
// More than a window that did not follow Lindle's answers ever gave it.
constexpr std::size_t fixed_window_checks = 1024;

// The serving node's window at a Lindle slow per check: it grows past
// those 1,024 checks, and an honest node's checks are answered meanwhile.
TEST(url_flood, a_lindle_slow_per_check_is_given_more_checks_than_a_fixed_window)
{
  url_nodes_t nodes(latent_lindle, "LOG_LEVEL_INFO", "LOG_LEVEL_INFO");
  ASSERT_TRUE(nodes.up());

  // Four links of one source keep far more checks under way than Lindle is given.
  flood_t flood(nodes.port);
  flood.start(1, 4);
  std::vector<process_t*> all = nodes.all();
  ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.counts.opened + flood.counts.refused == 4; })) << nodes.a.err();
  ASSERT_EQ(flood.counts.opened, 4u) << nodes.a.err();
  flood.flood();
  std::size_t most = 0;
  ASSERT_TRUE(process_t::wait_all(
      all,
      [&] {
        most = std::max(most, lindle_holding(nodes.lindle.out()));
        return most > fixed_window_checks;
      },
      std::chrono::minutes(3)))
      << "Lindle held " << most << " checks at most\n"
      << nodes.lindle.out().substr(nodes.lindle.out().size() > 2000 ? nodes.lindle.out().size() - 2000 : 0);

  ASSERT_NO_FATAL_FAILURE(expect_honest_checks_answered(nodes.adaptor(), all, nodes.b.process()));
  EXPECT_EQ(flood.counts.errors, 0u);
  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

// The requesting node's window at its uplink, whose Lindle is slow per
// check: its own checks, of one uid, go past those 1,024 too. The uid keeps
// more checks under way than are answered in the time a check may wait:
// while the windows grow, those that wait too long behind the uid's own fail,
// which costs only that uid; the others are answered with their category.
TEST(url_flood, a_requesting_nodes_own_checks_at_a_lindle_slow_per_check_are_not_held_to_a_fixed_window)
{
  // No line per check at node b: they are many.
  url_nodes_t nodes(latent_lindle, "LOG_LEVEL_INFO", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  const std::string adaptor = nodes.adaptor();

  std::vector<process_t*> all = nodes.all();
  std::size_t most = 0;
  {
    local_check_flood_t flood(adaptor, 4, 1024);
    ASSERT_TRUE(process_t::wait_all(
        all,
        [&] {
          most = std::max(most, lindle_holding(nodes.lindle.out()));
          return most > fixed_window_checks;
        },
        std::chrono::minutes(3)))
        << "Lindle held " << most << " checks at most, " << flood.answered << " answered\n"
        << nodes.b.err().substr(0, 4000);
    const std::size_t answered = flood.answered;
    ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.answered >= answered + 1000; }));
    EXPECT_EQ(flood.wrong, 0u);
    std::cout << flood.answered << " answered, " << flood.failed << " of them past their deadline\n";
  }
  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

// On a requesting node, one uid streams checks of 1,000-byte URLs on two
// connections without end while root checks three URLs of 250 KiB: each of
// root's is written in root's turn, beside the stream's share of the window
// at the uplink, and answered; none waits for the stream to stop, nor runs
// into its deadline (EC_NO_LINDLE after 90 s).
TEST(url_flood, a_long_check_is_answered_while_another_uid_streams_short_ones)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the stream needs root to take a uid of its own";
  url_nodes_t nodes({}, "LOG_LEVEL_NOTICE", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  const std::string adaptor = nodes.adaptor();
  ASSERT_EQ(::chmod(nodes.b.dir().c_str(), 0711), 0);

  std::string url = "http://stream.example/";
  url.resize(1000, 's');
  const std::string frames = local_check_frames(10000, url);
  std::vector<std::unique_ptr<uid_process_t>> streams;
  for (int n = 0; n < 2; ++n)
    streams.push_back(std::make_unique<uid_process_t>(
        65534, [&](int control, int report) { run_local_checks(adaptor, frames, true, control, report); }));
  std::vector<process_t*> all = nodes.all();
  // The stream fills its share of the window: far more under way than it
  // has answered. A minute alone with ASan; more on a loaded machine.
  ASSERT_TRUE(process_t::wait_all(
      all, [&] { return lindle_received(nodes.lindle.out()) >= 20000; }, std::chrono::minutes(5)))
      << nodes.lindle.out();
  for (const auto& stream : streams) ASSERT_FALSE(stream->failed());

  boost::asio::io_context io;
  testbed::url_check_client_t root(io, adaptor);
  const std::string long_url = "http://long.example/" + std::string(250 * 1024, 'l');
  const auto made = std::chrono::steady_clock::now();
  std::vector<lq::UrlResult> results;
  std::vector<double> took;
  for (int n = 0; n < 3; ++n)
    root.check({long_url, {}, {}}, [&](const lq::UrlResult& result) {
      results.push_back(result);
      took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());
    });
  // Past the uplink's deadline for a check: one that waits for the stream
  // to stop fails at it.
  ASSERT_TRUE(process_t::wait_all(
      all,
      [&] {
        io.poll();
        return results.size() == 3 || !root.open();
      },
      std::chrono::minutes(2)))
      << results.size() << " of root's checks answered";
  ASSERT_EQ(results.size(), 3u) << root.ended();
  for (std::size_t n = 0; n < results.size(); ++n) {
    EXPECT_EQ(results[n].error(), 0) << testbed::describe(results[n]);
    std::cout << "root's check " << n + 1 << " answered in " << took[n] << " s\n";
  }
  // The stream went on meanwhile.
  const std::size_t received = lindle_received(nodes.lindle.out());
  ASSERT_TRUE(process_t::wait_all(all, [&] { return lindle_received(nodes.lindle.out()) > received + 1000; }));
  for (const auto& stream : streams) EXPECT_FALSE(stream->failed());

  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

}  // namespace
}  // namespace vx::test
