/*
 * Drives the file uplink from both ends on one event loop: a test offers files by digest and size,
 * a fake provider supplies channels, and the peer on the far side asks for chunks or answers with
 * verdicts. The fixture ties these together through a shared provider record, and outcomes land in
 * results_ as text while the peer's messages are compared as short strings such as "ASSIST a 1".
 * Channel traffic advances when the loop runs, so tests alternate an action with a wait for a
 * condition. Checks made without running the loop in between show what happens inside the call
 * itself.
 */
#include "vx/channel/file/uplink.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "pellow/stand_in_link.hpp"
#include "support/log_lines.hpp"
#include "support/run_ready.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/file/requester.hpp"
#include "vx/channel/file/serving_peer.hpp"

namespace {

using namespace vx::channel::file;
using vx::channel::channel_provider_t;
using vx::test::digest;
using vx::test::fake_provider_t;
using vx::test::provider_record_t;
using vx::test::run_until;
using strings_t = std::vector<std::string>;

// A file's bytes for the uplink, each chunk posted; records what it is asked.
class source_t : public chunk_provider_t {
public:
  source_t(boost::asio::io_context& io, std::string content) : content(std::move(content)), io_(io) {}

  // Answers through the loop and not from inside the call, unless `hold` parks the callback for
  // the test to run later. The error and the bytes are taken at the time of the request, so
  // changing fail_with afterwards does not affect an answer already posted.
  void get_chunk(std::uint64_t offset, std::uint64_t size, callback_t callback) override
  {
    // Recorded before hold or failure is considered, so an empty list proves that the uplink did
    // not try to read at all.
    requests.push_back(std::to_string(offset) + " " + std::to_string(size));
    if (hold) return held.push_back(std::move(callback));
    std::exception_ptr error = fail_with;
    // substr accepts an offset equal to the length and gives an empty string, which zero-size
    // reads at the end of a file rely on; a larger offset would throw std::out_of_range.
    std::string data = error ? std::string() : content.substr(offset, size);
    boost::asio::post(io_, [callback = std::move(callback), error, data]() mutable { callback(error, std::move(data)); });
  }

  std::string content;
  strings_t requests;
  // Null means that reads succeed.
  std::exception_ptr fail_with;
  bool hold = false;
  // Parked callbacks in the order of their requests; they stay here until a test takes them out
  // and calls them.
  std::vector<callback_t> held;

private:
  boost::asio::io_context& io_;
};

// Goes by the position of the alternative in the variant, so reordering the alternatives of
// verdict_t would mislabel results here. On an error the verdict is not looked at.
std::string text(std::exception_ptr error, const verdict_t& verdict)
{
  if (error) return "error " + vx::util::exception_text(error);
  switch (verdict.which()) {
  case 0: return "clean";
  case 1: return "detect " + boost::get<Answer_Detect>(verdict).name();
  default: return "unknown";
  }
}

class Uplink : public ::testing::Test {
protected:
  Uplink() : record_(std::make_shared<provider_record_t>()), uplink_(io_) {}

  // The reference is taken before ownership moves to the uplink; it stays good until the uplink
  // drops the provider, which a later set_provider does. Waiters already present are canceled by
  // this call.
  fake_provider_t& configure()
  {
    auto provider = std::make_unique<fake_provider_t>(io_, record_);
    fake_provider_t& p = *provider;
    uplink_.set_provider(std::move(provider));
    return p;
  }

  source_t& source(std::string content)
  {
    // The sources live on the heap, so references handed out earlier survive the growth of the
    // vector.
    return *sources_.emplace_back(std::make_unique<source_t>(io_, std::move(content)));
  }

  // Offers `name`'s file; its callback writes "<name>: <outcome>" into results_.
  uplink_handle_t offer(const std::string& name, source_t& s, std::uint64_t size)
  {
    // The uplink gets a plain pointer to the source, so the fixture has to own it for as long as
    // the interest may live. The name is captured by copy because the callback runs after this
    // method has returned.
    return uplink_.assist(digest(name), size, &s, [this, name](std::exception_ptr error, verdict_t verdict) {
      results_.push_back(name + ": " + text(error, verdict));
    });
  }
  uplink_handle_t offer(const std::string& name, source_t& s) { return offer(name, s, s.content.size()); }

