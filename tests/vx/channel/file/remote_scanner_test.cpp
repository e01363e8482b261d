/*
 * Tests the stream digest and the remote scanner, which offers a local file to an uplink by digest
 * and size and passes the verdict on to whoever asked. Real files in a temporary directory go
 * through a real uplink, whose fake provider leads to a peer within the test; that peer writes
 * down the posts it gets and sends chunk requests and answers when told. Nothing moves until the
 * test runs the io_context, so a test scans, runs the loop until the peer has seen enough, lets
 * the peer act, then runs the loop again for the results. The scanner's entries and the uplink's
 * interests are checked as well, since a finished or cancelled scan must leave neither behind.
 */
#include "vx/channel/file/remote_scanner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "pellow/stand_in_link.hpp"
#include "support/log_lines.hpp"
#include "support/run_ready.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/file/hash_file.hpp"
#include "vx/channel/file/serving_peer.hpp"
#include "vx/link/sha1.hpp"

namespace {

using namespace vx::channel::file;
using vx::test::fake_provider_t;
using vx::test::provider_record_t;
using vx::test::run_until;
using strings_t = std::vector<std::string>;

std::string hex_sha1(const std::string& content) { return to_hex(vx::pki::sha1(content)); }

TEST(hash_file, the_digest_of_the_whole_stream_whatever_its_length)
{
  // 4095, 4096 and 4097 lie just below, on and just above a block boundary, 3 * 4096 ends on one
  // after several blocks, and 0 has nothing to read.
  for (const std::size_t size : {0, 1, 4095, 4096, 4097, 3 * 4096, 100000}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
    std::istringstream stream(content);
    // From the start, wherever the stream stood.
    stream.seekg(static_cast<std::streamoff>(size / 2));
    // The stream stands in the middle here, for example at byte 2048 of 4096, so a digest taken
    // from the current position would cover the second half alone and differ.
    EXPECT_EQ(hash_file(stream), vx::pki::sha1(content));
    // Usable afterwards.
    EXPECT_TRUE(stream.seekg(0, std::ios::end));
    // A seek fails while failbit is set, and tellg then gives -1, so this holds only if no failed
    // read is left standing on the stream.
    EXPECT_EQ(static_cast<std::size_t>(stream.tellg()), size);
  }
}

// Puts a scan's result into one line for comparison. An error wins, and the verdict is not looked
// at then; otherwise which() gives the place of the held type in the variant, so the case numbers
// depend on the order of verdict_t's alternatives.
std::string outcome(std::exception_ptr error, const verdict_t& verdict)
{
  if (error) return "error " + vx::util::exception_text(error);
  switch (verdict.which()) {
  case 0: return "clean";
  case 1: return "detect " + boost::get<Answer_Detect>(verdict).name();
  default: return "unknown";
  }
}

class RemoteScanner : public ::testing::Test {
protected:
  // The provider shares record_ with the fixture, so a test still reaches the peers and the
  // request count after the uplink has taken ownership of the provider.
  RemoteScanner() : record_(std::make_shared<provider_record_t>()), uplink_(io_), scanner_(io_, uplink_)
  {
    uplink_.set_provider(std::make_unique<fake_provider_t>(io_, record_));
  }

