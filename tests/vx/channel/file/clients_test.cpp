#include "vx/channel/file/clients.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "support/run_ready.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/file/requester.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vx::channel::file;
using vx::test::digest;
using vx::test::requester_t;
using strings_t = std::vector<std::string>;

// The uid of the local clients a test does not tell apart.
constexpr std::uint32_t local_uid_number = 1000;
const vx::share::party_t local_uid = vx::share::party_t::uid(local_uid_number);

// Whom a requester is added as: a peer's FILE channel on a link, or a local
// client of a uid.
struct by_t {
  std::optional<std::uint64_t> link;
  std::uint64_t uid = 0;
};
by_t on_link(std::uint64_t link) { return {link}; }
by_t of_uid(std::uint64_t number) { return {std::nullopt, number}; }

void add_as(clients_t& clients, requester_t& requester, const std::string& name, const by_t& by)
{
  if (by.link) {
    clients.add(std::move(requester.server_end), name, vx::share::party_t::link(*by.link));
  } else {
    clients.add_local(std::move(requester.server_end), name, vx::share::party_t::uid(static_cast<std::uint32_t>(by.uid)));
  }
}

std::string name_of(const std::string& sha1) { return sha1.substr(0, sha1.find('.')); }

// Scans that do nothing but what the test tells them; every call is written
// down as "assist <name> <size>" or "cancel <name>".
struct scans_t : clients_t::assist_delegate_t {
  struct scan_t {
    std::string sha1;
    chunk_provider_t* provider;
    clients_t::completion_t completion;
    strings_t chunks;
  };
  using list_t = std::list<scan_t>;

  explicit scans_t(boost::asio::io_context& io) : io(io) {}

  boost::any assist(const std::string& sha1, std::uint64_t size, chunk_provider_t& provider,
                    clients_t::completion_t completion) override
  {
    if (refuse) throw std::runtime_error("cannot start a scan");
    calls.push_back("assist " + name_of(sha1) + " " + std::to_string(size));
    scans.push_back({sha1, &provider, std::move(completion), {}});
    const auto scan = std::prev(scans.end());
    // Asked at once, from inside assist, as the file scanner does.
    if (first_chunk) ask(scan, 0, std::min<std::uint64_t>(size, 32768));
    return scan;
  }

  void cancel(boost::any& handle) override
  {
    calls.push_back("cancel " + name_of(boost::any_cast<list_t::iterator>(handle)->sha1));
  }

  void ask(list_t::iterator scan, std::uint64_t offset, std::uint64_t size)
  {
    scan->provider->get_chunk(offset, size, [scan](std::exception_ptr error, std::string data) {
      scan->chunks.push_back(error ? "error" : data);
    });
  }

  // The latest scan of that file.
  list_t::iterator find(const std::string& name)
  {
    for (auto scan = scans.rbegin(); scan != scans.rend(); ++scan) {
      if (name_of(scan->sha1) == name) return std::prev(scan.base());
    }
    throw std::logic_error("no scan of " + name);
  }

  // Later, from the loop, as a scan completes.
  void complete(const std::string& name, verdict_t verdict)
  {
    auto completion = find(name)->completion;
    boost::asio::post(io, [completion, verdict] { completion(verdict); });
  }

  boost::asio::io_context& io;
  list_t scans;
  strings_t calls;
  bool first_chunk = true;
  bool refuse = false;
};

class Clients : public ::testing::Test {
protected:
  Clients() : scans_(io_), clients_(io_, scans_)
  {
    clients_.client_gone.connect([this] { ++gone_; });
  }

  // A connection of `uid`, local_uid unless given.
  requester_t& connect(const std::string& name = "FILE channel local client 0",
                       std::optional<vx::share::party_t> uid = std::nullopt)
  {
    auto& requester = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
    requester.serve = false;
    clients_.add_local(std::move(requester.server_end), name, uid.value_or(local_uid));
    return requester;
  }

  bool run_until(const std::function<bool()>& done)
  {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(10ms);
    }
    return done();
  }

  // Everything the last step set going, over the socket pairs of this one
  // loop, has run: nothing is left ready.
  void settle() { vx::test::run_ready(io_); }

  vx::test::log_lines_t log_;
  boost::asio::io_context io_;
  scans_t scans_;
  clients_t clients_;
  std::list<std::unique_ptr<requester_t>> requesters_;
  int gone_ = 0;
};

TEST_F(Clients, a_client_starts_with_a_log_line)
{
  connect("FILE channel client 0000ABCD 127.0.0.1:1234");
  EXPECT_EQ(log_.containing("started"), strings_t{"Info: FILE channel client 0000ABCD 127.0.0.1:1234: started"});
  EXPECT_EQ(clients_.size(), 1u);
}

TEST_F(Clients, a_file_offered_twice_is_scanned_once_and_answered_once)
{
  auto& r = connect();
  r.assist({{digest("a"), 5}, {digest("a"), 5}});
  r.assist({{digest("a"), 5}});
  ASSERT_TRUE(run_until([&] { return log_.containing(": assist for").size() == 2; }));
  settle();
  EXPECT_EQ(scans_.calls, strings_t{"assist a 5"});
  EXPECT_EQ(r.get_files(), strings_t{"GET_FILE a 0 5"});
  // One line per request, at Info once an interval for the uid.
  EXPECT_EQ(log_.containing(": assist for"),
            (strings_t{"Info: FILE channel local client 0: assist for 2 files requested",
                       "Debug: FILE channel local client 0: assist for file " + to_hex(digest("a")) + " requested"}));
  scans_.complete("a", Answer_Clean());
  ASSERT_TRUE(run_until([&] { return !r.answers().empty(); }));
  settle();
  EXPECT_EQ(r.answers(), strings_t{"ANSWER a clean"});
}