  bool until(const std::function<bool()>& done) { return run_until(io_, done); }
  vx::test::serving_peer_t& peer() { return record_->peer(); }
  // Waits for at least n messages on the latest channel's peer, counted from that channel's start.
  // Extra messages do not fail it, so tests compare the whole list afterwards. The check for a
  // peer comes first because there is none before a channel has been created.
  bool peer_got(std::size_t n)
  {
    return until([&] { return !record_->peers.empty() && peer().received.size() >= n; });
  }

  vx::test::log_lines_t log_;
  boost::asio::io_context io_;
  std::shared_ptr<provider_record_t> record_;
  std::vector<std::unique_ptr<source_t>> sources_;
  // Declared after the loop, the record and the sources, so that it is destroyed before the things
  // it points to.
  uplink_t uplink_;
  strings_t results_;
};

TEST_F(Uplink, without_a_provider_every_waiter_hears_no_uplink_configured_from_the_loop)
{
  auto& a = source("a");
  offer("a", a);
  offer("b", source("bb"));
  offer("a", a);
  // The failure must not be reported from inside assist; a caller would otherwise be called back
  // before it holds its handle.
  EXPECT_TRUE(results_.empty());
  vx::test::run_ready(io_);
  // Offered as a, b, a but heard as a, a, b: waiters are grouped by file and not called in the
  // order of the offers.
  EXPECT_EQ(results_, (strings_t{"a: error No uplink configured", "a: error No uplink configured",
                                 "b: error No uplink configured"}));
  EXPECT_TRUE(uplink_.interests().empty());
}

TEST_F(Uplink, no_uplink_configured_is_an_error_of_the_provider_without_a_code)
{
  std::exception_ptr seen;
  uplink_.assist(digest("a"), 1, &source("a"), [&](std::exception_ptr error, verdict_t) { seen = error; });
  vx::test::run_ready(io_);
  ASSERT_TRUE(seen);
  try {
    // Catching the provider's error type is part of the check: an exception of another type would
    // escape and fail the test.
    std::rethrow_exception(seen);
  } catch (const channel_provider_t::error_t& e) {
    EXPECT_STREQ(e.what(), "No uplink configured");
    EXPECT_FALSE(e.code());
  }
}

TEST_F(Uplink, files_offered_while_the_channel_is_requested_go_out_in_one_assist)
{
  auto& provider = configure();
  // Keeps the channel request pending, so that the three offers below gather before there is a
  // channel to send them on.
  provider.hold = true;
  offer("b", source("bb"));
  offer("a", source("a"));
  // Another size for the same file joins without changing it.
  offer("b", source("bbbb"));
  EXPECT_TRUE(log_.has("Debug: FILE channel uplink: requesting channel"));
  provider.release();
  ASSERT_TRUE(peer_got(1));
  // Three offers made while the request was pending led to a single request.
  EXPECT_EQ(record_->requests, 1);
  EXPECT_TRUE(log_.has("Debug: FILE channel uplink: channel created"));
  // In digest order.
  EXPECT_EQ(peer().received, strings_t{"ASSIST a 1 b 2"});
  // On the open channel, a new file goes out at once, a known one not again.
  offer("c", source("ccc"));
  offer("a", source("a"));
  ASSERT_TRUE(peer_got(2));
  // peer_got stops at the second message; running what is still ready gives a wrongly repeated
  // offer of "a" the chance to show up before the lists are compared.
  vx::test::run_ready(io_);
  EXPECT_EQ(peer().received, (strings_t{"ASSIST a 1 b 2", "ASSIST c 3"}));
  EXPECT_EQ(record_->requests, 1);
}

TEST_F(Uplink, chunk_requests_are_served_from_the_first_waiters_file)
{
  configure();
  // Same digest and size but different bytes, so the content of a chunk tells which of the two
  // sources was read.
  auto& first = source(std::string(100, 'x'));
  auto& second = source(std::string(100, 'y'));
  offer("a", first);
  offer("a", second);
  offer("empty", source(""));
  ASSERT_TRUE(peer_got(1));
  peer().get_file(digest("a"), 10, 20);
  // Offset 100 with size 0 in a file of 100 bytes: 100 + 0 does not pass the end, so it is served
  // as an empty chunk and not refused.
  peer().get_file(digest("a"), 100, 0);
  peer().get_file(digest("empty"), 0, 0);
  peer().get_file(digest("never"), 0, 1);
  // One ASSIST for both files plus four replies.
  ASSERT_TRUE(peer_got(5));
  // Answered as each is ready: an unknown file at once, the others once
  // their bytes are read.
  strings_t answers(peer().received.begin() + 1, peer().received.end());
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(peer().received.front(), "ASSIST a 100 empty 0");
  EXPECT_EQ(answers, (strings_t{"FILE a 10 20", "FILE a 100 0", "FILE empty 0 0", "FILE never NOT_AVAILABLE"}));
  // Three chunks for four replies: the refusal of the unknown file carries none.
  EXPECT_EQ(peer().chunks, (strings_t{std::string(20, 'x'), "", ""}));
  EXPECT_EQ(first.requests, (strings_t{"10 20", "100 0"}));
  EXPECT_TRUE(second.requests.empty());
}

// The range is checked before anything is read or allocated for it: a range
// outside the file offered, or larger than a frame, is refused, and the file's
// waiters learn that the uplink will not answer.
TEST_F(Uplink, a_chunk_outside_the_file_offered_is_refused_before_it_is_read)
{
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct case_t {
    const char* name;
    std::uint64_t offered;
    std::uint64_t offset;
    std::uint64_t size;
  };
  // Two cases are there to defeat a check written as offset + size <= offered. In 64 bits 1 + max
  // wraps to 0 and max + 2 wraps to 1, and both would pass against 100. The last four offer max
  // bytes, so their ranges lie inside the file and the limit on the chunk size has to refuse them;
  // 2^32 would also become 0 if it were cut to 32 bits.
  const case_t cases[] = {
      {"past the end", 100, 90, 11},
      {"offset past the end", 100, 101, 0},
      {"size wraps the offset around", 100, 1, max},
      {"offset wraps around", 100, max, 2},
      {"whole range too large", max, 0, max},
      {"more than a frame", max, 0, uplink_t::max_chunk_size + 1},
      {"more than a serving node takes in a frame", max, 0, max_request_message_size},
      {"4 GiB at an offset", max, 1000, std::uint64_t{1} << 32},
  };
  configure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    results_.clear();
    auto& s = source("");
    // The size offered is independent of what the source holds: the range is judged by the number
    // given here.
    offer("f", s, c.offered);
    // The channel stays open from case to case, so messages are counted from where the last round
    // ended. A round adds two, the ASSIST and the refusal; in the first round there is no peer
    // yet.
    const std::size_t before = record_->peers.empty() ? 0 : peer().received.size();
    ASSERT_TRUE(peer_got(before + 1));
    peer().get_file(digest("f"), c.offset, c.size);
    ASSERT_TRUE(peer_got(before + 2));
    EXPECT_EQ(peer().received.back(), "FILE f NOT_AVAILABLE");
    EXPECT_TRUE(s.requests.empty());
    ASSERT_TRUE(until([&] { return results_.size() == 1; }));
    EXPECT_EQ(results_, strings_t{"f: error Chunk request out of range"});
    // The interest has to be gone, or the next round's offer of the same digest would join it and
    // no new ASSIST would be sent.
    EXPECT_TRUE(uplink_.interests().empty());
  }
  // At the very end, and as large as allowed, is still served.
  auto& s = source("0123456789");
  offer("g", s);
  ASSERT_TRUE(peer_got(peer().received.size() + 1));
  peer().get_file(digest("g"), 10, 0);
  peer().get_file(digest("g"), 0, 10);
  ASSERT_TRUE(until([&] { return s.requests.size() == 2; }));
  EXPECT_EQ(s.requests, (strings_t{"10 0", "0 10"}));
}

