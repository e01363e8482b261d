#include "vx/channel/file/assistant.hpp"

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pellow/pellow.hpp"
#include "pellow/stand_in_link.hpp"
#include "support/log_lines.hpp"
#include "vx/channel/file/clients.hpp"
#include "vx/channel/file/pellow_scanner.hpp"
#include "vx/channel/file/requester.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vx::channel::file;
using vx::test::digest;
using vx::test::requester_t;
using vx::test::run_until;
using vx::test::seen;
using strings_t = std::vector<std::string>;

// The serving side end to end: a requester on a socket pair, the clients, the
// assistant, a scanner over the Pellow client, and the stand-in Pellow.
class Serving : public ::testing::Test {
protected:
  Serving()
      : stand_in_(io_, {}),
        link_(io_, stand_in_),
        pellow_(io_, zt::APP_VEXAD, link_),
        scanner_(pellow_),
        assistant_(scanner_),
        clients_(io_, assistant_)
  {
    clients_.client_gone.connect([this] { ++gone_; });
  }

  requester_t& connect()
  {
    // The list holds pointers, so the reference handed out stays valid while a test connects more
    // requesters.
    auto& requester = *requesters_.emplace_back(std::make_unique<requester_t>(io_));
    // The requester is already in the list, hence the minus one: the first is local client 0, the
    // name the log check expects.
    clients_.add_local(std::move(requester.server_end),
                       "FILE channel local client " + std::to_string(requesters_.size() - 1),
                       vx::share::party_t::uid(1000));
    return requester;
  }

  bool until(const std::function<bool()>& done) { return run_until(io_, done); }

