// Hostile sources against the serving node's pool of peers' URL checks, at
// the real zelta-vexad, with checks the stand-in Lindle takes long over
// (slow_checks.hpp): sources that come one after another, each taking what
// the pool lets it have while fewer hold checks, and every way their checks
// end (their links dropped while the checks wait or are in Lindle's hands,
// Lindle's deadline failing all it holds) giving back what they took; and
// one source's slow checks in the whole of Lindle's window beside another
// source's checks.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "integration/process_memory.hpp"
#include "integration/slow_checks.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "integration/url_checks.hpp"
#include "url_check/url_check_client.hpp"

namespace vx::test {
namespace {

// One check of the requesting node's local client at a time, timed.
class probe_t {
public:
  explicit probe_t(const std::string& adaptor) : client_(io_, adaptor) {}

  // Makes one check and waits for its answer up to `patience`; whether it
  // came. A check still under way is waited for first.
  bool check(const std::vector<process_t*>& all, std::chrono::milliseconds patience)
  {
    if (!waiting_) {
      waiting_ = true;
      started_ = std::chrono::steady_clock::now();
      client_.check({"http://infected.example/", {}, {}}, [this](const lq::UrlResult& answer) {
        took_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        right_ = answer.error() == 0 && answer.categories_size() == 1 && answer.categories(0) == 1;
        if (!right_) wrong_ = testbed::describe(answer);
        waiting_ = false;
      });
    }
    process_t::wait_all(
        all,
        [&] {
          io_.poll();
          return !waiting_ || !client_.open();
        },
        patience);
    return !waiting_;
  }