TEST_F(Uplink, a_file_that_cannot_be_read_is_refused_and_its_waiters_fail)
{
  configure();
  auto& s = source("abc");
  s.fail_with = std::make_exception_ptr(std::runtime_error("cannot read file: Input/output error"));
  offer("a", s);
  offer("a", s);
  offer("b", source("b"));
  ASSERT_TRUE(peer_got(1));
  peer().get_file(digest("a"), 0, 3);
  // The ASSIST named both files in one message, so the second message is the refusal.
  ASSERT_TRUE(peer_got(2));
  EXPECT_EQ(peer().received.back(), "FILE a NOT_AVAILABLE");
  ASSERT_TRUE(until([&] { return results_.size() == 2; }));
  // The peer hears just NOT_AVAILABLE, while both waiters get the text of the source's own
  // exception.
  EXPECT_EQ(results_, (strings_t{"a: error cannot read file: Input/output error",
                                 "a: error cannot read file: Input/output error"}));
  // The other file and the channel go on.
  peer().answer(digest("b"), "clean");
  ASSERT_TRUE(until([&] { return results_.size() == 3; }));
  EXPECT_EQ(results_.back(), "b: clean");
  // A read error belongs to its file; it must not be treated as a failure of the channel.
  EXPECT_TRUE(uplink_.linked());
}