  // The stand-in's record of the first Pellow link, without HELLO.
  strings_t pellow_saw() const
  {
    auto lines = seen(stand_in_, 1);
    // Tests poll this before the link has said anything, and erasing from an empty vector is
    // undefined.
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  std::size_t count(const strings_t& lines, const std::string& prefix) const
  {
    std::size_t n = 0;
    // A search pinned to position 0 finds the prefix only at the start of the line; the comparison
    // adds 0 or 1.
    for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  // Each object is built on those above it, so this order is also the order of construction, and
  // destruction runs it backwards: the requesters and clients go before the assistant, scanner and
  // Pellow client, and the loop outlives them.
  vx::test::log_lines_t log_;
  boost::asio::io_context io_;
  vx::testbed::pellow_stand_in_t stand_in_;
  vx::test::stand_in_link_t link_;
  vx::pellow::pellow_t pellow_;
  vx::test::pellow_scanner_t scanner_;
  assistant_t assistant_;
  clients_t clients_;
  std::list<std::unique_ptr<requester_t>> requesters_;
  int gone_ = 0;
};

TEST_F(Serving, each_file_is_pulled_in_chunks_scanned_and_answered)
{
  struct case_t {
    const char* name;
    std::string content;
    strings_t get_files;
    std::string answer;
  };
  // Chunks are at most 32768 bytes: 70000 is two full ones and 70000 - 65536 = 4464. An empty file
  // still costs one request, of zero bytes.
  const case_t cases[] = {
      {"clean", std::string(70000, 'c'), {"GET_FILE clean 0 32768", "GET_FILE clean 32768 32768", "GET_FILE clean 65536 4464"},
       "ANSWER clean clean"},
      {"detect", "data PELLOW-DETECT:Test.Eicar data", {"GET_FILE detect 0 34"}, "ANSWER detect detect Test.Eicar"},
      {"unknown", std::string(32768, 'u') + "PELLOW-UNKNOWN", {"GET_FILE unknown 0 32768", "GET_FILE unknown 32768 14"},
       "ANSWER unknown unknown"},
      {"empty", "", {"GET_FILE empty 0 0"}, "ANSWER empty clean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& r = connect();
    r.offer(c.name, c.content);
    ASSERT_TRUE(until([&] { return !r.answers().empty(); }));
    EXPECT_EQ(r.get_files(), c.get_files);
    EXPECT_EQ(r.answers(), strings_t{c.answer});
    EXPECT_EQ(scanner_.jobs(), 0u);
  }
  // One Pellow job per file, released once answered.
  const auto saw = pellow_saw();
  // All four cases share one Pellow link, so the counts add up over the loop; the empty file sends
  // a chunk too.
  EXPECT_EQ(count(saw, "INIT"), 4u);
  EXPECT_EQ(count(saw, "SCAN_REQUEST"), 4u);
  EXPECT_EQ(count(saw, "RESET"), 4u);
  EXPECT_EQ(count(saw, "DATA_CHUNK"), 3u + 1u + 2u + 1u);
}

TEST_F(Serving, a_duplicate_assist_gives_one_scan)
{
  auto& r = connect();
  r.files[digest("a")] = "content";
  r.assist({{digest("a"), 7}, {digest("a"), 7}});
  r.assist({{digest("a"), 7}});
  ASSERT_TRUE(until([&] { return !r.answers().empty(); }));
  // The answer and the RESET travel on different connections, so seeing one does not mean the
  // other has arrived.
  ASSERT_TRUE(until([&] { return count(pellow_saw(), "RESET") == 1; }));
  EXPECT_EQ(r.answers(), strings_t{"ANSWER a clean"});
  EXPECT_EQ(scanner_.calls, strings_t{"assist 7"});
  EXPECT_EQ(count(pellow_saw(), "INIT"), 1u);
}

TEST_F(Serving, a_chunk_that_is_neither_buffer_nor_error_ends_the_client)
{
  auto& r = connect();
  // The requester leaves GET_FILE unanswered, so the message built below is the only reply the
  // scan gets.
  r.serve = false;
  r.offer("a", "content");
  ASSERT_TRUE(until([&] { return r.get_files().size() == 1; }));
  Post chunkless;
  chunkless.mutable_file()->set_sha1(digest("a"));
  r.send(chunkless);
  // The serving side drops the client first; the requester notices its closed end in a turn of its
  // own.
  ASSERT_TRUE(until([&] { return gone_ == 1 && !r.ended.empty(); }));
  EXPECT_EQ(log_.containing("Protocol violation"), strings_t{"Info: FILE channel local client 0: Protocol violation"});
  EXPECT_EQ(scanner_.calls, (strings_t{"assist 7", "cancel"}));
  ASSERT_TRUE(until([&] { return count(pellow_saw(), "RESET") == 1; }));
}

TEST_F(Serving, a_client_that_goes_with_three_scans_cancels_three)
{
  auto& r = connect();
  r.serve = false;
  // Sizes 1, 2 and 3 tell the scans apart, as the scanner's record names no file.
  r.offer("a", "1");
  r.offer("b", "22");
  r.offer("c", "333");
  ASSERT_TRUE(until([&] { return r.get_files().size() == 3; }));
  r.close();
  ASSERT_TRUE(until([&] { return gone_ == 1; }));
  EXPECT_EQ(scanner_.calls, (strings_t{"assist 1", "assist 2", "assist 3", "cancel", "cancel", "cancel"}));
  EXPECT_EQ(scanner_.jobs(), 0u);
  ASSERT_TRUE(until([&] { return count(pellow_saw(), "RESET") == 3; }));
}

TEST_F(Serving, cancel_before_the_verdict_means_no_answer)
{
  auto& r = connect();
  r.offer("quiet", "PELLOW-FAULT:silence");
  ASSERT_TRUE(until([&] { return count(pellow_saw(), "SCAN_REQUEST") == 1; }));
  r.cancel({digest("quiet")});
  ASSERT_TRUE(until([&] { return count(pellow_saw(), "RESET") == 1; }));
  // A second file on the same connection marks the end of the wait: an answer to the cancelled one
  // would have come before it and be in the list.
  r.offer("other", "fine");
  ASSERT_TRUE(until([&] { return !r.answers().empty(); }));
  EXPECT_EQ(r.answers(), strings_t{"ANSWER other clean"});
}

// When Pellow fails a job, the file's interest ends with the unknown
// verdict: the requester is told, and may offer the file again.
TEST_F(Serving, a_job_pellow_fails_is_answered_unknown_and_may_be_offered_again)
{
  struct case_t {
    const char* name;
    std::string content;
  };
  const case_t cases[] = {
      {"alarm", "PELLOW-FAULT:alarm"},
      {"bad message", "PELLOW-FAULT:garbage"},
      {"protocol error", "PELLOW-FAULT:adjust-window"},
  };
  // The cases share one Pellow client, so each also shows that it still takes jobs after the
  // faults before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& r = connect();
    r.offer("a", c.content);
    ASSERT_TRUE(until([&] { return r.answers().size() == 1; }));
    EXPECT_EQ(r.answers(), strings_t{"ANSWER a unknown"});
    // Same digest, new content of 8 bytes. A scan starts only because the verdict ended the
    // interest; while it lasted, the offer would count as a duplicate.
    r.files[digest("a")] = "fine now";
    r.assist({{digest("a"), 8}});
    ASSERT_TRUE(until([&] { return r.answers().size() == 2; }));
    EXPECT_EQ(r.answers().back(), "ANSWER a clean");
    EXPECT_EQ(scanner_.jobs(), 0u);
  }
}

TEST_F(Serving, a_lost_pellow_link_answers_every_waiting_file_unknown)
{
  auto& first = connect();
  auto& second = connect();
  first.offer("a", "PELLOW-FAULT:silence");
  second.offer("b", "PELLOW-FAULT:silence");
  // Both jobs must be waiting for a verdict when the link is cut, or one file could miss the loss.
  ASSERT_TRUE(until([&] { return count(pellow_saw(), "SCAN_REQUEST") == 2; }));
  stand_in_.close_all();
  ASSERT_TRUE(until([&] { return first.answers().size() == 1 && second.answers().size() == 1; }));
  EXPECT_EQ(first.answers(), strings_t{"ANSWER a unknown"});
  EXPECT_EQ(second.answers(), strings_t{"ANSWER b unknown"});
  // Losing Pellow costs the files their verdicts, not the requesters their connections.
  EXPECT_EQ(clients_.size(), 2u);
}

TEST(assistant, forwards_size_provider_and_completion_but_not_the_digest)
{
  struct delegate_t : assistant_t::delegate_t {
    boost::any assist(std::uint64_t size, chunk_provider_t& provider, std::function<void(verdict_t)> completion) override
    {
      this->size = size;
      this->provider = &provider;
      // Completes before the handle is returned, so the assistant has to pass a verdict on while
      // its own call is still running.
      completion(Answer_Unknown());
      return 42;
    }
    // The cast throws unless the handle comes back as the very int that assist returned.
    void cancel(boost::any& handle) override { cancelled = boost::any_cast<int>(handle); }
    std::uint64_t size = 0;
    chunk_provider_t* provider = nullptr;
    int cancelled = 0;
  } delegate;
  struct provider_t : chunk_provider_t {
    void get_chunk(std::uint64_t, std::uint64_t, callback_t) override {}
  } provider;
  assistant_t assistant(delegate);
  // An index from which() is never negative, so -1 would show that the completion did not run.
  int completed = -1;
  auto handle = assistant.assist("digest", 12, provider, [&](verdict_t v) { completed = v.which(); });
  EXPECT_EQ(delegate.size, 12u);
  EXPECT_EQ(delegate.provider, &provider);
  EXPECT_EQ(completed, 2);
  assistant.cancel(handle);
  EXPECT_EQ(delegate.cancelled, 42);
}

}  // namespace