  double took() const { return took_; }
  bool right() const { return right_; }
  const std::string& wrong() const { return wrong_; }

private:
  boost::asio::io_context io_;
  testbed::url_check_client_t client_;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point started_;
  double took_ = 0;
  bool right_ = false;
  std::string wrong_;
};

// Until the stand-in has written `lines` more count lines (one a second).
void wait_count_lines(process_t& lindle, const std::vector<process_t*>& all, std::size_t lines)
{
  const std::size_t from = process_t::count(lindle.out(), " answers\n");
  ASSERT_TRUE(process_t::wait_all(all, [&] { return process_t::count(lindle.out(), " answers\n") >= from + lines; }));
}

// Sources come one after another, each with more slow checks of a short
// URL than the pool lets it have, and each takes what it may while fewer
// hold checks: the first ones past their guaranteed part, the later ones
// their guaranteed part as it was when they came, larger than it is once
// more have come. An
// honest node's check from a source with nothing under way is tried after
// each: once the parts taken fill the pool, it waits until a slow check is
// answered. The figures: how many sources it took, and how long the honest
// check waited. The verdict: every honest check is answered, right.
TEST(url_share_attack, sources_that_come_one_by_one_hold_the_pool_until_their_checks_are_answered)
{
  url_nodes_t nodes(slow_checks_lindle, "LOG_LEVEL_NOTICE", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  std::vector<process_t*> all = nodes.all();
  const pid_t daemon = nodes.a.daemon_pid();
  const std::size_t idle = resident_bytes(daemon);

  probe_t probe(nodes.adaptor());
  // The link to the serving node is up.
  ASSERT_TRUE(probe.check(all, std::chrono::seconds(60)));
  ASSERT_TRUE(probe.right()) << probe.wrong();

  checks_links_t links(tcp::endpoint(boost::asio::ip::address_v4::loopback(), nodes.port));
  std::size_t sources = 0;
  bool blocked = false;
  while (!blocked && sources < 30) {
    // Checks of a URL shorter than the honest one: what they leave is less
    // than one of those takes. The first sources take far more than the
    // later ones.
    links.start(sources < 3 ? 50000 : 6000, slow_prefix);
    ++sources;
    ASSERT_TRUE(process_t::wait_all(all, [&] { return links.opened() == sources || links.failed(); }))
        << links.failures();
    ASSERT_FALSE(links.failed()) << links.failures() << log_tail(nodes.a.err());
    // What the source is let have is taken as its checks are read.
    ASSERT_NO_FATAL_FAILURE(wait_count_lines(nodes.lindle, all, sources <= 3 ? 3 : 1));
    blocked = !probe.check(all, std::chrono::seconds(3));
    if (!blocked) {
      ASSERT_TRUE(probe.right()) << probe.wrong();
    }
  }
  std::cout << (blocked ? "the honest check waited from source " : "the honest check never waited, up to source ")
            << sources << ", " << links.answered() << " slow checks answered by then\n";
  const std::size_t answered_before = links.answered();
  ASSERT_TRUE(probe.check(all, slow_latency + std::chrono::seconds(30))) << nodes.a.err();
  EXPECT_TRUE(probe.right()) << probe.wrong();
  std::cout << "it waited " << probe.took() << " s; the sources had " << answered_before << " answers before, "
            << links.answered() << " after; Lindle holds " << lindle_holding(nodes.lindle.out()) << '\n';
  for (int n = 0; n < 6; ++n) {
    ASSERT_TRUE(probe.check(all, slow_latency + std::chrono::seconds(30)));
    EXPECT_TRUE(probe.right()) << probe.wrong();
    std::cout << "the next one " << probe.took() << " s\n";
  }
  std::cout << mib(idle) << " MiB idle, " << mib(resident_bytes(daemon)) << " MiB with the pool full\n";

  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

// A URL the stand-in never answers: Lindle's deadline fails every check it
// holds, and its connection, once it has held it too long.
const std::string silent_url = "http://silent.example/";

// Every way the checks of many sources end gives back what they took: their
// links dropped while their checks wait for the pool, for Lindle's window
// or for Lindle's answers, and Lindle's deadline failing all it holds. The
// same first source, alone again, then holds all the node counts for all
// sources, and the node stays up.
TEST(url_share_attack, every_way_the_checks_of_many_sources_end_gives_back_what_they_took)
{
  std::vector<std::string> lindle_args = slow_checks_lindle;
  lindle_args.insert(lindle_args.end(), {"--silent-url", silent_url});
  url_nodes_t nodes(lindle_args, "LOG_LEVEL_INFO", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  std::vector<process_t*> all = nodes.all();
  ASSERT_NO_FATAL_FAILURE(grow_lindles_window(nodes, all));
  const pid_t daemon = nodes.a.daemon_pid();
  const std::size_t idle = resident_bytes(daemon);
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), nodes.port);

  constexpr std::size_t sources = 16;
  std::size_t alone = 0;
  {
    checks_links_t links(endpoint);
    links.start(64);
    alone = wait_until_lindle_holding_settles(nodes.lindle, all, 0);
    ASSERT_GT(alone, 0u);
    // Given at once: its source holds nothing.
    links.start(1, silent_url);
    const std::size_t with_silent = wait_until_lindle_holding_settles(nodes.lindle, all, alone);
    ASSERT_EQ(with_silent, alone + 1);
    for (std::size_t n = 2; n < sources; ++n) links.start(64);
    ASSERT_TRUE(process_t::wait_all(all, [&] { return links.opened() == sources || links.failed(); }))
        << links.failures();
    ASSERT_FALSE(links.failed()) << links.failures() << log_tail(nodes.a.err());
    // Their checks are read, as far as the pool lets them, and given as far
    // as Lindle's window does; the links go, well before the deadline.
    ASSERT_NO_FATAL_FAILURE(wait_count_lines(nodes.lindle, all, 2));
    std::cout << "Lindle holds " << alone << " slow checks of one source alone, "
              << lindle_holding(nodes.lindle.out()) << " of " << sources << " sources\n";
  }
  ASSERT_TRUE(process_t::wait_all(
      all, [&] { return nodes.a.err().find("Lindle: no answer within") != std::string::npos; },
      std::chrono::minutes(3)))
      << nodes.a.err();
  const std::size_t failed_at = nodes.a.err().find("Lindle: no answer within");

  // The same first source, alone now, has more checks than the pool lets it
  // have: the node tells what it holds and what all sources hold.
  checks_links_t again(endpoint);
  again.start(64);
  const std::string under_way = " bytes of its source's checks are under way (";
  ASSERT_TRUE(process_t::wait_all(all, [&] { return nodes.a.err().find(under_way, failed_at) != std::string::npos; }))
      << nodes.a.err().substr(failed_at);
  const std::size_t told = nodes.a.err().find(under_way, failed_at);
  const std::size_t line = nodes.a.err().rfind('\n', told) + 1;
  const std::string own = nodes.a.err().substr(line, told - line);
  const std::size_t its_source = std::strtoul(own.c_str() + own.rfind(' ') + 1, nullptr, 10);
  const std::size_t all_sources = std::strtoul(nodes.a.err().c_str() + told + under_way.size(), nullptr, 10);
  std::cout << nodes.a.err().substr(line, nodes.a.err().find('\n', told) - line) << '\n';
  EXPECT_GT(its_source, 0u);
  EXPECT_EQ(all_sources, its_source) << "what the sources took was not all given back";
  std::cout << mib(idle) << " MiB idle, " << mib(resident_bytes(daemon)) << " MiB after\n";
  EXPECT_FALSE(again.failed());

  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

// Honest checks Lindle takes a while over, so that the stand-in's count
// lines, a second apart, show how many of them it holds at once.
const std::string honest_url = "http://honest.example/";
constexpr std::chrono::seconds honest_latency{3};

// `count` checks of `url` by a local client of the requesting node's adaptor
// at `adaptor`, all at once: whether all were answered, and the most the
// stand-in held at once meanwhile, at its count lines.
std::size_t most_held_while_checking(const std::string& adaptor, process_t& lindle, const std::vector<process_t*>& all,
                                     std::size_t count, const std::string& url)
{
  boost::asio::io_context io;
  testbed::url_check_client_t client(io, adaptor);
  std::size_t answered = 0;
  for (std::size_t n = 0; n < count; ++n)
    client.check({url, {}, {}}, [&](const lq::UrlResult&) { ++answered; });
  std::size_t most = 0;
  EXPECT_TRUE(process_t::wait_all(
      all,
      [&] {
        io.poll();
        most = std::max(most, lindle_holding(lindle.out()));
        return answered == count || !client.open();
      },
      slow_latency + std::chrono::seconds(20)));
  EXPECT_EQ(answered, count);
  return most;
}

// One source's slow checks, given while it was alone, fill Lindle's window
// as it is before much work made it grow (its checks). Until they are
// answered (as late as Lindle's deadline), another source still has its
// guaranteed part of the window, two checks at least, given past it: the
// requesting node, one source for all its local clients, has more than one
// check under way at a time, not one after another at Lindle's latency
// each.
TEST(url_share_attack, one_sources_slow_checks_in_the_whole_window_leave_another_source_more_than_one_check)
{
  std::vector<std::string> lindle_args = slow_checks_lindle;
  lindle_args.insert(lindle_args.end(),
                     {"--url-latency", honest_url + "=" + std::to_string(honest_latency.count() * 1000)});
  url_nodes_t nodes(lindle_args, "LOG_LEVEL_NOTICE", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  std::vector<process_t*> all = nodes.all();
  // Both windows measure their least round trip, and the link to the
  // serving node is up.
  ASSERT_EQ(make_timed_checks(nodes.adaptor(), all, 12, 3).took.size(), 12u);

  checks_links_t links(tcp::endpoint(boost::asio::ip::address_v4::loopback(), nodes.port));
  links.start(64);
  const std::size_t slow_held = wait_until_lindle_holding_settles(nodes.lindle, all, 0);
  const auto start = std::chrono::steady_clock::now();
  const std::size_t most = most_held_while_checking(nodes.adaptor(), nodes.lindle, all, 8, honest_url);
  std::cout << "Lindle holds " << slow_held << " slow checks of one source; with the requesting node's 8 at once, at most "
            << most << "; they took " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            << " s\n";
  EXPECT_EQ(links.answered(), 0u) << "a slow check was answered before the honest ones";
  EXPECT_GE(most, slow_held + 2) << "the requesting node's checks were given one at a time";

  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

// One source alone holds all of Lindle's grown window's checks, with slow
// checks that hold most of its bytes (long ones) and the rest of its places
// (short ones); two more sources each have a long slow check, which waits
// for room above the bytes' reserve, and so one of them keeps its turn. The
// requesting node, one source with nothing in Lindle's hands, still has a
// check at a time given past the window's checks: its checks are answered
// while Lindle holds every slow one, not after them.
TEST(url_share_attack, a_kept_turn_beside_a_source_holding_every_place_leaves_another_source_its_guaranteed_part)
{
  url_nodes_t nodes(slow_checks_lindle, "LOG_LEVEL_INFO", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  const std::string adaptor = nodes.adaptor();
  std::vector<process_t*> all = nodes.all();
  ASSERT_NO_FATAL_FAILURE(grow_lindles_window(nodes, all));
  // The link to the serving node is up.
  ASSERT_EQ(make_timed_checks(adaptor, all, 3, 3).took.size(), 3u);

  // More than the bytes' room above their reserve: 44 long checks.
  constexpr std::size_t long_ones = 44;
  static_assert(long_ones * 250000 > lindle::lindle_window_bytes -
                                         lindle::window_shares(lindle::lindle_window_ceiling,
                                                               lindle::lindle_window_bytes).bytes.reserve);
  checks_links_t links(tcp::endpoint(boost::asio::ip::address_v4::loopback(), nodes.port));
  // Alone, the short ones after the long ones take the rest of the window's
  // places.
  links.start(long_ones, slow_url(), 10000, slow_prefix);
  const std::size_t holder_held = wait_until_lindle_holding_settles(nodes.lindle, all, 0);
  links.start(2);
  links.start(2);
  ASSERT_TRUE(process_t::wait_all(all, [&] { return links.opened() == 3 || links.failed(); }))
      << links.failures();
  ASSERT_FALSE(links.failed()) << links.failures() << log_tail(nodes.a.err());
  ASSERT_NO_FATAL_FAILURE(wait_count_lines(nodes.lindle, all, 3));
  const std::size_t slow_held = lindle_holding(nodes.lindle.out());
  const auto line = nodes.a.err().rfind("Lindle: holds ");
  std::cout << "Lindle holds " << holder_held << " slow checks of one source (" << long_ones << " long), "
            << slow_held << " with two more sources'; "
            << (line == std::string::npos ? std::string("(no count line)")
                                          : nodes.a.err().substr(line, nodes.a.err().find('\n', line) - line))
            << '\n';

  expect_answered_beside_slow_checks_then_clean_stop(
      nodes, adaptor, all, slow_held, nodes.a, [] {}, [&] { EXPECT_FALSE(links.failed()); });
}

// Many sources, each with two slow checks of a short URL (its guaranteed
// part), beside Lindle's window as it starts, and one more source with more
// than its part, which waits: each source's two are given past the window's
// checks, so Lindle holds no more than the window and two of each source,
// and the requesting node's checks, a few at a time, are answered while
// Lindle holds every slow one.
TEST(url_share_attack, many_sources_each_holding_their_guaranteed_part_leave_honest_checks_answered)
{
  url_nodes_t nodes(slow_checks_lindle, "LOG_LEVEL_INFO", "LOG_LEVEL_NOTICE");
  ASSERT_TRUE(nodes.up());
  const std::string adaptor = nodes.adaptor();
  std::vector<process_t*> all = nodes.all();
  // Both windows measure their least round trip, and the link is up.
  ASSERT_EQ(make_timed_checks(adaptor, all, 12, 3).took.size(), 12u);

  constexpr std::size_t hostile = checks_links_t::max_links - 1;
  checks_links_t links(tcp::endpoint(boost::asio::ip::address_v4::loopback(), nodes.port));
  for (std::size_t n = 0; n < hostile; ++n) links.start(2, slow_prefix);
  ASSERT_TRUE(process_t::wait_all(all, [&] { return links.opened() == hostile || links.failed(); }))
      << links.failures();
  ASSERT_FALSE(links.failed()) << links.failures() << log_tail(nodes.a.err());
  const std::size_t held = wait_until_lindle_holding_settles(nodes.lindle, all, 0);
  // One source past its part: its checks wait, and the count lines tell
  // the window.
  links.start(20, slow_prefix);
  ASSERT_NO_FATAL_FAILURE(wait_count_lines(nodes.lindle, all, 3));
  const std::size_t slow_held = lindle_holding(nodes.lindle.out());
  std::cout << "Lindle holds " << held << " slow checks of " << hostile << " sources with two each, " << slow_held
            << " with one more source of 20\n";
  EXPECT_EQ(held, 2 * hostile) << "a source's guaranteed part was held back";
  EXPECT_LE(slow_held, lindle::lindle_window_initial + 2 * (hostile + 1));

  const timed_checks_t honest = make_timed_checks(adaptor, all, 12, 3);
  ASSERT_NO_FATAL_FAILURE(expect_answered_beside_slow_checks(honest, 12, nodes.lindle, slow_held, all))
      << log_tail(nodes.a.err());
  EXPECT_FALSE(links.failed());

  expect_clean_stop(nodes.a);
  expect_clean_stop(nodes.b);
}

}  // namespace
}  // namespace vx::test