TEST_F(Uplink, an_answer_goes_to_every_waiter_of_its_file_and_ends_the_interest)
{
  configure();
  offer("a", source("a"));
  offer("a", source("a"));
  offer("b", source("b"));
  offer("c", source("c"));
  ASSERT_TRUE(peer_got(1));
  // The digest that nobody offered is passed over without an error, and the pair after it still
  // takes effect.
  peer().answer({{digest("a"), "detect Test.Eicar"}, {digest("nobody"), "clean"}, {digest("b"), "unknown"}});
  peer().answer(digest("c"), "clean");
  ASSERT_TRUE(until([&] { return results_.size() == 4; }));
  // Callbacks follow the order of the pairs in the answer, with both waiters of "a" called for the
  // one pair.
  EXPECT_EQ(results_, (strings_t{"a: detect Test.Eicar", "a: detect Test.Eicar", "b: unknown", "c: clean"}));
  EXPECT_TRUE(uplink_.interests().empty());
  // The channel stays open with nothing on it; the same file again is a new
  // interest, offered again.
  offer("a", source("a"));
  ASSERT_TRUE(peer_got(2));
  EXPECT_EQ(peer().received.back(), "ASSIST a 1");
  EXPECT_EQ(record_->requests, 1);
}

TEST_F(Uplink, an_answer_pair_without_a_verdict_fails_the_channel_after_the_pairs_before_it)
{
  configure();
  offer("a", source("a"));
  offer("b", source("b"));
  offer("c", source("c"));
  ASSERT_TRUE(peer_got(1));
  // The pairs are applied one by one: "a" gets its verdict, "b" breaks the protocol, and "c" then
  // fails with the channel although its own pair said clean.
  peer().answer({{digest("a"), "clean"}, {digest("b"), "none"}, {digest("c"), "clean"}});
  ASSERT_TRUE(until([&] { return results_.size() == 3; }));
  EXPECT_EQ(results_, (strings_t{"a: clean", "b: error Protocol violation", "c: error Protocol violation"}));
  EXPECT_TRUE(log_.has("Error: FILE channel uplink: Protocol violation"));
  EXPECT_FALSE(uplink_.linked());
  // The uplink counts as unlinked at once, but the peer notices the close only after the loop has
  // run further.
  ASSERT_TRUE(until([&] { return !peer().open(); }));
}

