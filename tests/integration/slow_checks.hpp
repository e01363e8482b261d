#pragma once

// Checks that Lindle takes long over, at the real zelta-vexad: the stand-in
// Lindle's latencies, links from sources of their own that send them, local
// clients' timed checks, and the waits on what the stand-in holds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "integration/url_checks.hpp"
#include "lindle/lindle.hpp"
#include "url_check/url_check_client.hpp"

namespace vx::test {
// Inside the folder's one test binary these helpers stay private to each file
// that includes them.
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

  // Links from `source` and sends `count` checks of `url` once the channel
  // is open, then `then_count` of `then_url`; `opened_or_failed` runs then.
  void start(const boost::asio::ip::address& source, const tcp::endpoint& endpoint, std::size_t count,
             const std::string& url, std::size_t then_count, const std::string& then_url,
             std::function<void()> opened_or_failed)
  {
    open(source, endpoint,
         [this, count, url, then_count, then_url, opened_or_failed](std::unique_ptr<io::message_stream_t> stream) {
      if (!stream) {
        failed = true;
        return opened_or_failed();
      }
      stream_ = std::move(stream);
      for (std::size_t n = 0; n < count + then_count; ++n) {
        channel::url::ClientMessage message;
        message.mutable_check_url()->set_serial(static_cast<std::uint32_t>(n + 1));
        message.mutable_check_url()->set_url(n < count ? url : then_url);
        messages_.push_back(message.SerializeAsString());
      }
      std::list<boost::asio::const_buffer> buffers;
      for (const std::string& message : messages_) buffers.push_back(boost::asio::buffer(message));
      stream_->send(std::move(buffers), wrap([this](std::exception_ptr error) { sent = !error; }));
      receive();
      opened = true;
      opened_or_failed();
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
  explicit checks_links_t(const tcp::endpoint& endpoint) : endpoint_(endpoint), keys_(keys_of_one_modulus(max_links))
  {
  }
  ~checks_links_t()
  {
    thread_.stop([this] { links_.clear(); });
  }

  // One more link, which sends `count` checks of `url`, then `then_count`
  // of `then_url`, once the links started before it have opened.
  void start(std::size_t count, const std::string& url = slow_url(), std::size_t then_count = 0,
             const std::string& then_url = {})
  {
    const std::size_t n = started_++;
    thread_.post([this, n, count, url, then_count, then_url] {
      to_open_.push_back([this, n, count, url, then_count, then_url] {
        checks_link_t& link =
            links_.emplace_back(thread_.io(), node_id_t{static_cast<std::uint32_t>(0xF2000000 + n)}, keys_.at(n));
        link.start(boost::asio::ip::make_address("127.0.1." + std::to_string(2 + n)), endpoint_, count, url,
                   then_count, then_url, [this] { open_next(); });
      });
      if (!opening_) open_next();
    });
  }

  // The links whose channel has opened.
  std::size_t opened() { return sum([](const checks_link_t& link) { return link.opened ? 1 : 0; }); }
  // Whether a link failed to open.
  bool failed() { return sum([](const checks_link_t& link) { return link.failed ? 1 : 0; }) != 0; }
  // Which step failed and why, for each link that failed, and which link
  // is still opening with how many behind it.
  std::string failures()
  {
    return on_thread([this] {
      std::string all;
      for (const checks_link_t& link : links_)
        if (link.failed) all += link.last_failure() + "\n";
      if (opening_)
        all += "link " + std::to_string(links_.size()) + " still opening, " + std::to_string(to_open_.size()) +
               " more to open after it\n";
      return all;
    });
  }
  // The links that have written all their checks.
  std::size_t sent() { return sum([](const checks_link_t& link) { return link.sent ? 1 : 0; }); }
  // The answers the links have had.
  std::size_t answered() { return sum([](const checks_link_t& link) { return std::size_t{link.answered}; }); }

  // Links from sources of their own, and so keys of their own.
  static constexpr std::size_t max_links = 32;

private:
  // One link opens at a time: each key exchange costs this one thread tens
  // of milliseconds, and a burst of them on a loaded machine kept the links
  // already open from answering the node's keep-alive for seconds, which
  // ended them.
  void open_next()
  {
    opening_ = !to_open_.empty();
    if (!opening_) return;
    const std::function<void()> next = std::move(to_open_.front());
    to_open_.pop_front();
    next();
  }

  // `of(link)` summed over the links.
  template <class Of>
  std::size_t sum(Of of)
  {
    return on_thread([&] {
      std::size_t total = 0;
      for (const checks_link_t& link : links_) total += of(link);
      return total;
    });
  }
  // What `read()` gives, read where the links live.
  template <class Read>
  std::invoke_result_t<Read> on_thread(Read read)
  {
    std::promise<decltype(read())> done;
    thread_.post([&] { done.set_value(read()); });
    return done.get_future().get();
  }

  tcp::endpoint endpoint_;
  std::vector<peer_key_t> keys_;
  peer_thread_t thread_;
  std::list<checks_link_t> links_;
  std::size_t started_ = 0;
  // On the thread: the links started and not yet opening, and whether one is.
  std::deque<std::function<void()>> to_open_;
  bool opening_ = false;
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

}  // namespace
}  // namespace vx::test