TEST_F(Clients, two_clients_offering_one_file_get_a_scan_each)
{
  auto& first = connect("FILE channel local client 0");
  auto& second = connect("FILE channel local client 1");
  first.assist({{digest("a"), 3}});
  second.assist({{digest("a"), 3}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 2; }));
  ASSERT_TRUE(run_until([&] { return first.get_files().size() == 1 && second.get_files().size() == 1; }));
  for (auto& scan : scans_.scans) boost::asio::post(io_, [&scan] { scan.completion(Answer_Unknown()); });
  ASSERT_TRUE(run_until([&] { return first.answers().size() == 1 && second.answers().size() == 1; }));
  EXPECT_EQ(first.answers(), strings_t{"ANSWER a unknown"});
}

TEST_F(Clients, only_a_chunk_of_exactly_the_requested_range_answers_the_request)
{
  auto& r = connect();
  r.assist({{digest("a"), 10}});
  ASSERT_TRUE(run_until([&] { return r.get_files().size() == 1; }));
  r.send_buffer(digest("a"), 0, "short");
  r.send_buffer(digest("a"), 1, std::string(10, 'x'));
  r.send_buffer(digest("a"), 0, std::string(11, 'x'));
  r.send_buffer(digest("b"), 0, std::string(10, 'x'));
  ASSERT_TRUE(run_until([&] { return log_.containing("ignoring chunk").size() == 4; }));
  EXPECT_EQ(log_.containing("ignoring chunk"),
            (strings_t{"Debug: FILE channel local client 0: ignoring chunk (0, 5) of file " + to_hex(digest("a")) +
                           ": chunk has not been requested",
                       "Debug: FILE channel local client 0: ignoring chunk (1, 10) of file " + to_hex(digest("a")) +
                           ": chunk has not been requested",
                       "Debug: FILE channel local client 0: ignoring chunk (0, 11) of file " + to_hex(digest("a")) +
                           ": chunk has not been requested",
                       "Debug: FILE channel local client 0: ignoring chunk of file " + to_hex(digest("b")) +
                           ": no interest found"}));
  EXPECT_TRUE(scans_.scans.front().chunks.empty());
  r.send_buffer(digest("a"), 0, "0123456789");
  ASSERT_TRUE(run_until([&] { return !scans_.scans.front().chunks.empty(); }));
  EXPECT_EQ(scans_.scans.front().chunks, strings_t{"0123456789"});
  // Answered once: the same chunk again answers nothing.
  r.send_buffer(digest("a"), 0, "0123456789");
  ASSERT_TRUE(run_until([&] { return log_.containing("ignoring chunk").size() == 5; }));
  EXPECT_EQ(scans_.scans.front().chunks.size(), 1u);
}

TEST_F(Clients, a_zero_length_file_is_asked_for_zero_bytes_and_an_empty_buffer_answers)
{
  auto& r = connect();
  r.assist({{digest("empty"), 0}});
  ASSERT_TRUE(run_until([&] { return r.get_files().size() == 1; }));
  EXPECT_EQ(r.get_files(), strings_t{"GET_FILE empty 0 0"});
  r.send_buffer(digest("empty"), 0, "");
  ASSERT_TRUE(run_until([&] { return !scans_.scans.front().chunks.empty(); }));
  EXPECT_EQ(scans_.scans.front().chunks, strings_t{""});
}

TEST_F(Clients, a_refused_file_ends_its_interest_without_an_answer)
{
  auto& r = connect();
  r.assist({{digest("a"), 4}, {digest("b"), 4}});
  ASSERT_TRUE(run_until([&] { return r.get_files().size() == 2; }));
  r.send_refusal(digest("a"));
  ASSERT_TRUE(run_until([&] { return scans_.calls.size() == 3; }));
  EXPECT_EQ(scans_.calls.back(), "cancel a");
  EXPECT_EQ(log_.containing("client failed to provide"),
            strings_t{"Info: FILE channel local client 0: client failed to provide file " + to_hex(digest("a")) +
                      "; removing interest"});
  // The scan's late verdict goes nowhere; the other file is still served.
  scans_.complete("a", Answer_Clean());
  scans_.complete("b", Answer_Clean());
  ASSERT_TRUE(run_until([&] { return !r.answers().empty(); }));
  settle();
  EXPECT_EQ(r.answers(), strings_t{"ANSWER b clean"});
  // A refusal of a file nobody is scanning only says so.
  r.send_refusal(digest("z"));
  ASSERT_TRUE(run_until([&] { return !log_.containing("ignoring chunk of file").empty(); }));
  EXPECT_TRUE(r.open());
}