TEST_F(Uplink, messages_of_the_requesting_role_or_none_fail_the_channel)
{
  struct case_t {
    const char* name;
    std::string body;
    std::string error;
  };
  Post assist;
  assist.mutable_assist()->add_pair()->set_sha1(digest("x"));
  assist.mutable_assist()->mutable_pair(0)->set_size(1);
  Post cancel;
  cancel.mutable_cancel()->add_sha1(digest("x"));
  // The first two bodies are well-formed messages that the serving side has no business sending.
  // The 0xff bytes have their continuation bits set and nothing follows, so there the parsing
  // itself fails and the error names the message type.
  const case_t cases[] = {
      {"assist", assist.SerializeAsString(), "Unexpected message"},
      {"cancel", cancel.SerializeAsString(), "Unexpected message"},
      {"empty", "", "Unexpected message"},
      {"garbage", "\xff\xff", "vx.channel.file.Post: invalid message format"},
  };
  configure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    results_.clear();
    offer("a", source("a"));
    // The round before has brought its channel down, so linked() turns true again only with a new
    // one, and peer() then means the new peer.
    ASSERT_TRUE(until([&] { return uplink_.linked(); }));
    peer().send_bytes(c.body);
    ASSERT_TRUE(until([&] { return results_.size() == 1; }));
    EXPECT_EQ(results_, strings_t{"a: error " + c.error});
    EXPECT_TRUE(log_.has("Error: FILE channel uplink: " + c.error));
  }
  // Each failure had the next offer ask for a new channel.
  EXPECT_EQ(record_->requests, static_cast<int>(std::size(cases)));
}

TEST_F(Uplink, the_last_waiter_withdrawn_cancels_the_file_on_the_channel)
{
  configure();
  auto& s = source("a");
  const auto first = offer("a", s);
  const auto second = offer("a", s);
  ASSERT_TRUE(peer_got(1));
  // A handle stands for one waiter and not for the file, so this leaves the second waiter's
  // interest untouched.
  uplink_.cancel(first);
  // Another waiter is left: nothing is sent.
  vx::test::settle(io_);
  EXPECT_EQ(peer().received, strings_t{"ASSIST a 1"});
  uplink_.cancel(second);
  // Checked without running the loop: the interest ends inside the call to cancel, and the message
  // to the peer follows later.
  EXPECT_TRUE(log_.has("Debug: FILE channel uplink: last interest to file " + to_hex(digest("a")) + " lost"));
  ASSERT_TRUE(peer_got(2));
  EXPECT_EQ(peer().received.back(), "CANCEL a");
  // A chunk request on its way meanwhile is refused.
  peer().get_file(digest("a"), 0, 1);
  ASSERT_TRUE(peer_got(3));
  EXPECT_EQ(peer().received.back(), "FILE a NOT_AVAILABLE");
  // Withdrawn waiters are not called, neither by cancel nor by the chunk refused afterwards.
  EXPECT_TRUE(results_.empty());
}

TEST_F(Uplink, a_file_withdrawn_while_the_channel_is_requested_is_never_offered)
{
  auto& provider = configure();
  provider.hold = true;
  const auto a = offer("a", source("a"));
  offer("b", source("b"));
  uplink_.cancel(a);
  provider.release();
  ASSERT_TRUE(peer_got(1));
  // The offer is made up from the interests left when the channel opens, so "a" appears neither in
  // an ASSIST nor in a CANCEL.
  EXPECT_EQ(peer().received, strings_t{"ASSIST b 1"});
}

TEST_F(Uplink, a_channel_that_opens_with_no_file_left_stays_open_and_idle)
{
  auto& provider = configure();
  provider.hold = true;
  // The interest is gone again before the channel exists, yet the request for the channel is not
  // taken back.
  uplink_.cancel(offer("a", source("a")));
  provider.release();
  ASSERT_TRUE(until([&] { return uplink_.linked(); }));
  vx::test::settle(io_);
  // With no interests left, no ASSIST without files may be sent.
  EXPECT_TRUE(peer().received.empty());
  EXPECT_TRUE(peer().open());
}