  std::string write(const std::string& name, const std::string& content)
  {
    const std::string path = dir_.file(name);
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned and can be scanned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  scan_handle_t scan(const std::string& path, const std::string& label)
  {
    // The label is captured by value because the callback runs from the loop, long after scan()
    // has returned.
    return scanner_.scan(path, [this, label](std::exception_ptr error, const verdict_t& verdict) {
      results_.push_back(label + ": " + outcome(error, verdict));
    });
  }

  bool until(const std::function<bool()>& done) { return run_until(io_, done); }
  vx::test::serving_peer_t& peer() { return record_->peer(); }
  // Waits for a running total, not for n new posts: after one offer, three chunk replies are
  // awaited with peer_got(4). The check for an empty peers list comes first because peer() needs a
  // connection to exist. It returns once n is reached, so a test that must rule out further posts
  // settles the loop afterwards.
  bool peer_got(std::size_t n)
  {
    return until([&] { return !record_->peers.empty() && peer().received.size() >= n; });
  }

  vx::test::log_lines_t log_;
  vx::test::temp_dir_t dir_;
  // Declared before the uplink and the scanner, which are built on it, so it is destroyed after
  // both.
  boost::asio::io_context io_;
  std::shared_ptr<provider_record_t> record_;
  // The remote scanner goes first, as in the file service.
  uplink_t uplink_;
  remote_scanner_t scanner_;
  strings_t results_;
};

TEST_F(RemoteScanner, two_scans_of_one_file_make_one_offer_and_share_its_verdict)
{
  const std::string content = "some PELLOW-DETECT:Test.Eicar content";
  const auto path = write("f", content);
  // Another path with the same bytes: the scans are joined by content, not by file name.
  const auto copy = write("copy", content);
  scan(path, "first");
  scan(copy, "second");
  ASSERT_TRUE(peer_got(1));
  // Gives a second offer time to arrive, so that the comparison below would catch it.
  vx::test::settle(io_);
  EXPECT_EQ(peer().received, strings_t{"ASSIST " + hex_sha1(content) + " " + std::to_string(content.size())});
  ASSERT_EQ(uplink_.interests().size(), 1u);
  // One waiter although two scans wait: the scanner stands in the uplink once for the digest and
  // shares the verdict out itself.
  EXPECT_EQ(uplink_.interests().begin()->second.waiters.size(), 1u);
  EXPECT_EQ(scanner_.entries().size(), 1u);
  peer().answer(vx::pki::sha1(content), "detect Test.Eicar");
  ASSERT_TRUE(until([&] { return results_.size() == 2; }));
  EXPECT_EQ(results_, (strings_t{"first: detect Test.Eicar", "second: detect Test.Eicar"}));
  EXPECT_TRUE(scanner_.entries().empty());
  EXPECT_TRUE(uplink_.interests().empty());
}

TEST_F(RemoteScanner, chunks_are_read_from_the_file)
{
  std::string content(100000, '\0');
  // The period of 251 does not divide the chunk offsets, so a chunk read from the wrong place
  // shows: 98304 % 251 is 163, and the last chunk therefore begins with byte 163, not with 0 as
  // the file does.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  const auto sha1 = vx::pki::sha1(content);
  scan(write("f", content), "f");
  ASSERT_TRUE(peer_got(1));
  peer().get_file(sha1, 0, 32768);
  peer().get_file(sha1, 98304, 1696);
  // A request for no bytes inside the file is answered with an empty chunk, not with a refusal.
  peer().get_file(sha1, 5, 0);
  // The offer and three chunk replies.
  ASSERT_TRUE(peer_got(4));
  EXPECT_EQ(peer().chunks, (strings_t{content.substr(0, 32768), content.substr(98304), ""}));
}

TEST_F(RemoteScanner, a_zero_length_file_is_offered_with_the_digest_of_nothing)
{
  scan(write("empty", ""), "empty");
  ASSERT_TRUE(peer_got(1));
  EXPECT_EQ(peer().received, strings_t{"ASSIST da39a3ee5e6b4b0d3255bfef95601890afd80709 0"});
  // The scanning side asks for an empty file too, with a single request for 0 bytes at offset 0,
  // so this must be served like any other chunk.
  peer().get_file(vx::pki::sha1(""), 0, 0);
  ASSERT_TRUE(peer_got(2));
  EXPECT_EQ(peer().received.back(), "FILE da39a3ee5e6b4b0d3255bfef95601890afd80709 0 0");
  peer().answer(vx::pki::sha1(""), "clean");
  ASSERT_TRUE(until([&] { return results_.size() == 1; }));
  EXPECT_EQ(results_, strings_t{"empty: clean"});
}

TEST_F(RemoteScanner, a_file_that_shrank_after_it_was_offered_is_refused)
{
  const std::string content(5000, 'x');
  const auto path = write("f", content);
  scan(path, "f");
  ASSERT_TRUE(peer_got(1));
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  // Bytes 0 to 4095 lie within the 5000 offered but beyond the 100 left, so it is the short read
  // that leads to the refusal, not the range asked for.
  peer().get_file(vx::pki::sha1(content), 0, 4096);
  ASSERT_TRUE(peer_got(2));
  EXPECT_EQ(peer().received.back(), "FILE " + hex_sha1(content) + " NOT_AVAILABLE");
  // The uplink drops a refused file unanswered, so the scan ends here.
  ASSERT_TRUE(until([&] { return results_.size() == 1; }));
  // A short read sets no system error of its own; the scan reports it as an input/output error.
  EXPECT_EQ(results_, strings_t{"f: error cannot read file: Input/output error"});
  EXPECT_TRUE(scanner_.entries().empty());
}

TEST_F(RemoteScanner, files_that_cannot_be_scanned_fail_from_the_loop_with_an_empty_handle)
{
  ::mkdir(dir_.file("directory").c_str(), 0700);
  struct case_t {
    std::string path;
    std::string error;
  };
  // The two fail at different steps: a missing file cannot be opened, while a directory can be
  // opened and fails at the first read.
  const case_t cases[] = {
      {dir_.file("missing"), "cannot open file: No such file or directory"},
      {dir_.file("directory"), "cannot read file: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    results_.clear();
    const auto handle = scan(c.path, "f");
    EXPECT_FALSE(handle);
    // The failure must not arrive inside scan(), where the caller does not yet have its handle.
    EXPECT_TRUE(results_.empty());
    // Cancelling an empty handle does nothing: the error is still delivered by the next turn of
    // the loop.
    scanner_.cancel(handle);
    vx::test::run_ready(io_);
    EXPECT_EQ(results_, strings_t{"f: error " + c.error});
  }
  EXPECT_TRUE(scanner_.entries().empty());
  // The files failed before there was a digest to offer, so the provider was never asked for
  // anything.
  EXPECT_EQ(record_->requests, 0);
}

TEST_F(RemoteScanner, cancelling_the_last_scan_of_a_file_withdraws_it)
{
  const auto path = write("f", "abc");
  const auto sha1 = vx::pki::sha1("abc");
  const auto first = scan(path, "first");
  const auto second = scan(path, "second");
  ASSERT_TRUE(peer_got(1));
  // The second scan still needs the verdict, so the offer has to stand and the peer hears nothing.
  scanner_.cancel(first);
  vx::test::settle(io_);
  EXPECT_EQ(peer().received.size(), 1u);
  scanner_.cancel(second);
  ASSERT_TRUE(peer_got(2));
  EXPECT_EQ(peer().received.back(), "CANCEL " + to_hex(sha1));
  EXPECT_TRUE(scanner_.entries().empty());
  // A chunk request already on its way finds nothing.
  peer().get_file(sha1, 0, 3);
  ASSERT_TRUE(peer_got(3));
  EXPECT_EQ(peer().received.back(), "FILE " + to_hex(sha1) + " NOT_AVAILABLE");
  // An answer may cross the CANCEL on its way; with nobody waiting for the digest, it calls no
  // one.
  peer().answer(sha1, "clean");
  vx::test::settle(io_);
  EXPECT_TRUE(results_.empty());
}

TEST_F(RemoteScanner, without_an_uplink_every_waiting_scan_fails)
{
  // Takes away the provider set by the fixture. The scans are still accepted, and their error
  // comes from the loop, not from scan().
  uplink_.set_provider(nullptr);
  scan(write("a", "a"), "a");
  scan(write("b", "b"), "b");
  EXPECT_TRUE(results_.empty());
  vx::test::run_ready(io_);
  EXPECT_EQ(results_, (strings_t{"a: error No uplink configured", "b: error No uplink configured"}));
  EXPECT_TRUE(scanner_.entries().empty());
}

TEST_F(RemoteScanner, a_change_of_uplink_cancels_every_waiting_scan)
{
  scan(write("a", "a"), "a");
  scan(write("b", "b"), "b");
  ASSERT_TRUE(peer_got(1));
  // A record of its own keeps the new provider's peer apart from the old one, which peer() still
  // means.
  auto record = std::make_shared<provider_record_t>();
  uplink_.set_provider(std::make_unique<fake_provider_t>(io_, record));
  // Checked without running the loop: the waiting scans are called back inside set_provider
  // itself.
  EXPECT_EQ(results_, (strings_t{"a: error Canceled", "b: error Canceled"}));
  EXPECT_TRUE(scanner_.entries().empty());
  ASSERT_TRUE(until([&] { return !peer().open(); }));
  scan(write("c", "c"), "c");
  ASSERT_TRUE(until([&] { return !record->peers.empty() && !record->peer().received.empty(); }));
  EXPECT_EQ(record->peer().received, strings_t{"ASSIST " + hex_sha1("c") + " 1"});
}

// A callback may scan the same file again: it is offered afresh.
TEST_F(RemoteScanner, a_callback_may_scan_the_same_file_again)
{
  const auto path = write("f", "abc");
  scanner_.scan(path, [&](std::exception_ptr error, const verdict_t& verdict) {
    results_.push_back(outcome(error, verdict));
    // The finished entry must be out of the way before its callbacks run; otherwise this scan
    // would join a verdict already given and no second offer would be made.
    scan(path, "again");
  });
  ASSERT_TRUE(peer_got(1));
  peer().answer(vx::pki::sha1("abc"), "unknown");
  ASSERT_TRUE(peer_got(2));
  EXPECT_EQ(peer().received, (strings_t{"ASSIST " + hex_sha1("abc") + " 3", "ASSIST " + hex_sha1("abc") + " 3"}));
  EXPECT_EQ(results_, strings_t{"unknown"});
  EXPECT_EQ(scanner_.entries().size(), 1u);
}

// A callback may cancel scans whose callbacks have not run yet, of its own
// file or of another, when the channel is lost: they are never called.
TEST_F(RemoteScanner, a_callback_may_cancel_scans_the_lost_channel_has_not_reached)
{
  const auto a = write("a", "a");
  std::vector<scan_handle_t> doomed;
  scanner_.scan(a, [&](std::exception_ptr error, const verdict_t& verdict) {
    results_.push_back("a1: " + outcome(error, verdict));
    // The list is filled after this scan is started, which is in time because the callback runs
    // from the loop.
    for (const auto& handle : doomed) scanner_.cancel(handle);
  });
  doomed.push_back(scan(a, "a2"));
  // The digests of "a", "b" and "c" begin with 86, e9 and 84, so digest order is c, a, b: c is
  // called, then a1, which cancels a2 and b before their turn.
  doomed.push_back(scan(write("b", "b"), "b"));
  scan(write("c", "c"), "c");
  ASSERT_TRUE(peer_got(1));
  peer().close();
  ASSERT_TRUE(until([&] { return results_.size() == 2; }));
  // Two results are already in; a cancelled scan that was called after all would add a third here.
  vx::test::settle(io_);
  // In digest order, whichever file comes first.
  std::sort(results_.begin(), results_.end());
  EXPECT_EQ(results_, (strings_t{"a1: error End of file", "c: error End of file"}));
  EXPECT_TRUE(scanner_.entries().empty());
  EXPECT_TRUE(uplink_.interests().empty());
}

// A callback may scan its file afresh and cancel every other scan that shared
// its verdict: they are never called, and the fresh scan keeps waiting for
// an offer of its own, which its cancel withdraws.
TEST_F(RemoteScanner, a_callback_may_cancel_the_rest_of_its_verdict_while_its_file_waits_afresh)
{
  const auto path = write("f", "abc");
  const auto sha1 = vx::pki::sha1("abc");
  scan_handle_t again;
  std::vector<scan_handle_t> sharing;
  scanner_.scan(path, [&](std::exception_ptr error, const verdict_t& verdict) {
    results_.push_back("first: " + outcome(error, verdict));
    // Scanning before cancelling matters: the old handles are then cancelled while a new entry
    // exists under the same digest, and must not take the fresh waiter with them.
    again = scan(path, "again");
    for (const auto& handle : sharing) scanner_.cancel(handle);
  });
  sharing.push_back(scan(path, "second"));
  sharing.push_back(scan(path, "third"));
  ASSERT_TRUE(peer_got(1));
  peer().answer(sha1, "clean");
  ASSERT_TRUE(peer_got(2));
  vx::test::settle(io_);
  EXPECT_EQ(results_, strings_t{"first: clean"});
  EXPECT_EQ(peer().received, (strings_t{"ASSIST " + to_hex(sha1) + " 3", "ASSIST " + to_hex(sha1) + " 3"}));
  ASSERT_EQ(scanner_.entries().size(), 1u);
  // The one waiter is the fresh scan; the cancelled ones have not been carried over into its
  // entry.
  EXPECT_EQ(scanner_.entries().begin()->second.waiters.size(), 1u);
  scanner_.cancel(again);
  ASSERT_TRUE(peer_got(3));
  EXPECT_EQ(peer().received.back(), "CANCEL " + to_hex(sha1));
  EXPECT_TRUE(scanner_.entries().empty());
  EXPECT_TRUE(uplink_.interests().empty());
  vx::test::settle(io_);
  EXPECT_EQ(results_, strings_t{"first: clean"});
}

// A callback may withdraw any scan of the verdict it is called for: its own,
// one already called or one not called yet, whichever walk is calling. Only
// the last is left out; nothing that has gone is touched.
TEST_F(RemoteScanner, a_callback_may_cancel_any_scan_of_its_verdict)
{
  // What ends the wait. Each is a separate path through the uplink or the scanner that calls the
  // waiters in turn, and so has to bear a cancel from within.
  enum class trigger_t { no_uplink, lost, new_provider, answer };
  // Which scan s2's callback cancels: itself, s1 before it, or s3 after it.
  enum class target_t { own, called, not_called };
  struct case_t {
    const char* name;
    trigger_t trigger;
    target_t target;
    // The callbacks expected, in order; s3 is missing where it is cancelled before its turn.
    strings_t called;
  };
  const auto all = [](const std::string& outcome) {
    return strings_t{"s1: " + outcome, "s2: " + outcome, "s3: " + outcome};
  };
  const case_t cases[] = {
      {"answer, own", trigger_t::answer, target_t::own, all("clean")},
      {"answer, called", trigger_t::answer, target_t::called, all("clean")},
      {"answer, not called", trigger_t::answer, target_t::not_called, {"s1: clean", "s2: clean"}},
      {"lost, own", trigger_t::lost, target_t::own, all("error End of file")},
      {"lost, called", trigger_t::lost, target_t::called, all("error End of file")},
      {"lost, not called", trigger_t::lost, target_t::not_called, {"s1: error End of file", "s2: error End of file"}},
      {"new provider, own", trigger_t::new_provider, target_t::own, all("error Canceled")},
      {"new provider, called", trigger_t::new_provider, target_t::called, all("error Canceled")},
      {"no uplink, own", trigger_t::no_uplink, target_t::own, all("error No uplink configured")},
      {"no uplink, called", trigger_t::no_uplink, target_t::called, all("error No uplink configured")},
      {"no uplink, not called", trigger_t::no_uplink, target_t::not_called,
       {"s1: error No uplink configured", "s2: error No uplink configured"}},
  };
  const auto path = write("f", "abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own record, uplink and scanner, so nothing left by one trigger reaches
    // the next.
    auto record = std::make_shared<provider_record_t>();
    uplink_t uplink(io_);
    if (c.trigger != trigger_t::no_uplink) uplink.set_provider(std::make_unique<fake_provider_t>(io_, record));
    remote_scanner_t scanner(io_, uplink);

    strings_t called;
    std::vector<scan_handle_t> handles;
    const auto waiter = [&](const std::string& label) {
      return [&, label](std::exception_ptr error, const verdict_t& verdict) {
        called.push_back(label + ": " + outcome(error, verdict));
        // The middle scan does the cancelling, so that one scan has been called before it and one
        // is still to come.
        if (label != "s2") return;
        switch (c.target) {
        case target_t::own: scanner.cancel(handles[1]); break;
        case target_t::called: scanner.cancel(handles[0]); break;
        case target_t::not_called: scanner.cancel(handles[2]); break;
        }
      };
    };
    // All three handles are stored before a callback can use them, since none runs inside scan().
    for (const char* label : {"s1", "s2", "s3"}) handles.push_back(scanner.scan(path, waiter(label)));

    // Closing or answering needs a peer that already holds the offer; without this wait there
    // might be no connection to act on.
    const auto linked = [&] {
      return run_until(io_, [&] { return !record->peers.empty() && !record->peer().received.empty(); });
    };
    switch (c.trigger) {
    case trigger_t::no_uplink: break;
    case trigger_t::lost:
      ASSERT_TRUE(linked());
      record->peer().close();
      break;
    // Replacing a provider by none cancels the waiting scans at once with "Canceled", unlike a
    // scan started with no provider, which fails later with "No uplink configured".
    case trigger_t::new_provider: uplink.set_provider(nullptr); break;
    case trigger_t::answer:
      ASSERT_TRUE(linked());
      record->peer().answer(vx::pki::sha1("abc"), "clean");
      break;
    }
    ASSERT_TRUE(until([&] { return called.size() == c.called.size(); }));
    // The loop above stops at the expected count, so a late call to a cancelled scan would show
    // only after this.
    vx::test::settle(io_);
    EXPECT_EQ(called, c.called);
    EXPECT_TRUE(scanner.entries().empty());
    EXPECT_TRUE(uplink.interests().empty());
  }
}


}  // namespace