TEST_F(Clients, a_file_with_neither_buffer_nor_error_ends_the_client_when_it_is_being_scanned)
{
  auto& r = connect();
  r.assist({{digest("a"), 4}});
  ASSERT_TRUE(run_until([&] { return r.get_files().size() == 1; }));
  Post chunkless;
  chunkless.mutable_file()->set_sha1(digest("z"));
  r.send(chunkless);
  ASSERT_TRUE(run_until([&] { return !log_.containing("no interest found").empty(); }));
  EXPECT_EQ(clients_.size(), 1u);

  chunkless.mutable_file()->set_sha1(digest("a"));
  r.send(chunkless);
  ASSERT_TRUE(run_until([&] { return !r.ended.empty(); }));
  EXPECT_EQ(log_.containing("Protocol violation"), strings_t{"Info: FILE channel local client 0: Protocol violation"});
  EXPECT_EQ(scans_.calls, (strings_t{"assist a 4", "cancel a"}));
  EXPECT_EQ(gone_, 1);
  EXPECT_EQ(clients_.size(), 0u);
}

TEST_F(Clients, cancel_ends_the_interest_and_no_answer_follows)
{
  auto& r = connect();
  r.assist({{digest("a"), 4}});
  ASSERT_TRUE(run_until([&] { return r.get_files().size() == 1; }));
  // The verdict is on its way when the cancel arrives.
  auto completion = scans_.find("a")->completion;
  r.cancel({digest("a")});
  r.cancel({digest("nobody")});
  ASSERT_TRUE(run_until([&] { return !log_.containing("no interest in file").empty(); }));
  completion(Answer_Clean());
  settle();
  EXPECT_TRUE(r.answers().empty());
  EXPECT_EQ(scans_.calls, (strings_t{"assist a 4", "cancel a"}));
  EXPECT_EQ(log_.containing("cancel for file"),
            (strings_t{"Info: FILE channel local client 0: cancel for file " + to_hex(digest("a")) +
                           " requested; removing interest",
                       "Debug: FILE channel local client 0: cancel for file " + to_hex(digest("nobody")) +
                           " requested; removing interest"}));
  EXPECT_EQ(log_.containing("no interest in file"),
            strings_t{"Debug: FILE channel local client 0: no interest in file " + to_hex(digest("nobody")) +
                      " found; nothing to remove"});
  // Offered again: a new scan.
  r.assist({{digest("a"), 4}});
  ASSERT_TRUE(run_until([&] { return scans_.calls.size() == 3; }));
  EXPECT_EQ(scans_.calls.back(), "assist a 4");
}

// A request names any number of files and costs one line.
TEST_F(Clients, a_cancel_of_several_files_removes_those_being_scanned_with_one_line)
{
  auto& r = connect();
  r.assist({{digest("a"), 1}, {digest("b"), 1}, {digest("c"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.calls.size() == 3; }));
  r.cancel({digest("c"), digest("nobody"), digest("a"), digest("a")});
  ASSERT_TRUE(run_until([&] { return !log_.containing("cancel for").empty(); }));
  EXPECT_EQ(scans_.calls, (strings_t{"assist a 1", "assist b 1", "assist c 1", "cancel c", "cancel a"}));
  EXPECT_EQ(log_.containing("cancel for"),
            strings_t{"Info: FILE channel local client 0: cancel for 4 files requested; removed 2 interests"});
  EXPECT_TRUE(log_.containing("no interest in file").empty());
  scans_.complete("b", Answer_Clean());
  ASSERT_TRUE(run_until([&] { return !r.answers().empty(); }));
  EXPECT_EQ(r.answers(), strings_t{"ANSWER b clean"});
}

// A scan that ends on a failure of its own completes with the unknown
// verdict: the requester hears of it and may offer the file again.
TEST_F(Clients, a_verdict_ends_the_interest_so_the_file_can_be_offered_again)
{
  auto& r = connect();
  r.assist({{digest("a"), 4}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 1; }));
  scans_.complete("a", Answer_Unknown());
  ASSERT_TRUE(run_until([&] { return r.answers().size() == 1; }));
  r.assist({{digest("a"), 4}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 2; }));
  Answer_Detect detect;
  detect.set_name("Test.Eicar");
  scans_.complete("a", detect);
  ASSERT_TRUE(run_until([&] { return r.answers().size() == 2; }));
  EXPECT_EQ(r.answers(), (strings_t{"ANSWER a unknown", "ANSWER a detect Test.Eicar"}));
  EXPECT_EQ(scans_.calls, (strings_t{"assist a 4", "assist a 4"}));
}