TEST_F(Uplink, a_lost_channel_fails_every_waiter_and_the_next_offer_asks_again)
{
  configure();
  offer("a", source("a"));
  offer("b", source("b"));
  ASSERT_TRUE(peer_got(1));
  peer().close();
  ASSERT_TRUE(until([&] { return results_.size() == 2; }));
  EXPECT_EQ(results_, (strings_t{"a: error End of file", "b: error End of file"}));
  EXPECT_TRUE(log_.has("Error: FILE channel uplink: End of file"));
  EXPECT_TRUE(uplink_.interests().empty());
  offer("c", source("c"));
  // The check for a second peer has to come first: until it exists, peer() is the lost channel's,
  // whose ASSIST would already satisfy peer_got(1).
  ASSERT_TRUE(until([&] { return record_->peers.size() == 2 && peer_got(1); }));
  EXPECT_EQ(peer().received, strings_t{"ASSIST c 1"});
  EXPECT_EQ(record_->requests, 2);
}

TEST_F(Uplink, a_provider_that_cannot_give_a_channel_fails_every_waiter)
{
  auto& provider = configure();
  provider.fail_with = std::make_exception_ptr(channel_provider_t::error_t("Cannot connect to 127.0.0.1:1: Connection refused"));
  offer("a", source("a"));
  offer("b", source("b"));
  ASSERT_TRUE(until([&] { return results_.size() == 2; }));
  // The waiters get the provider's message as it is; the words about channel creation are added in
  // the log alone.
  EXPECT_EQ(results_, (strings_t{"a: error Cannot connect to 127.0.0.1:1: Connection refused",
                                 "b: error Cannot connect to 127.0.0.1:1: Connection refused"}));
  EXPECT_TRUE(log_.has("Error: FILE channel uplink: channel creation failed: Cannot connect to 127.0.0.1:1: Connection refused"));
  // Both waiters share one failed request, and the uplink does not retry by itself before failing
  // them.
  EXPECT_EQ(record_->requests, 1);
}

TEST_F(Uplink, a_new_provider_cancels_everything_waiting_and_the_next_offer_uses_it)
{
  auto& first = configure();
  offer("a", source("a"));
  ASSERT_TRUE(peer_got(1));
  auto& old_peer = peer();
  // A request still pending with the old provider is dropped with it.
  first.hold = true;
  old_peer.close();
  ASSERT_TRUE(until([&] { return results_.size() == 1; }));
  offer("b", source("b"));
  // Seen without running the loop: assist asks the provider for a channel within the call.
  EXPECT_EQ(record_->held.size(), 1u);

  // A record of its own keeps the new provider's peers apart from the old one's.
  auto record = std::make_shared<provider_record_t>();
  uplink_.set_provider(std::make_unique<fake_provider_t>(io_, record));
  // The record is shared and outlives the provider, so it can still tell that the provider is
  // gone.
  EXPECT_TRUE(record_->destroyed);
  // "b" hears "Canceled" before set_provider returns, since the loop has not run in between.
  EXPECT_EQ(results_, (strings_t{"a: error End of file", "b: error Canceled"}));
  offer("c", source("c"));
  ASSERT_TRUE(until([&] { return !record->peers.empty() && !record->peer().received.empty(); }));
  EXPECT_EQ(record->peer().received, strings_t{"ASSIST c 1"});

  // Replaced by none: the open channel closes, "Canceled" again.
  uplink_.set_provider(nullptr);
  EXPECT_EQ(results_.back(), "c: error Canceled");
  ASSERT_TRUE(until([&] { return !record->peer().open(); }));
  offer("d", source("d"));
  vx::test::run_ready(io_);
  EXPECT_EQ(results_.back(), "d: error No uplink configured");
}

// A "No uplink configured" already on its way fails nothing that a provider
// given meanwhile now serves.
TEST_F(Uplink, a_provider_given_before_the_posted_failure_runs_wins)
{
  offer("a", source("a"));
  configure();
  EXPECT_EQ(results_, strings_t{"a: error Canceled"});
  offer("b", source("b"));
  ASSERT_TRUE(peer_got(1));
  // The loop has run by now, and with it the failure posted for the first offer; "b" is waiting
  // for a provider that works and must not be hit by it.
  EXPECT_EQ(results_, strings_t{"a: error Canceled"});
  EXPECT_EQ(peer().received, strings_t{"ASSIST b 1"});
}

TEST_F(Uplink, a_chunk_read_before_the_channel_failed_is_not_sent_on_the_next_one)
{
  configure();
  auto& s = source("abc");
  // Parks the read, so that the channel can fail between the chunk request and its answer.
  s.hold = true;
  offer("a", s);
  ASSERT_TRUE(peer_got(1));
  peer().get_file(digest("a"), 0, 3);
  ASSERT_TRUE(until([&] { return s.held.size() == 1; }));
  peer().close();
  ASSERT_TRUE(until([&] { return results_.size() == 1; }));
  // The same digest again on purpose: the late chunk matches a live interest by name, so the
  // digest alone cannot tell that it belongs to the old channel.
  offer("a", s);
  ASSERT_TRUE(until([&] { return record_->peers.size() == 2 && peer_got(1); }));
  // The list is emptied before the calls, so a callback that led to another held read would not
  // change the vector being walked.
  for (auto& callback : std::exchange(s.held, {})) callback(nullptr, "abc");
  vx::test::settle(io_);
  EXPECT_EQ(peer().received, strings_t{"ASSIST a 3"});
}

// Waiters may offer files again from their callbacks: the interest they were
// called for is gone, and after a failure so is the channel.
TEST_F(Uplink, a_waiter_may_offer_again_from_its_callback)
{
  configure();
  auto& s = source("a");
  int calls = 0;
  // Needs a named std::function, as a lambda stored with auto could not refer to itself. Traced:
  // "clean" sets calls to 1 and offers again on the open channel; "End of file" sets it to 2 and
  // offers once more, which takes a new channel. That third interest is still waiting at the end.
  std::function<void(std::exception_ptr, verdict_t)> again = [&](std::exception_ptr error, verdict_t verdict) {
    results_.push_back("again: " + text(error, verdict));
    if (++calls < 3) uplink_.assist(digest("a"), 1, &s, again);
  };
  uplink_.assist(digest("a"), 1, &s, again);
  ASSERT_TRUE(peer_got(1));
  peer().answer(digest("a"), "clean");
  ASSERT_TRUE(peer_got(2));
  EXPECT_EQ(peer().received.back(), "ASSIST a 1");
  peer().close();
  ASSERT_TRUE(until([&] { return record_->peers.size() == 2 && peer_got(1); }));
  EXPECT_EQ(peer().received, strings_t{"ASSIST a 1"});
  EXPECT_EQ(results_, (strings_t{"again: clean", "again: error End of file"}));
}