TEST_F(Clients, a_client_that_goes_cancels_each_of_its_scans_in_digest_order)
{
  auto& r = connect();
  auto& other = connect("FILE channel local client 1");
  r.assist({{digest("c"), 1}, {digest("a"), 1}, {digest("b"), 1}});
  other.assist({{digest("x"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.calls.size() == 4; }));
  r.close();
  ASSERT_TRUE(run_until([&] { return gone_ == 1; }));
  settle();
  EXPECT_EQ(scans_.calls, (strings_t{"assist c 1", "assist a 1", "assist b 1", "assist x 1", "cancel a", "cancel b",
                                     "cancel c"}));
  EXPECT_EQ(gone_, 1);
  EXPECT_EQ(clients_.size(), 1u);
  // The stream's own error; unread data on the closed end makes it a reset.
  const std::string& last = log_.lines.back();
  EXPECT_TRUE(last == "Info: FILE channel local client 0: End of file" ||
              last == "Info: FILE channel local client 0: Connection reset by peer")
      << last;
  // The other client is not touched.
  scans_.complete("x", Answer_Clean());
  ASSERT_TRUE(run_until([&] { return other.answers().size() == 1; }));
}

TEST_F(Clients, stop_cancels_every_scan_and_closes_every_connection_silently)
{
  auto& r = connect();
  auto& other = connect("FILE channel local client 1");
  r.assist({{digest("b"), 1}, {digest("a"), 1}});
  other.assist({{digest("c"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.calls.size() == 3; }));
  settle();
  const auto lines = log_.lines.size();
  clients_.stop();
  EXPECT_EQ(scans_.calls, (strings_t{"assist b 1", "assist a 1", "assist c 1", "cancel a", "cancel b", "cancel c"}));
  EXPECT_EQ(gone_, 2);
  EXPECT_EQ(clients_.size(), 0u);
  EXPECT_EQ(log_.lines.size(), lines);
  ASSERT_TRUE(run_until([&] { return !r.ended.empty() && !other.ended.empty(); }));
  EXPECT_TRUE(r.answers().empty());
}

TEST_F(Clients, a_scan_that_cannot_start_ends_the_client_and_keeps_nothing)
{
  auto& r = connect();
  r.assist({{digest("a"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.calls.size() == 1; }));
  scans_.refuse = true;
  r.assist({{digest("b"), 1}});
  ASSERT_TRUE(run_until([&] { return gone_ == 1; }));
  // Only the scan that started is cancelled.
  EXPECT_EQ(scans_.calls, (strings_t{"assist a 1", "cancel a"}));
  EXPECT_EQ(log_.containing("cannot start a scan"), strings_t{"Info: FILE channel local client 0: cannot start a scan"});
}

TEST_F(Clients, anything_but_assist_file_and_cancel_ends_the_client)
{
  auto& r = connect();
  Post answer;
  answer.mutable_answer();
  r.send(answer);
  ASSERT_TRUE(run_until([&] { return gone_ == 1; }));
  EXPECT_EQ(log_.containing("Unexpected message"), strings_t{"Info: FILE channel local client 0: Unexpected message"});
  // A client of another uid: its line is not held back by the first's.
  auto& second = connect("FILE channel local client 0", vx::share::party_t::uid(local_uid_number + 1));
  second.send_bytes(std::string("\x1a\x03\x0a\x01\x61", 5));  // an ASSIST pair without its size
  ASSERT_TRUE(run_until([&] { return gone_ == 2; }));
  EXPECT_EQ(log_.containing("invalid message format"),
            strings_t{"Info: FILE channel local client 0: vx.channel.file.Post: invalid message format"});
  EXPECT_TRUE(scans_.calls.empty());
}

TEST_F(Clients, destroying_the_clients_cancels_nothing_and_tells_nobody)
{
  auto clients = std::make_unique<clients_t>(io_, scans_);
  int gone = 0;
  clients->client_gone.connect([&] { ++gone; });
  auto& r = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
  clients->add_local(std::move(r.server_end), "c", local_uid);
  r.assist({{digest("a"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.calls.size() == 1; }));
  clients.reset();
  ASSERT_TRUE(run_until([&] { return !r.ended.empty(); }));
  EXPECT_EQ(scans_.calls, strings_t{"assist a 1"});
  EXPECT_EQ(gone, 0);
}

// A SHA-1 is 20 bytes: any other length is a bad request that ends the client
// before anything is made of the field (no scan, no line of its size).
TEST_F(Clients, a_digest_of_any_other_length_than_20_bytes_ends_the_client_before_it_is_used)
{
  enum class kind_t { assist, cancel, file };
  struct case_t {
    kind_t kind;
    std::size_t length;
  };
  // Within the largest request a client may send.
  const std::size_t huge = std::size_t{1} << 20;
  std::vector<case_t> cases;
  for (const auto kind : {kind_t::assist, kind_t::cancel, kind_t::file}) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{19}, std::size_t{20}, std::size_t{21}, huge}) {
      cases.push_back({kind, length});
    }
  }
  int number = 0;
  for (const auto& c : cases) {
    const std::string name = "FILE channel local client " + std::to_string(number++);
    SCOPED_TRACE(name + ": " + std::to_string(c.length) + " bytes");
    const std::string sha1(c.length, 'x');
    const auto calls = scans_.calls.size();
    const auto gone = gone_;
    // Each a uid of its own, so that each logs its lines at Info.
    auto& r = connect(name, vx::share::party_t::uid(local_uid_number + 1 + static_cast<std::uint32_t>(number)));
    switch (c.kind) {
    case kind_t::assist: r.assist({{sha1, 1}}); break;
    case kind_t::cancel: r.cancel({sha1}); break;
    case kind_t::file: r.send_refusal(sha1); break;
    }
    if (c.length == 20) {
      // Taken as a digest: a scan starts, or the file is not known.
      const std::string unknown = c.kind == kind_t::cancel ? ": no interest in file " : ": ignoring chunk of file ";
      ASSERT_TRUE(run_until([&] {
        return c.kind == kind_t::assist ? scans_.calls.size() > calls : !log_.containing(name + unknown).empty();
      }));
      EXPECT_EQ(gone_, gone);
      if (c.kind == kind_t::assist) {
        EXPECT_EQ(scans_.calls.size(), calls + 1);
      }
      continue;
    }
    ASSERT_TRUE(run_until([&] { return gone_ > gone; }));
    EXPECT_EQ(scans_.calls.size(), calls);
    EXPECT_EQ(log_.containing(name + ": "),
              (strings_t{"Info: " + name + ": started",
                         "Info: " + name + ": Protocol violation: SHA-1 of " + std::to_string(c.length) + " bytes"}));
  }
  // One bad digest refuses the whole request: the good one before it starts
  // no scan either.
  const auto calls = scans_.calls.size();
  auto& r = connect("mixed");
  r.assist({{digest("a"), 1}, {std::string(21, 'x'), 1}});
  ASSERT_TRUE(run_until([&] { return !r.ended.empty(); }));
  EXPECT_EQ(scans_.calls.size(), calls);
  EXPECT_TRUE(r.get_files().empty());
  EXPECT_EQ(log_.containing("mixed: Protocol"), strings_t{"Info: mixed: Protocol violation: SHA-1 of 21 bytes"});
}

// A request may name up to max_request_files files; one client has at most
// max_client_interests of them scanned at once, the rest are answered
// unknown at once, and the request costs one line however long it is.
TEST_F(Clients, an_assist_of_the_most_files_scans_up_to_the_bound_and_answers_the_rest_unknown)
{
  const std::size_t bound = max_client_interests;
  constexpr std::size_t files = max_request_files;
  auto& r = connect();
  std::vector<std::pair<std::string, std::uint64_t>> offered;
  for (std::size_t i = 0; i < files; ++i) offered.emplace_back(digest("f" + std::to_string(i)), 1);
  r.assist(offered);
  ASSERT_TRUE(run_until([&] { return r.received.size() >= files; }));
  settle();
  EXPECT_EQ(scans_.scans.size(), bound);
  EXPECT_EQ(r.get_files().size(), bound);
  EXPECT_EQ(scans_.calls.back(), "assist f" + std::to_string(bound - 1) + " 1");
  const auto answers = r.answers();
  ASSERT_EQ(answers.size(), files - bound);
  EXPECT_EQ(answers.front(), "ANSWER f" + std::to_string(bound) + " unknown");
  EXPECT_EQ(answers.back(), "ANSWER f" + std::to_string(files - 1) + " unknown");
  EXPECT_EQ(log_.containing("FILE channel local client 0: "),
            (strings_t{"Info: FILE channel local client 0: started",
                       "Info: FILE channel local client 0: assist for " + std::to_string(files) + " files requested",
                       "Warning: FILE channel local client 0: answering " + std::to_string(files - bound) +
                           " files unknown: the client has 4096 files being scanned, the most it may"}));
  EXPECT_TRUE(r.open());
  EXPECT_EQ(clients_.size(), 1u);
}


// The FILE channels of one node link share its bound; a channel of another
// link, or a local client, has a bound of its own. A file answered unknown
// at the bound may be offered again once room is made.
TEST_F(Clients, the_channels_of_one_link_share_its_bound)
{
  clients_t clients(io_, scans_, interest_limits_t{3, 5});
  const by_t link = on_link(7);
  const by_t other_link = on_link(8);
  const auto add = [&](const std::string& name, const by_t& by) -> requester_t& {
    auto& requester = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
    requester.serve = false;
    add_as(clients, requester, name, by);
    return requester;
  };
  auto& a1 = add("a1", link);
  auto& a2 = add("a2", link);
  auto& b = add("b", other_link);
  auto& local = add("local", of_uid(local_uid_number));

  a1.assist({{digest("1"), 1}, {digest("2"), 1}, {digest("3"), 1}, {digest("4"), 1}});
  ASSERT_TRUE(run_until([&] { return a1.answers().size() == 1; }));
  EXPECT_EQ(a1.answers(), strings_t{"ANSWER 4 unknown"});
  a2.assist({{digest("5"), 1}, {digest("6"), 1}, {digest("7"), 1}});
  ASSERT_TRUE(run_until([&] { return a2.answers().size() == 1; }));
  EXPECT_EQ(a2.answers(), strings_t{"ANSWER 7 unknown"});
  b.assist({{digest("8"), 1}, {digest("9"), 1}, {digest("10"), 1}});
  local.assist({{digest("11"), 1}, {digest("12"), 1}, {digest("13"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 11; }));
  // Met again at once: answered, and the line waits for its interval.
  a2.assist({{digest("7"), 1}});
  ASSERT_TRUE(run_until([&] { return a2.answers().size() == 2; }));
  settle();
  EXPECT_TRUE(b.answers().empty());
  EXPECT_TRUE(local.answers().empty());
  EXPECT_EQ(log_.starting_with("Warning: "),
            (strings_t{"Warning: a1: answering 1 files unknown: the client has 3 files being scanned, the most it may",
                       "Warning: a2: answering 1 files unknown: its link has 5 files being scanned, the most it may"}));

  // A verdict on one channel makes room on the other.
  scans_.complete("1", Answer_Clean());
  ASSERT_TRUE(run_until([&] { return a1.answers().size() == 2; }));
  a2.assist({{digest("7"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 12; }));
  EXPECT_EQ(scans_.calls.back(), "assist 7 1");
  // So does a channel that goes.
  a1.close();
  ASSERT_TRUE(run_until([&] { return clients.size() == 3; }));
  add("a3", link).assist({{digest("14"), 1}, {digest("15"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 14; }));
  EXPECT_EQ(a2.answers().size(), 2u);
}


// The files of a link's channels take their turns for Pellow as one party,
// those of all connections of a local uid as another: a connection costs
// nothing to multiply. A uid is never taken for a link of the same number.
TEST_F(Clients, the_files_of_one_links_channels_are_one_party_and_those_of_one_uids_connections_another)
{
  clients_t clients(io_, scans_);
  const auto add = [&](const std::string& name, const by_t& by) -> requester_t& {
    auto& requester = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
    requester.serve = false;
    add_as(clients, requester, name, by);
    return requester;
  };
  add("a1", on_link(7)).assist({{digest("1"), 1}});
  add("a2", on_link(7)).assist({{digest("2"), 1}});
  add("b", on_link(8)).assist({{digest("3"), 1}});
  add("local", of_uid(7)).assist({{digest("4"), 1}, {digest("5"), 1}});
  add("local again", of_uid(7)).assist({{digest("6"), 1}});
  add("other uid", of_uid(8)).assist({{digest("7"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 7; }));
  std::map<std::string, const void*> party;
  for (const auto& scan : scans_.scans) party[scan.sha1] = scan.provider->party();
  EXPECT_EQ(party[digest("1")], party[digest("2")]);
  EXPECT_EQ(party[digest("4")], party[digest("5")]);
  EXPECT_EQ(party[digest("4")], party[digest("6")]);
  const std::set<const void*> parties = {party[digest("1")], party[digest("3")], party[digest("4")], party[digest("7")]};
  EXPECT_EQ(parties.size(), 4u);
}

// Keys and links cost a peer nothing: the FILE channels of every link of one
// source are one party. Two links of one source hold no more files together
// than the source's bound, and their files take one turn for Pellow; a link
// of another source has its own.
TEST_F(Clients, the_channels_of_one_sources_links_are_one_party)
{
  clients_t clients(io_, scans_, interest_limits_t{3, 5});
  const auto add = [&](const std::string& name, std::uint64_t link, const std::string& source) -> requester_t& {
    auto& requester = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
    requester.serve = false;
    static_cast<void>(link);
    clients.add(std::move(requester.server_end), name, vx::share::party_t::source(boost::asio::ip::make_address(source)));
    return requester;
  };
  auto& first = add("first", 1, "192.0.2.7");
  auto& second = add("second", 2, "192.0.2.7");
  auto& other = add("other", 3, "192.0.2.8");
  first.assist({{digest("1"), 1}, {digest("2"), 1}, {digest("3"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 3; }));
  second.assist({{digest("4"), 1}, {digest("5"), 1}, {digest("6"), 1}});
  ASSERT_TRUE(run_until([&] { return second.answers().size() == 1; }));
  EXPECT_EQ(second.answers(), strings_t{"ANSWER 6 unknown"});
  other.assist({{digest("7"), 1}, {digest("8"), 1}, {digest("9"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 8; }));
  settle();
  EXPECT_TRUE(first.answers().empty());
  EXPECT_TRUE(other.answers().empty());
  EXPECT_EQ(log_.starting_with("Warning: "),
            strings_t{"Warning: second: answering 1 files unknown: its source has 5 files being scanned, the most it "
                      "may"});
  std::map<std::string, const void*> party;
  for (const auto& scan : scans_.scans) party[scan.sha1] = scan.provider->party();
  EXPECT_EQ(party[digest("1")], party[digest("4")]);
  EXPECT_NE(party[digest("1")], party[digest("7")]);
}

// Many requesters of one source come and go while their files are being
// scanned: the source's count and the peers' stay those of its files left,
// and its requesters, old and new, take one turn.
TEST_F(Clients, the_requesters_of_one_source_come_and_go_and_its_count_stays_right)
{
  clients_t clients(io_, scans_);
  const auto source = vx::share::party_t::source(boost::asio::ip::make_address("2001:db8:7:8::1"));
  const auto other = vx::share::party_t::source(boost::asio::ip::make_address("2001:db8:7:9::1"));
  const auto add = [&](const std::string& name, const vx::share::party_t& party) -> requester_t& {
    auto& requester = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
    requester.serve = false;
    clients.add(std::move(requester.server_end), name, party);
    return requester;
  };
  std::vector<requester_t*> channels;
  for (int n = 0; n < 300; ++n) {
    auto& channel = add("channel " + std::to_string(n), source);
    channel.assist({{digest(std::to_string(n) + "a"), 1}, {digest(std::to_string(n) + "b"), 1}});
    channels.push_back(&channel);
  }
  auto& beside = add("beside", other);
  beside.assist({{digest("beside"), 1}});
  ASSERT_TRUE(run_until([&] { return clients.interests() == 601; }));
  EXPECT_EQ(clients.party_interests(source), 600u);

  for (std::size_t n = 0; n < channels.size(); n += 2) channels[n]->close();
  ASSERT_TRUE(run_until([&] { return clients.size() == 151; }));
  EXPECT_EQ(clients.party_interests(source), 300u);
  EXPECT_EQ(clients.peer_interests(), 301u);
  auto& late = add("late", source);
  late.assist({{digest("late"), 1}});
  ASSERT_TRUE(run_until([&] { return clients.party_interests(source) == 301; }));

  const void* others_turn = scans_.find("beside")->provider->party();
  // The scans of the channels gone were cancelled; those left take one turn.
  std::set<const void*> live;
  for (std::size_t n = 1; n < channels.size(); n += 2)
    live.insert(scans_.find(std::to_string(n) + "a")->provider->party());
  live.insert(scans_.find("late")->provider->party());
  EXPECT_EQ(live.size(), 1u);
  EXPECT_NE(*live.begin(), others_turn);

  clients.stop();
  EXPECT_EQ(clients.interests(), 0u);
  EXPECT_EQ(clients.party_interests(source), 0u);
}

// Every requester of the node, local or linked, counts against the node's
// bound; past it a file is answered unknown whichever requester offers it.
TEST_F(Clients, requesters_of_the_node_share_its_bound)
{
  // No reserve for local clients and no share room: the node's bound alone.
  clients_t clients(io_, scans_, interest_limits_t{3, 5, 4, 0, 1, 0});
  const auto add = [&](const std::string& name, const by_t& by) -> requester_t& {
    auto& requester = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
    requester.serve = false;
    add_as(clients, requester, name, by);
    return requester;
  };
  auto& linked = add("linked", on_link(7));
  auto& local = add("local", of_uid(local_uid_number));
  linked.assist({{digest("1"), 1}, {digest("2"), 1}, {digest("3"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 3; }));
  local.assist({{digest("4"), 1}, {digest("5"), 1}});
  ASSERT_TRUE(run_until([&] { return local.answers().size() == 1; }));
  EXPECT_EQ(local.answers(), strings_t{"ANSWER 5 unknown"});
  EXPECT_EQ(scans_.scans.size(), 4u);
  EXPECT_EQ(clients.interests(), 4u);
  EXPECT_EQ(log_.starting_with("Warning: "),
            strings_t{"Warning: local: answering 1 files unknown: the node has 4 files being scanned, the most it may"});
  // A verdict makes room for anyone.
  scans_.complete("1", Answer_Clean());
  ASSERT_TRUE(run_until([&] { return linked.answers().size() == 1; }));
  local.assist({{digest("5"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 5; }));
}

// How the node's room is shared out when requesters in turn offer files:
// each step's files past the room come back unknown, the last ones offered.
// Two scenarios, each a row:
// - The links together never take the room kept for local clients, and a
//   link that holds little is admitted while another holds the most a link
//   at its share may: of the node's 10, 4 are for local clients, so the
//   links take 6, of which 2 only by links below their share of 2.
// - Local uids that hold their share or more leave the node's last room to
//   uids that hold less, so that a few uids holding the most they may never
//   lock the others out: of the node's 10, the last 2 are for uids below
//   their share of 1. A uid with one connection each, then one with several:
//   its connections hold one share and one bound, so that another uid is
//   admitted whatever number of connections the first opens.
TEST_F(Clients, the_node_keeps_room_for_local_clients_and_for_requesters_below_their_share)
{
  struct step_t {
    std::string requester;
    by_t by;
    std::size_t offered;
    std::size_t unknown;
  };
  struct case_t {
    const char* name;
    interest_limits_t limits;
    std::vector<step_t> steps;
    std::size_t interests;
    std::size_t peer_interests;
    strings_t warnings;
  };
  const case_t cases[] = {
      {"local clients keep their reserve and links share the rest",
       interest_limits_t{3, 6, 10, 4, 2, 2},
       {{"a1", on_link(7), 3, 0},
        {"a2", on_link(7), 3, 2},
        // The links hold 4, the most while a link holds its share: another
        // link still takes its share.
        {"b", on_link(8), 3, 1},
        // The links hold their 6.
        {"c", on_link(9), 1, 1},
        // The local client finds its reserve.
        {"local", of_uid(local_uid_number), 3, 0}},
       9,
       6,
       // b met the bound a2 met: its line waits for the interval.
       {"Warning: a2: answering 2 files unknown: its link has 4 files being scanned and the peers 4: a link holding "
        "its share of 2 stops at 4",
        "Warning: c: answering 1 files unknown: the peers have 6 files being scanned, the most they may"}},
      {"a uid below its share is admitted while other uids hold the most",
       interest_limits_t{3, 6, 10, 4, 2, 2, 1, 2},
       {{"l1", of_uid(1), 3, 0},
        {"l2", of_uid(2), 3, 0},
        {"l3", of_uid(3), 3, 1},
        {"l4", of_uid(4), 3, 2},
        {"l5", of_uid(5), 3, 2},
        {"l6", of_uid(6), 3, 3}},
       10,
       0,
       {"Warning: l3: answering 1 files unknown: its uid has 2 files being scanned and the node 8: a uid holding its "
        "share of 1 stops at 8",
        "Warning: l6: answering 3 files unknown: the node has 10 files being scanned, the most it may"}},
      {"a new connection of a uid at its share finds none, another uid still does",
       interest_limits_t{3, 6, 10, 4, 2, 2, 1, 2},
       {{"u1a", of_uid(1), 3, 0},
        {"u2", of_uid(2), 3, 0},
        {"u1b", of_uid(1), 2, 0},
        // The node holds 8, uid 1 five of them: past its share over its
        // connections, though this one holds none.
        {"u1c", of_uid(1), 3, 3},
        {"u3", of_uid(3), 3, 2}},
       9,
       0,
       {"Warning: u1c: answering 3 files unknown: its uid has 5 files being scanned and the node 8: a uid holding its "
        "share of 1 stops at 8"}},
      {"the connections of a uid share its bound, another uid has its own",
       interest_limits_t{3, 4, 20, 4, 2, 2, 1, 2},
       {{"u1a", of_uid(1), 3, 0}, {"u1b", of_uid(1), 3, 2}, {"u2", of_uid(2), 3, 0}},
       7,
       0,
       {"Warning: u1b: answering 2 files unknown: its uid has 4 files being scanned, the most it may"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    log_.lines.clear();
    const std::size_t scans_before = scans_.scans.size();
    clients_t clients(io_, scans_, c.limits);
    std::vector<std::pair<requester_t*, strings_t>> answered;
    std::size_t scans = scans_before;
    for (const step_t& step : c.steps) {
      SCOPED_TRACE(step.requester);
      auto& requester = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
      requester.serve = false;
      add_as(clients, requester, step.requester, step.by);
      std::vector<std::pair<std::string, std::uint64_t>> offered;
      strings_t unknown;
      for (std::size_t i = 1; i <= step.offered; ++i) {
        const std::string file = step.requester + "-" + std::to_string(i);
        offered.emplace_back(digest(file), 1);
        if (i > step.offered - step.unknown) unknown.push_back("ANSWER " + file + " unknown");
      }
      requester.assist(offered);
      scans += step.offered - step.unknown;
      ASSERT_TRUE(run_until([&] { return scans_.scans.size() == scans && requester.answers().size() == step.unknown; }));
      answered.emplace_back(&requester, unknown);
    }
    settle();
    for (const auto& [requester, unknown] : answered) EXPECT_EQ(requester->answers(), unknown);
    EXPECT_EQ(scans_.scans.size(), scans);
    EXPECT_EQ(clients.interests(), c.interests);
    EXPECT_EQ(clients.peer_interests(), c.peer_interests);
    EXPECT_EQ(log_.starting_with("Warning: "), c.warnings);
  }
}

// A requester that leaves a chunk request unanswered past the deadline gets
// the file answered unknown: the scan is cancelled and the room given back.
// A request answered in time keeps its interest.
TEST_F(Clients, a_chunk_request_left_unanswered_past_the_deadline_ends_the_interest_as_unknown)
{
  // Long beside a turn of the loop, however busy the machine: the honest
  // requester answers well within it.
  clients_t clients(io_, scans_, interest_limits_t{1, 5, 5}, 1000ms);
  auto& requester = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
  requester.serve = false;
  clients.add_local(std::move(requester.server_end), "slow", local_uid);
  auto& honest = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
  honest.files[digest("b")] = "b";
  clients.add_local(std::move(honest.server_end), "honest", local_uid);

  requester.assist({{digest("a"), 1}});
  honest.assist({{digest("b"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 2 && scans_.find("b")->chunks.size() == 1; }));
  EXPECT_EQ(requester.get_files(), strings_t{"GET_FILE a 0 1"});
  ASSERT_TRUE(run_until([&] { return requester.answers().size() == 1; }));
  EXPECT_EQ(requester.answers(), strings_t{"ANSWER a unknown"});
  EXPECT_EQ(scans_.calls, (strings_t{"assist a 1", "assist b 1", "cancel a"}));
  EXPECT_EQ(clients.interests(), 1u);
  EXPECT_TRUE(requester.open());
  EXPECT_EQ(log_.starting_with("Warning: "),
            strings_t{"Warning: slow: answering file " + to_hex(digest("a")) + " unknown: no chunk within 1 s of its request"});
  // The room is back: the same file starts a scan again.
  requester.assist({{digest("a"), 1}});
  ASSERT_TRUE(run_until([&] { return scans_.scans.size() == 3; }));
  settle();
  EXPECT_TRUE(honest.answers().empty());
  EXPECT_EQ(clients.interests(), 2u);
}

}  // namespace

// However an interest ends, the node's counts give back what it took: the
// bounds are taken from those counts, not from a walk over every requester.
TEST_F(Clients, every_way_an_interest_ends_gives_back_its_room)
{
  enum class end_t { verdict, cancel, refusal, deadline, client_gone, stop };
  const end_t ends[] = {end_t::verdict, end_t::cancel, end_t::refusal, end_t::deadline, end_t::client_gone, end_t::stop};
  for (const end_t end : ends) {
    SCOPED_TRACE(static_cast<int>(end));
    clients_t clients(io_, scans_, {}, 50ms);
    auto& linked = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
    linked.serve = false;
    clients.add(std::move(linked.server_end), "linked", vx::share::party_t::link(7));
    auto& local = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
    local.serve = false;
    clients.add_local(std::move(local.server_end), "local", local_uid);
    const std::size_t scans = scans_.scans.size();
    linked.assist({{digest("a"), 1}, {digest("b"), 1}});
    local.assist({{digest("a"), 1}});
    ASSERT_TRUE(run_until([&] { return scans_.scans.size() == scans + 3; }));
    EXPECT_EQ(clients.interests(), 3u);
    EXPECT_EQ(clients.peer_interests(), 2u);
    switch (end) {
    case end_t::verdict:
      for (auto scan = std::next(scans_.scans.begin(), static_cast<std::ptrdiff_t>(scans)); scan != scans_.scans.end();
           ++scan) {
        auto completion = scan->completion;
        boost::asio::post(io_, [completion] { completion(Answer_Clean()); });
      }
      break;
    case end_t::cancel:
      linked.cancel({digest("a"), digest("b")});
      local.cancel({digest("a")});
      break;
    case end_t::refusal:
      linked.send_refusal(digest("a"));
      linked.send_refusal(digest("b"));
      local.send_refusal(digest("a"));
      break;
    case end_t::deadline: break;
    case end_t::client_gone:
      linked.close();
      local.close();
      break;
    case end_t::stop: clients.stop(); break;
    }
    ASSERT_TRUE(run_until([&] { return clients.interests() == 0; }));
    EXPECT_EQ(clients.peer_interests(), 0u);
  }
}