// A callback may withdraw waiters that have not been called yet, of its own
// file or of another, whichever walk is calling: they are never called, the
// rest are.
TEST_F(Uplink, a_callback_may_withdraw_waiters_not_called_yet)
{
  enum class trigger_t { no_uplink, refused, lost, new_provider, answer, unreadable };
  struct case_t {
    const char* name;
    trigger_t trigger;
    strings_t called;
    // Interests left once the walk is over: the third file's, when the walk
    // was about the first file only.
    std::size_t left;
  };
  const std::string refused = "Cannot connect to 127.0.0.1:1: Connection refused";
  const std::string unreadable = "cannot read file: Input/output error";
  const case_t cases[] = {
      {"no uplink configured", trigger_t::no_uplink,
       {"a1: error No uplink configured", "c: error No uplink configured"}, 0},
      {"channel refused", trigger_t::refused, {"a1: error " + refused, "c: error " + refused}, 0},
      {"channel lost", trigger_t::lost, {"a1: error End of file", "c: error End of file"}, 0},
      {"new provider", trigger_t::new_provider, {"a1: error Canceled", "c: error Canceled"}, 0},
      {"answer", trigger_t::answer, {"a1: clean"}, 1},
      {"unreadable chunk", trigger_t::unreadable, {"a1: error " + unreadable}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record and an uplink for each case, so no waiter or channel is left over from the one
    // before.
    auto record = std::make_shared<provider_record_t>();
    uplink_t uplink(io_);
    if (c.trigger != trigger_t::no_uplink) {
      auto provider = std::make_unique<fake_provider_t>(io_, record);
      if (c.trigger == trigger_t::refused) provider->fail_with = std::make_exception_ptr(channel_provider_t::error_t(refused));
      uplink.set_provider(std::move(provider));
    }
    auto& s = source("a");
    if (c.trigger == trigger_t::unreadable) s.fail_with = std::make_exception_ptr(std::runtime_error(unreadable));

    strings_t called;
    const auto waiter = [&called](const std::string& label) {
      // The label is copied because the inner lambda outlives the call that made it; the list is
      // shared by reference.
      return [&called, label](std::exception_ptr error, verdict_t verdict) {
        called.push_back(label + ": " + text(error, verdict));
      };
    };
    std::vector<uplink_handle_t> doomed;
    // The first waiter called withdraws "a2", the next of its own file, and "b", the next file.
    // "c" shows that a walk over several files goes on past the removed ones. The handles are
    // added to `doomed` after this call, which works because it is captured by reference and no
    // callback runs before they are in.
    uplink.assist(digest("a"), 1, &s, [&](std::exception_ptr error, verdict_t verdict) {
      waiter("a1")(error, verdict);
      for (const auto& handle : doomed) uplink.cancel(handle);
    });
    doomed.push_back(uplink.assist(digest("a"), 1, &s, waiter("a2")));
    doomed.push_back(uplink.assist(digest("b"), 1, &s, waiter("b")));
    uplink.assist(digest("c"), 1, &s, waiter("c"));

    const auto linked = [&] {
      return until([&] { return !record->peers.empty() && !record->peer().received.empty(); });
    };
    switch (c.trigger) {
    case trigger_t::no_uplink:
    // Both fail from the loop without further action.
    case trigger_t::refused: break;
    case trigger_t::lost:
      ASSERT_TRUE(linked());
      record->peer().close();
      break;
    case trigger_t::new_provider: uplink.set_provider(nullptr); break;
    case trigger_t::answer:
      ASSERT_TRUE(linked());
      record->peer().answer(digest("a"), "clean");
      break;
    case trigger_t::unreadable:
      ASSERT_TRUE(linked());
      record->peer().get_file(digest("a"), 0, 1);
      break;
    }
    ASSERT_TRUE(until([&] { return called.size() == c.called.size(); }));
    // A withdrawn waiter that is called late would still be added to the list here, before it is
    // compared.
    vx::test::settle(io_);
    EXPECT_EQ(called, c.called);
    // After an answer or a failed read for "a", its interest has ended and "b" is withdrawn, so
    // "c" alone remains.
    EXPECT_EQ(uplink.interests().size(), c.left);
  }
}

TEST_F(Uplink, traces_show_each_message_when_switched_on)
{
  // A switch of the class and not of one uplink, so it would stay on for later tests if it were
  // not reset.
  uplink_ipc_t::trace = true;
  configure();
  offer("a", source("abc"));
  ASSERT_TRUE(peer_got(1));
  peer().get_file(digest("a"), 0, 3);
  ASSERT_TRUE(peer_got(2));
  peer().answer(digest("a"), "clean");
  ASSERT_TRUE(until([&] { return results_.size() == 1; }));
  uplink_ipc_t::trace = false;
  // In these lines "<--" marks what the uplink sends and "-->" what it receives.
  const auto traces = log_.starting_with("Debug: FILE channel uplink: <-- ");
  ASSERT_EQ(traces.size(), 2u);
  // rfind with position 0 can match only at the start, which makes it a test for a prefix.
  EXPECT_EQ(traces[0].rfind("Debug: FILE channel uplink: <-- ASSIST ", 0), 0u);
  EXPECT_EQ(traces[1].rfind("Debug: FILE channel uplink: <-- FILE ", 0), 0u);
  EXPECT_EQ(log_.starting_with("Debug: FILE channel uplink: --> GET_FILE ").size(), 1u);
  EXPECT_EQ(log_.starting_with("Debug: FILE channel uplink: --> ANSWER ").size(), 1u);
}

}  // namespace
