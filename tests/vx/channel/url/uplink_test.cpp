#include "vx/channel/url/uplink.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "adaptor/lindle/answer.hpp"
#include "cf/error.hpp"

#include "cf/exception.hpp"
#include "support/fake_message_stream.hpp"
#include "support/log_lines.hpp"
#include "support/protobuf_log_capture.hpp"
#include "support/run_ready.hpp"
#include "url_channel.pb.h"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/fake_channel_provider.hpp"
#include "vx/channel/url/channel_type.hpp"
#include "vx/channel/url/uplink_ipc.hpp"
#include "vx/channel/url/url_size.hpp"

namespace {

using namespace vx::channel::url;
using vx::channel::channel_provider_t;
using vx::channel::test::fake_provider_t;
using vx::channel::test::provider_record_t;
using vx::test::fake_message_stream_t;

struct outcome_t {
  std::uint32_t serial;  // the test's own number for the check
  std::exception_ptr error;
  std::uint32_t categories;
  std::string legal_url;
};

// The requesting node's pools as the one share rule reads them: what its
// uids may have waiting for the uplink, and what they may have at it.
TEST(UplinkShares, EachPoolLetsAPartyInAsItsLimitsSay)
{
  using vx::share::verdict_t;
  constexpr std::uint64_t MiB = 1024 * 1024;
  const std::uint64_t longest = vx::io::queued_message_cost(max_url_message_size);
  // A window of 1,024 checks and 1 MiB at the uplink.
  constexpr vx::lindle::window_shares_t window_1024 = vx::lindle::window_shares(1024, 1024 * 1024);
  const struct {
    const char* what;
    vx::share::limits_t limits;
    vx::share::holdings_t held;
    std::uint64_t amount;
    verdict_t expected;
  } cases[] = {
      {"waiting: a uid with nothing waiting, the longest check, nearly all taken", uplink_t::waiting_check_share,
       {.party = 0, .node = 63 * MiB}, longest, verdict_t::admit},
      {"waiting: past its part with only the reserve left", uplink_t::waiting_check_share,
       {.party = MiB, .node = 48 * MiB}, 1, verdict_t::over_share},
      {"waiting: past its part, the reserve and two more left", uplink_t::waiting_check_share,
       {.party = MiB, .node = 48 * MiB - 2}, 1, verdict_t::admit},
      {"waiting: 8 MiB past its part, 18 MiB above the reserve", uplink_t::waiting_check_share,
       {.party = 9 * MiB, .node = 30 * MiB}, 1, verdict_t::admit},
      {"waiting: 19 MiB past its part, 18 MiB above the reserve", uplink_t::waiting_check_share,
       {.party = 20 * MiB, .node = 30 * MiB}, 1, verdict_t::over_share},
      {"waiting: a uid's own bound", uplink_t::waiting_check_share, {.party = 32 * MiB, .node = 32 * MiB}, 1,
       verdict_t::party_full},
      {"waiting: the node's bound", uplink_t::waiting_check_share, {.party = 0, .node = 64 * MiB}, 1,
       verdict_t::node_full},
      {"at the uplink: a uid with none takes the last place", window_1024.checks, {.party = 0, .node = 1023}, 1,
       verdict_t::admit},
      {"at the uplink: one with its guaranteed two finds the reserve only", window_1024.checks,
       {.party = 2, .node = 896}, 1, verdict_t::over_share},
      {"at the uplink: or one place above it", window_1024.checks, {.party = 2, .node = 895}, 1, verdict_t::admit},
      {"at the uplink: one with one takes the reserve", window_1024.checks, {.party = 1, .node = 1023}, 1,
       verdict_t::admit},
      {"at the uplink: a uid alone takes its 449th", window_1024.checks, {.party = 448, .node = 448}, 1,
       verdict_t::admit},
      {"at the uplink: and no 450th", window_1024.checks, {.party = 449, .node = 449}, 1,
       verdict_t::over_share},
      {"bytes at the uplink: the longest check alone", window_1024.bytes, {.party = 0, .node = 0},
       max_url_message_size, verdict_t::admit},
      {"bytes at the uplink: an ordinary check in the last of the window", window_1024.bytes,
       {.party = 0, .node = MiB - 3 * 1024}, 3 * 1024, verdict_t::admit},
      {"bytes at the uplink: a byte more than is left", window_1024.bytes,
       {.party = 0, .node = MiB - 3 * 1024}, 3 * 1024 + 1, verdict_t::node_full},
      {"bytes at the uplink: past its part with only the reserve left", window_1024.bytes,
       {.party = 3 * 1024, .node = MiB - 384 * 1024}, 1, verdict_t::over_share},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vx::share::rule_t(c.limits).check(c.held, c.amount), c.expected);
  }
}

// A window that does not move, for the tests of what the window does not
// decide: one that measures first would give a party only a few places.
constexpr vx::lindle::adaptive_window_limits_t still_window = vx::lindle::fixed_window(1024, 1024 * 1024);

class UplinkTest : public ::testing::Test {
protected:
  UplinkTest()
      : uplink_(std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, uplink_t::default_answer_deadline,
                                           still_window))
  {
  }

  std::shared_ptr<provider_record_t> install_provider()
  {
    auto record = std::make_shared<provider_record_t>();
    uplink_->set_provider(std::make_unique<fake_provider_t>(record));
    return record;
  }

  // Starts a check numbered `n` by the test for `party`; its outcome lands in outcomes_.
  void check(std::uint32_t n, const std::string& url = "http://x/", std::vector<std::string> addresses = {},
             const vx::share::party_t& party = vx::share::party_t::uid(0))
  {
    google::protobuf::RepeatedPtrField<std::string> field;
    for (auto& a : addresses) *field.Add() = a;
    uplink_->check_url(url, field, {party, owner_},
                       [this, n](std::exception_ptr error, std::uint32_t categories, std::string legal) {
                         outcomes_.push_back({n, std::move(error), categories, std::move(legal)});
                       });
  }

  // Completes request `index` with a fresh scripted channel.
  std::shared_ptr<fake_message_stream_t::script_t> give_channel(provider_record_t& record, std::size_t index = 0)
  {
    return vx::channel::test::give_channel(io_, record, index);
  }

  // The fake streams only post: once nothing is ready, every step has run.
  void settle() { vx::test::run_ready(io_); }

  // Runs the loop until `n` checks have their outcome, or long past any
  // deadline of these tests.
  bool run_until_outcomes(std::size_t n)
  {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (outcomes_.size() < n && std::chrono::steady_clock::now() < limit) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return outcomes_.size() >= n;
  }

  // The checks sent on a channel, by serial and URL.
  static std::vector<CheckUrl> sent(const fake_message_stream_t::script_t& script)
  {
    std::vector<CheckUrl> checks;
    for (const auto& call : script.sends())
      for (const auto& frame : call) {
        ClientMessage message;
        EXPECT_TRUE(message.ParseFromString(frame));
        EXPECT_EQ(message.kind_case(), ClientMessage::kCheckUrl);
        checks.push_back(message.check_url());
      }
    return checks;
  }

  static std::string result_message(std::uint32_t serial, std::uint32_t categories, const char* legal = nullptr)
  {
    UplinkMessage message;
    message.mutable_url_result()->set_serial(serial);
    message.mutable_url_result()->set_categories(categories);
    if (legal) message.mutable_url_result()->set_legal_url(legal);
    return message.SerializeAsString();
  }

  static std::string error_message(std::uint32_t serial, const std::string& what)
  {
    UplinkMessage message;
    message.mutable_error()->set_serial(serial);
    message.mutable_error()->set_what(what);
    return message.SerializeAsString();
  }

  boost::asio::io_context io_;
  // The checks' owner: while it lives, their turns come.
  std::shared_ptr<const int> owner_ = std::make_shared<const int>(0);
  vx::test::log_lines_t log_;
  std::vector<outcome_t> outcomes_;
  std::unique_ptr<uplink_t> uplink_;
};

TEST_F(UplinkTest, ChecksQueuedBeforeTheChannelGoOutInOrderInOneBurst)
{
  auto provider = install_provider();
  check(1, "u1", {std::string("\x01\x02\x03\x04", 4)});
  check(2, "u2");
  check(3, "u3");
  // One request, however many checks wait.
  ASSERT_EQ(provider->requests.size(), 1u);
  EXPECT_TRUE(log_.has("Debug: URL channel uplink: requesting channel"));

  auto script = give_channel(*provider);
  settle();
  EXPECT_TRUE(log_.has("Debug: URL channel uplink: channel created"));
  const auto checks = sent(*script);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].serial(), 1u);
  EXPECT_EQ(checks[0].url(), "u1");
  ASSERT_EQ(checks[0].address_size(), 1);
  EXPECT_EQ(checks[0].address(0), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(checks[1].serial(), 2u);
  EXPECT_EQ(checks[2].serial(), 3u);
  // Queued while one write was in flight: the link gathers the rest into the next.
  EXPECT_LE(script->sends().size(), 2u);

  // Sent at once now that there is a channel.
  check(4, "u4");
  settle();
  EXPECT_EQ(sent(*script).back().serial(), 4u);
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(UplinkTest, AnswersAreMatchedBySerialInAnyOrder)
{
  auto provider = install_provider();
  check(1);
  check(2);
  check(3);
  auto script = give_channel(*provider);
  settle();

  script->push_message(result_message(3, 4097, "http://legal/"));
  script->push_message(error_message(1, "Lindle is not available"));
  script->push_message(result_message(2, 0));
  // Already answered: ignored, the channel stays.
  script->push_message(result_message(3, 1));
  settle();

  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_EQ(outcomes_[0].serial, 3u);
  EXPECT_FALSE(outcomes_[0].error);
  EXPECT_EQ(outcomes_[0].categories, 4097u);
  EXPECT_EQ(outcomes_[0].legal_url, "http://legal/");
  EXPECT_EQ(outcomes_[1].serial, 1u);
  EXPECT_EQ(vx::util::exception_text(outcomes_[1].error), "Lindle is not available");
  EXPECT_EQ(outcomes_[1].categories, 0u);
  // Without legal_url: an empty text.
  EXPECT_EQ(outcomes_[2].serial, 2u);
  EXPECT_FALSE(outcomes_[2].error);
  EXPECT_EQ(outcomes_[2].legal_url, "");
  EXPECT_TRUE(log_.has("Debug: URL channel uplink: ignoring unexpected serial: 3"));
  EXPECT_FALSE(script->destroyed());
}

// A serving node whose Lindle is not available says so at the beginning of
// its error's text, the cause after it: the check fails with EC_NO_LINDLE,
// which a local client gets as 116, as when no serving node is reached, and
// the cause stays in the text. Any other text (an error Lindle answered, or
// a node that sends its failure's text alone) is a failure with no code.
TEST_F(UplinkTest, AServingNodesLindleNotAvailableFailsTheCheckWithNoLindle)
{
  struct row_t {
    const char* what;
    zt::ErrorCode code;
  };
  const std::vector<row_t> rows = {
      {"Lindle is not available", zt::EC_NO_LINDLE},
      {"Lindle is not available: Cannot connect to /run/lindle.sock: No such file or directory", zt::EC_NO_LINDLE},
      {"Lindle is not available: No path for Lindle from OrsaD", zt::EC_NO_LINDLE},
      {"Lindle is not available: End of file", zt::EC_NO_LINDLE},
      {"Lindle is not available: Protocol violation", zt::EC_NO_LINDLE},
      {"Lindle is not available: no answer within 60 s", zt::EC_NO_LINDLE},
      {"Lindle is not available: checks of 9 bytes would wait to be written, above the limit of 8", zt::EC_NO_LINDLE},
      {"Lindle is not availablex", zt::EC_UNEXPECTED_ERROR},
      {"Lindle is not available yet", zt::EC_UNEXPECTED_ERROR},
      {"Cannot connect to /run/lindle.sock: No such file or directory", zt::EC_UNEXPECTED_ERROR},
      {"Invalid argument", zt::EC_UNEXPECTED_ERROR},
  };
  auto provider = install_provider();
  for (std::uint32_t n = 1; n <= rows.size(); ++n) check(n);
  auto script = give_channel(*provider);
  settle();
  for (std::uint32_t n = 1; n <= rows.size(); ++n) script->push_message(error_message(n, rows[n - 1].what));
  settle();
  ASSERT_EQ(outcomes_.size(), rows.size());
  for (const auto& outcome : outcomes_) {
    const row_t& row = rows[outcome.serial - 1];
    EXPECT_EQ(vx::adaptor::lindle::failure_code(outcome.error), row.code) << row.what;
    EXPECT_EQ(vx::util::exception_text(outcome.error), row.what);
  }
  EXPECT_FALSE(script->destroyed());
}

// The serving side ends the channel at a frame past max_url_message_size, and
// every check on it with it: a local client's check of the longest URL with
// thousands of addresses (which a client sends as text, three bytes for
// "::") fails alone and the others go on. The channel takes no answer past
// that size either.
TEST_F(UplinkTest, ACheckLargerThanAnUplinkTakesFailsAloneAndIsNeverSent)
{
  auto provider = install_provider();
  check(1, "u1");
  check(2, std::string(max_url_size, 'a'), std::vector<std::string>(5000, std::string(16, '\0')));
  check(3, std::string(max_url_size, 'a'), std::vector<std::string>(1000, std::string(16, '\0')));
  auto script = give_channel(*provider);
  settle();
  EXPECT_EQ(script->message_limit(), max_url_message_size);
  const auto checks = sent(*script);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].url(), "u1");
  EXPECT_EQ(checks[1].address_size(), 1000);
  for (const auto& frame : script->sends().back()) EXPECT_LE(frame.size(), max_url_message_size);
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].serial, 2u);
  EXPECT_EQ(vx::util::exception_text(outcomes_[0].error),
            "URL check of 352160 bytes is larger than the 327680 an uplink takes");

  script->push_message(result_message(checks[0].serial(), 1));
  script->push_message(result_message(checks[1].serial(), 2));
  settle();
  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_FALSE(outcomes_[1].error);
  EXPECT_FALSE(outcomes_[2].error);
  EXPECT_FALSE(script->destroyed());

  // A local party may send such checks at will: its line goes at Info once
  // an interval, another party's first beside it.
  const std::vector<std::string> addresses(5000, std::string(16, '\0'));
  check(4, std::string(max_url_size, 'a'), addresses);
  check(5, std::string(max_url_size, 'a'), addresses, vx::share::party_t::uid(1000));
  const std::string line =
      "URL channel uplink: refusing URL check of 352160 bytes is larger than the 327680 an uplink takes";
  EXPECT_EQ(log_.count("Info: " + line), 2u);
  EXPECT_EQ(log_.count("Debug: " + line), 1u);
}

// Checks wait to be written while the channel comes and while the uplink
// does not read: past the bytes they may hold, a new check fails alone and
// the others go on; once the link has taken them there is room again.
TEST_F(UplinkTest, ChecksWaitingToBeWrittenStayWithinTheirBytes)
{
  const std::string url(2000, 'u');
  CheckUrl one;
  one.set_serial(1);
  one.set_url(url);
  // What each check counts while it waits: its frame and what keeping it costs.
  const std::size_t frame = vx::io::queued_message_cost(uplink_ipc_t::check_url_message(one).size);
  const std::size_t limit = 4 * frame + frame / 2;
  uplink_ = std::make_unique<uplink_t>(io_, limit, uplink_t::default_answer_deadline, still_window);
  auto provider = install_provider();
  for (std::uint32_t n = 1; n <= 6; ++n) check(n, url);
  settle();
  const std::string refusal = "URL checks of " + std::to_string(5 * frame) +
                              " bytes would wait for the uplink, above the limit of " + std::to_string(limit);
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[0].serial, 5u);
  EXPECT_EQ(vx::util::exception_text(outcomes_[0].error), refusal);
  EXPECT_EQ(outcomes_[1].serial, 6u);
  EXPECT_EQ(log_.count("Warning: URL channel uplink: refusing check: " + refusal), 1u);

  // The uplink reads nothing: what the link has not taken still counts.
  auto script = give_channel(*provider);
  script->hold_sends(true);
  settle();
  ASSERT_TRUE(script->send_pending());
  check(7, url);
  settle();
  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_EQ(outcomes_[2].serial, 7u);
  ASSERT_TRUE(outcomes_[2].error);

  // The first write done, the link has room for one more.
  script->complete_send();
  settle();
  check(8, url);
  settle();
  EXPECT_EQ(outcomes_.size(), 3u);
  while (script->send_pending()) {
    script->complete_send();
    settle();
  }
  const auto checks = sent(*script);
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks.back().url(), url);
  for (const auto& sent_check : checks) script->push_message(result_message(sent_check.serial(), 1));
  settle();
  ASSERT_EQ(outcomes_.size(), 8u);
  for (std::size_t n = 3; n < outcomes_.size(); ++n) EXPECT_FALSE(outcomes_[n].error);
}

// The uplink serves this node's checks in the order they come: a local
// party that floods would keep every other's checks behind its own there.
// Only a window of checks is written, and past it what keeps a party within
// its guaranteed part (two checks) beside others that hold the window; the
// rest wait here by turns of party, and a check of a party that comes
// behind a flood is written next.
TEST_F(UplinkTest, ChecksAreWrittenByTurnsOfPartyWithinTheWindow)
{
  uplink_ = std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, uplink_t::default_answer_deadline,
                                       vx::lindle::fixed_window(2, 1024 * 1024));
  auto provider = install_provider();
  for (std::uint32_t n = 1; n <= 5; ++n) check(n, "flood" + std::to_string(n), {}, vx::share::party_t::uid(1000));
  check(6, "honest", {}, vx::share::party_t::uid(0));
  auto script = give_channel(*provider);
  settle();
  auto urls = [&] {
    std::vector<std::string> written;
    for (const auto& c : sent(*script)) written.push_back(c.url());
    return written;
  };
  EXPECT_EQ(urls(), (std::vector<std::string>{"flood1", "honest", "flood2"}));
  EXPECT_EQ(uplink_->checks_at_uplink(), 3u);

  // Answers let the rest in, the flood's in its order, never more at the
  // uplink than the window and a guaranteed part past it.
  std::size_t answered = 0;
  while (answered < 6) {
    const auto written = sent(*script);
    ASSERT_GT(written.size(), answered);
    script->push_message(result_message(written[answered].serial(), 1));
    settle();
    ++answered;
    EXPECT_LE(sent(*script).size(), answered + 3);
  }
  EXPECT_EQ(urls(), (std::vector<std::string>{"flood1", "honest", "flood2", "flood3", "flood4", "flood5"}));
  ASSERT_EQ(outcomes_.size(), 6u);
  EXPECT_EQ(uplink_->checks_at_uplink(), 0u);
}

// Checks may be slow at the uplink: a party alone may take the whole
// window, but another party's guaranteed part (two checks) still goes at
// once, and once the window is shared the first holds no more than its
// share of it.
TEST_F(UplinkTest, APartysUnansweredChecksLeaveTheOthersRoomAtTheUplink)
{
  constexpr vx::lindle::adaptive_window_limits_t window = vx::lindle::fixed_window(64, 1024 * 1024);
  uplink_ = std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, uplink_t::default_answer_deadline,
                                       window);
  auto provider = install_provider();
  for (std::uint32_t n = 1; n <= 100; ++n) check(n, "slow", {}, vx::share::party_t::uid(1000));
  auto script = give_channel(*provider);
  settle();
  const std::size_t slow = sent(*script).size();
  EXPECT_EQ(slow, window.ceiling);
  for (std::uint32_t n = 101; n <= 103; ++n) check(n, "other", {}, vx::share::party_t::uid(0));
  settle();
  auto written = sent(*script);
  ASSERT_EQ(written.size(), slow + 2);
  EXPECT_EQ(written.back().url(), "other");
  // The slow party's answers free places by turns: it takes none of them
  // while past its share.
  for (std::size_t i = 0; i < 24; ++i) script->push_message(result_message(written[i].serial(), 1));
  settle();
  written = sent(*script);
  ASSERT_EQ(written.size(), slow + 3);
  EXPECT_EQ(written[slow + 1].url(), "other");
  EXPECT_EQ(written[slow + 2].url(), "other");
  EXPECT_EQ(outcomes_.size(), 24u);
}

// A party alone may take the window's bytes; a smaller check of another
// party, with nothing there, goes beside them at once, and the first party
// then holds no more than its share.
TEST_F(UplinkTest, ALargeCheckThatMustWaitKeepsNoOtherPartysWaiting)
{
  auto provider = install_provider();
  const std::string large(250 * 1024, 'l');
  for (std::uint32_t n = 1; n <= 3; ++n) check(n, large, {}, vx::share::party_t::uid(1000));
  auto script = give_channel(*provider);
  settle();
  auto large_ones = [&] {
    std::size_t n = 0;
    for (const auto& c : sent(*script)) n += c.url() == large ? 1 : 0;
    return n;
  };
  ASSERT_EQ(sent(*script).size(), 3u);
  EXPECT_EQ(large_ones(), 3u) << "alone, the party takes the window";
  check(4, "small", {}, vx::share::party_t::uid(0));
  check(5, large, {}, vx::share::party_t::uid(1000));
  settle();
  ASSERT_EQ(sent(*script).size(), 4u);
  EXPECT_EQ(sent(*script).back().url(), "small");
  // The first party, past its share now, waits for its checks' answers.
  script->push_message(result_message(sent(*script)[0].serial(), 1));
  settle();
  EXPECT_EQ(sent(*script).size(), 4u);
}

// One uid's long checks fill most of the window's bytes. Another uid's long
// check, with nothing at the uplink then, is not given the reserve, which
// it would take far past its guaranteed part: it keeps its turn for room.
// Other uids, with nothing at the uplink, still have their ordinary checks
// written past it; the long check goes once answers make its room.
TEST_F(UplinkTest, AUidWaitingForRoomKeepsNoUidWithNothingThereWaiting)
{
  auto provider = install_provider();
  const std::string large(250 * 1024, 'l');
  const std::string other(250 * 1024, 'm');
  for (std::uint32_t n = 1; n <= 5; ++n) check(n, large, {}, vx::share::party_t::uid(1000));
  auto script = give_channel(*provider);
  settle();
  ASSERT_EQ(sent(*script).size(), 4u) << "the fifth waits for room";
  for (std::uint32_t n = 6; n <= 7; ++n) check(n, other, {}, vx::share::party_t::uid(2000));
  settle();
  ASSERT_EQ(sent(*script).size(), 4u) << "the other uid's waits for room above the reserve";
  for (std::uint32_t uid = 1; uid <= 3; ++uid) check(7 + uid, "small", {}, vx::share::party_t::uid(uid));
  settle();
  const auto written = sent(*script);
  ASSERT_EQ(written.size(), 7u);
  for (std::size_t n = 4; n < 7; ++n) EXPECT_EQ(written[n].url(), "small");
  for (std::size_t n = 4; n < 7; ++n) script->push_message(result_message(written[n].serial(), 1));
  settle();
  EXPECT_EQ(outcomes_.size(), 3u);
  EXPECT_EQ(sent(*script).size(), 7u) << "the long checks still wait for their room";
  // The first uid's answers make the room: the kept check goes first.
  for (std::size_t n = 0; n < 3; ++n) script->push_message(result_message(written[n].serial(), 1));
  settle();
  ASSERT_GT(sent(*script).size(), 7u);
  EXPECT_EQ(sent(*script)[7].url(), other);
}

// The longest checks beside other parties' streams of short ones: each is
// written in its party's turn once the window has room for it, and one that
// waits for the room keeps the streams from taking it first.
TEST_F(UplinkTest, ALongCheckIsWrittenInItsTurnBesideStreamsOfShortOnes)
{
  auto provider = install_provider();
  const std::string short_url(2 * 1024, 's');
  const std::string long_url(max_url_size, 'l');
  // Three uids keep 2 KiB checks coming, far more than their shares.
  std::uint32_t n = 0;
  for (int stream = 0; stream < 3; ++stream)
    for (int k = 0; k < 400; ++k)
      check(++n, short_url, {}, vx::share::party_t::uid(static_cast<std::uint32_t>(1000 + stream)));
  auto script = give_channel(*provider);
  settle();
  const std::size_t streamed = sent(*script).size();
  ASSERT_LT(streamed, 1200u);
  // Three more uids, with nothing at the uplink, each check the longest URL.
  for (std::uint32_t uid = 1; uid <= 3; ++uid) check(++n, long_url, {}, vx::share::party_t::uid(uid));
  settle();
  auto long_ones = [&] {
    std::size_t count = 0;
    for (const auto& c : sent(*script)) count += c.url() == long_url ? 1 : 0;
    return count;
  };
  // Each would take its uid far past its guaranteed part, so it goes only
  // in the room above the reserve, which the streams hold: the first keeps
  // its turn.
  EXPECT_EQ(long_ones(), 0u);
  EXPECT_EQ(sent(*script).size(), streamed);
  // The streams' answers make the room, and the long checks have it before
  // the streams: two fit above the reserve at once. A stream left with
  // nothing there has an ordinary check written from the reserve, no more.
  std::set<std::uint32_t> answered;
  auto answer = [&](const CheckUrl& c) {
    if (answered.insert(c.serial()).second) script->push_message(result_message(c.serial(), 1));
  };
  for (const auto& c : sent(*script)) answer(c);
  settle();
  EXPECT_EQ(long_ones(), 2u);
  EXPECT_LE(sent(*script).size(), streamed + 2 + 3);
  // The third has its room once a long one is answered, and the streams go
  // on as theirs are.
  for (const auto& c : sent(*script))
    if (c.url() == long_url) {
      answer(c);
      break;
    }
  settle();
  EXPECT_EQ(long_ones(), 3u);
  const auto written = sent(*script);
  for (const auto& c : written) answer(c);
  settle();
  EXPECT_GT(sent(*script).size(), written.size());
  EXPECT_EQ(outcomes_.size(), written.size());
}

// A client that has gone leaves its waiting checks unsent: the uplink is
// spared them, and the other parties' checks take the window.
TEST_F(UplinkTest, ChecksOfAClientThatHasGoneAreDroppedAtTheirTurn)
{
  uplink_ = std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, uplink_t::default_answer_deadline,
                                       vx::lindle::fixed_window(1, 1024 * 1024));
  auto provider = install_provider();
  auto gone = std::make_shared<const int>(0);
  const google::protobuf::RepeatedPtrField<std::string> none;
  int gone_outcomes = 0;
  for (int n = 0; n < 3; ++n)
    uplink_->check_url("gone" + std::to_string(n), none, {vx::share::party_t::uid(1000), gone},
                       [&](std::exception_ptr, std::uint32_t, std::string) { ++gone_outcomes; });
  check(1, "stays", {}, vx::share::party_t::uid(0));
  auto script = give_channel(*provider);
  settle();
  // The window's one place goes to the first; the other uid, with nothing
  // there, takes the place of the reserve beside it.
  const auto written = sent(*script);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].url(), "stays");
  gone.reset();
  script->push_message(result_message(written[0].serial(), 1));
  settle();
  EXPECT_EQ(sent(*script).size(), 2u);
  script->push_message(result_message(written[1].serial(), 4));
  settle();
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].categories, 4u);
  // Only the one already at the uplink was answered; the others never went.
  EXPECT_EQ(gone_outcomes, 1);
  EXPECT_EQ(sent(*script).size(), 2u);
}

// One party that makes checks faster than the uplink takes them fills its
// share of the room to wait in, not the node's: another party's check is
// still let in.
TEST_F(UplinkTest, OnePartysFloodLeavesAnotherRoomToWait)
{
  auto provider = install_provider();
  const std::string url(200 * 1024, 'u');
  std::uint32_t n = 0;
  while (outcomes_.empty() && n < 1000) {
    check(++n, url, {}, vx::share::party_t::uid(1000));
    settle();
  }
  ASSERT_EQ(outcomes_.size(), 1u);
  const std::string refusal = vx::util::exception_text(outcomes_[0].error);
  EXPECT_NE(refusal.find(" bytes of uid 1000 would wait for the uplink, above its share"), std::string::npos)
      << refusal;
  EXPECT_LE(std::uint64_t{n - 1} * url.size(), uplink_t::max_party_waiting_check_bytes);
  check(++n, url, {}, vx::share::party_t::uid(0));
  check(++n, "http://x/", {}, vx::share::party_t::uid(0));
  settle();
  EXPECT_EQ(outcomes_.size(), 1u) << vx::util::exception_text(outcomes_.back().error);
}

TEST_F(UplinkTest, NoProviderFailsOnlyOnceTheLoopRuns)
{
  check(1);
  check(2);
  EXPECT_TRUE(outcomes_.empty());
  settle();
  ASSERT_EQ(outcomes_.size(), 2u);
  for (const auto& outcome : outcomes_) {
    ASSERT_TRUE(outcome.error);
    try {
      std::rethrow_exception(outcome.error);
    } catch (const channel_provider_t::error_t& e) {
      EXPECT_STREQ(e.what(), "No uplink configured");
      EXPECT_FALSE(e.code());
    } catch (...) {
      ADD_FAILURE() << "not a provider error";
    }
  }
  EXPECT_EQ(outcomes_[0].serial, 1u);
  EXPECT_EQ(outcomes_[1].serial, 2u);
}

TEST_F(UplinkTest, ProviderReplacedCancelsEverythingAndTheAbandonedRequestNeverCompletes)
{
  auto first = install_provider();
  check(1);
  check(2);
  ASSERT_EQ(first->requests.size(), 1u);
  auto abandoned = std::move(first->requests[0]);

  auto second = install_provider();
  EXPECT_TRUE(first->destroyed);
  ASSERT_EQ(outcomes_.size(), 2u);
  for (const auto& outcome : outcomes_) EXPECT_EQ(vx::util::exception_text(outcome.error), "Canceled");
  EXPECT_EQ(outcomes_[0].serial, 1u);

  // The next check asks the new provider, with the next serial.
  check(3);
  ASSERT_EQ(second->requests.size(), 1u);
  auto script = give_channel(*second);
  settle();
  ASSERT_EQ(sent(*script).size(), 1u);
  EXPECT_EQ(sent(*script)[0].serial(), 3u);
}

TEST_F(UplinkTest, ProviderReplacedWhileConnectedDropsTheChannel)
{
  auto first = install_provider();
  check(1);
  auto script = give_channel(*first);
  settle();
  ASSERT_FALSE(script->destroyed());
  install_provider();
  EXPECT_TRUE(script->destroyed());
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(vx::util::exception_text(outcomes_[0].error), "Canceled");
}

// A check made with no provider posts its failure; a provider that comes in
// the same turn has already failed it with "Canceled", and the checks made
// for the new provider must not be failed by the late post.
TEST_F(UplinkTest, AProviderArrivingBeforeThePostedFailureKeepsItsChecks)
{
  check(1);
  auto provider = install_provider();
  check(2);
  settle();
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].serial, 1u);
  EXPECT_EQ(vx::util::exception_text(outcomes_[0].error), "Canceled");

  ASSERT_EQ(provider->requests.size(), 1u);
  auto script = give_channel(*provider);
  settle();
  ASSERT_EQ(sent(*script).size(), 1u);
  script->push_message(result_message(sent(*script)[0].serial(), 2));
  settle();
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_FALSE(outcomes_[1].error);
  EXPECT_EQ(outcomes_[1].categories, 2u);
}

TEST_F(UplinkTest, ChannelCreationFailureFailsEveryCheck)
{
  auto provider = install_provider();
  check(1);
  check(2);
  auto callback = std::move(provider->requests[0]);
  boost::asio::post(io_, [callback] {
    callback(std::make_exception_ptr(channel_provider_t::error_t("Cannot connect to 192.0.2.1:1")), nullptr);
  });
  settle();
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(vx::util::exception_text(outcomes_[0].error), "Cannot connect to 192.0.2.1:1");
  EXPECT_TRUE(log_.has("Error: URL channel uplink: channel creation failed: Cannot connect to 192.0.2.1:1"));

  // No retry: the next check asks again.
  check(3);
  EXPECT_EQ(provider->requests.size(), 2u);
}

TEST_F(UplinkTest, ChannelLossFailsPendingChecksAndSerialsGoOn)
{
  auto provider = install_provider();
  check(1);
  check(2);
  auto script = give_channel(*provider);
  settle();
  script->push_error(std::make_exception_ptr(std::runtime_error("End of file")));
  settle();
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[0].serial, 1u);
  EXPECT_EQ(outcomes_[1].serial, 2u);
  EXPECT_EQ(vx::util::exception_text(outcomes_[1].error), "End of file");
  EXPECT_TRUE(log_.has("Error: URL channel uplink: End of file"));
  EXPECT_TRUE(script->destroyed());

  check(3);
  ASSERT_EQ(provider->requests.size(), 2u);
  auto second = give_channel(*provider, 1);
  settle();
  ASSERT_EQ(sent(*second).size(), 1u);
  EXPECT_EQ(sent(*second)[0].serial(), 3u);
}

TEST_F(UplinkTest, MalformedOrEmptyAnswersCloseTheChannel)
{
  struct case_t {
    std::string message;
    std::string text;
  };
  const case_t cases[] = {
      {UplinkMessage().SerializeAsString(), "Unexpected message"},
      {"garbage", "vx.channel.url.UplinkMessage: invalid message format"},
      // A result without its categories.
      {std::string("\x12\x02\x08\x01", 4), "vx.channel.url.UplinkMessage: invalid message format"},
  };
  // A refused answer costs its short error, never protobuf's line of every
  // missing field.
  vx::test::protobuf_log_capture_t protobuf_log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    outcomes_.clear();
    auto provider = install_provider();
    outcomes_.clear();
    check(1);
    check(2);
    auto script = give_channel(*provider);
    settle();
    script->push_message(c.message);
    script->push_message(result_message(sent(*script)[0].serial(), 1));
    settle();
    ASSERT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(vx::util::exception_text(outcomes_[0].error), c.text);
    EXPECT_EQ(vx::util::exception_text(outcomes_[1].error), c.text);
    EXPECT_TRUE(script->destroyed());
    EXPECT_TRUE(log_.has("Error: URL channel uplink: " + c.text));
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u);
  }
}

TEST_F(UplinkTest, ACallbackMayStartANewCheckDuringTheFailure)
{
  auto provider = install_provider();
  const google::protobuf::RepeatedPtrField<std::string> none;
  uplink_->check_url("u", none, {vx::share::party_t::uid(0), owner_}, [this](std::exception_ptr error, std::uint32_t, std::string) {
    outcomes_.push_back({1, error, 0, {}});
    check(2);
  });
  check(3);
  install_provider();
  // Check 2 was started from inside the failure and is not failed by it.
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[0].serial, 1u);
  EXPECT_EQ(outcomes_[1].serial, 3u);
}

TEST_F(UplinkTest, DestroyingTheUplinkDropsEverythingSilently)
{
  check(1);  // posts the "No uplink configured" failure
  auto provider = install_provider();
  check(2);
  uplink_.reset();
  EXPECT_TRUE(provider->destroyed);
  settle();
  ASSERT_EQ(outcomes_.size(), 1u);  // only the "Canceled" of check 1
}

// Short enough to wait for, long enough that an uplink that answers is never
// taken for a stuck one.
constexpr std::chrono::milliseconds short_deadline{1000};

void expect_no_answer(const std::exception_ptr& error)
{
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const channel_provider_t::error_t& e) {
    // As an uplink that cannot be had: a local client hears EC_NO_LINDLE.
    EXPECT_STREQ(e.what(), "No answer from the uplink within 1 s");
    EXPECT_FALSE(e.code());
  } catch (...) {
    ADD_FAILURE() << "not a provider error: " << vx::util::exception_text(error);
  }
}

// An uplink that answers some checks and not others: each unanswered one
// fails alone at its deadline, and the channel goes on with the rest.
TEST_F(UplinkTest, ACheckWithoutAnAnswerFailsAloneAtItsDeadline)
{
  EXPECT_EQ(uplink_t::default_answer_deadline, std::chrono::seconds(90));
  uplink_ = std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, short_deadline, still_window);
  auto provider = install_provider();
  check(1);
  check(2);
  auto script = give_channel(*provider);
  settle();
  ASSERT_EQ(sent(*script).size(), 2u);
  script->push_message(result_message(2, 8));
  settle();
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].serial, 2u);
  EXPECT_FALSE(outcomes_[0].error);

  ASSERT_TRUE(run_until_outcomes(2));
  EXPECT_EQ(outcomes_[1].serial, 1u);
  expect_no_answer(outcomes_[1].error);
  EXPECT_EQ(outcomes_[1].categories, 0u);
  EXPECT_TRUE(outcomes_[1].legal_url.empty());
  EXPECT_EQ(log_.count("Warning: URL channel uplink: failing check 1: No answer from the uplink within 1 s"), 1u);
  EXPECT_FALSE(script->destroyed());
  // The uplink still holds it: its place stays taken until the answer.
  EXPECT_EQ(uplink_->checks_at_uplink(), 1u);

  // A late answer only frees its place; the channel still carries new checks.
  script->push_message(result_message(1, 1));
  check(3);
  settle();
  EXPECT_TRUE(log_.has("Debug: URL channel uplink: late answer to check 1"));
  EXPECT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(provider->requests.size(), 1u);
  ASSERT_EQ(sent(*script).size(), 3u);
  EXPECT_EQ(sent(*script)[2].serial(), 3u);
  script->push_message(result_message(3, 4));
  settle();
  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_FALSE(outcomes_[2].error);
  EXPECT_EQ(outcomes_[2].categories, 4u);
}

// Each check has its own deadline: the oldest, answered in time, hands the
// wait on to a younger one, which fails a whole deadline after it was made.
TEST_F(UplinkTest, AnAnsweredCheckHandsTheDeadlineOnToTheNextOldest)
{
  uplink_ = std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, short_deadline, still_window);
  auto provider = install_provider();
  check(1);
  auto script = give_channel(*provider);
  settle();
  ASSERT_EQ(sent(*script).size(), 1u);
  std::chrono::steady_clock::time_point second_made;
  // Halfway through check 1's time, so that check 2 is due well after it.
  boost::asio::steady_timer later(io_, short_deadline / 2);
  later.async_wait([&](const boost::system::error_code&) {
    second_made = std::chrono::steady_clock::now();
    check(2);
    script->push_message(result_message(1, 2));
  });
  ASSERT_TRUE(run_until_outcomes(2));
  const auto second_failed = std::chrono::steady_clock::now();
  EXPECT_EQ(outcomes_[0].serial, 1u);
  EXPECT_FALSE(outcomes_[0].error);
  EXPECT_EQ(outcomes_[1].serial, 2u);
  expect_no_answer(outcomes_[1].error);
  // A timer never fires early, so this holds however loaded the machine is;
  // a check failed with the oldest's deadline would fail half a deadline in.
  EXPECT_GE(second_failed - second_made, short_deadline);
}

// Checks due together fail one by one in the order made; a check made from
// inside one of those failures gets its own, later deadline.
TEST_F(UplinkTest, ChecksDueTogetherFailInOrderAndACallbackMayCheckAgain)
{
  uplink_ = std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, short_deadline, still_window);
  auto provider = install_provider();
  const google::protobuf::RepeatedPtrField<std::string> none;
  uplink_->check_url("u", none, {vx::share::party_t::uid(0), owner_}, [this](std::exception_ptr error, std::uint32_t, std::string) {
    outcomes_.push_back({1, error, 0, {}});
    check(3);
  });
  check(2);
  auto script = give_channel(*provider);
  settle();
  ASSERT_TRUE(run_until_outcomes(2));
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[0].serial, 1u);
  expect_no_answer(outcomes_[0].error);
  EXPECT_EQ(outcomes_[1].serial, 2u);
  expect_no_answer(outcomes_[1].error);
  // One Warning for both, the second held back by the throttle.
  EXPECT_EQ(log_.starting_with("Warning: URL channel uplink: failing check ").size(), 1u);

  settle();
  const auto checks = sent(*script);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[2].serial(), 3u);
  script->push_message(result_message(3, 16));
  settle();
  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_EQ(outcomes_[2].serial, 3u);
  EXPECT_FALSE(outcomes_[2].error);
}

// Checks due together fail in one pass: those still waiting are never
// written, not even into the places the others leave, and those the uplink
// holds keep their places until it answers them.
TEST_F(UplinkTest, ChecksPastTheirDeadlineAreNeverWrittenAndKeepTheirPlacesUntilAnswered)
{
  // A party alone takes the four places.
  uplink_ = std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, short_deadline,
                                       vx::lindle::fixed_window(4, 1024 * 1024));
  auto provider = install_provider();
  for (std::uint32_t n = 1; n <= 6; ++n) check(n, "slow", {}, vx::share::party_t::uid(1000));
  auto script = give_channel(*provider);
  settle();
  ASSERT_EQ(sent(*script).size(), 4u);
  ASSERT_TRUE(run_until_outcomes(6));
  for (const auto& outcome : outcomes_) expect_no_answer(outcome.error);
  EXPECT_EQ(sent(*script).size(), 4u);
  EXPECT_EQ(uplink_->checks_at_uplink(), 4u);

  // The places they hold count: a new check of the same party waits, one of
  // a party with nothing there goes; a late answer gives a place back.
  check(7, "later", {}, vx::share::party_t::uid(1000));
  check(8, "other", {}, vx::share::party_t::uid(0));
  settle();
  ASSERT_EQ(sent(*script).size(), 5u);
  EXPECT_EQ(sent(*script).back().url(), "other");
  EXPECT_EQ(uplink_->checks_at_uplink(), 5u);
  script->push_message(result_message(sent(*script)[0].serial(), 1));
  settle();
  EXPECT_EQ(uplink_->checks_at_uplink(), 4u);
  EXPECT_EQ(outcomes_.size(), 6u);
}

// An uplink that never answers a check would hold its place for good: a
// deadline after the check failed, the channel goes, and the next check asks
// for a new one.
TEST_F(UplinkTest, AnUplinkThatNeverAnswersACheckLosesItsChannelADeadlineAfterItFailed)
{
  uplink_ = std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, short_deadline, still_window);
  auto provider = install_provider();
  check(1);
  auto script = give_channel(*provider);
  settle();
  ASSERT_TRUE(run_until_outcomes(1));
  expect_no_answer(outcomes_[0].error);
  EXPECT_FALSE(script->destroyed());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!script->destroyed() && std::chrono::steady_clock::now() < limit) {
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(script->destroyed());
  EXPECT_EQ(uplink_->checks_at_uplink(), 0u);
  EXPECT_EQ(outcomes_.size(), 1u);
  check(2);
  settle();
  EXPECT_EQ(provider->requests.size(), 2u);
}

// The deadline runs from the check: a channel that does not come counts, and
// a check that ran out of time waiting for it is never sent and gives its
// bytes back.
TEST_F(UplinkTest, ACheckWaitingForTheChannelFailsAtItsDeadlineAndIsNeverSent)
{
  CheckUrl one;
  one.set_serial(1);
  one.set_url("http://x/");
  // Room for one check waiting, no more.
  const std::size_t limit = vx::io::queued_message_cost(uplink_ipc_t::check_url_message(one).size);
  uplink_ = std::make_unique<uplink_t>(io_, limit, short_deadline, still_window);
  auto provider = install_provider();
  check(1);
  ASSERT_TRUE(run_until_outcomes(1));
  expect_no_answer(outcomes_[0].error);

  // The request still under way serves the next check alone.
  check(2);
  settle();
  EXPECT_EQ(outcomes_.size(), 1u);
  ASSERT_EQ(provider->requests.size(), 1u);
  auto script = give_channel(*provider);
  settle();
  const auto checks = sent(*script);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].serial(), 2u);
}

// Checks that fail together are told a batch per turn of the loop, in the
// order made, whether the channel goes or their deadline passes: failing
// them all never holds the loop for more than a batch.
TEST_F(UplinkTest, FailingManyChecksTakesABatchPerTurnOfTheLoop)
{
  const std::size_t checks = 3 * vx::lindle::lindle_fail_batch + 5;
  // Runs the loop until every check has its outcome: how many each turn told.
  const auto per_turn = [&](std::size_t before) {
    std::vector<std::size_t> told;
    while (outcomes_.size() < before + checks) {
      const std::size_t now = outcomes_.size();
      io_.restart();
      if (io_.run_one_for(std::chrono::seconds(10)) == 0) break;
      if (outcomes_.size() > now) told.push_back(outcomes_.size() - now);
    }
    return told;
  };
  const auto expect_batches = [&](const std::vector<std::size_t>& told, std::size_t before) {
    ASSERT_EQ(outcomes_.size(), before + checks);
    for (const std::size_t n : told) EXPECT_LE(n, vx::lindle::lindle_fail_batch);
    EXPECT_GE(told.size(), 4u);
    for (std::size_t n = before; n < outcomes_.size(); ++n) {
      EXPECT_EQ(outcomes_[n].serial, n - before + 1);
      EXPECT_TRUE(outcomes_[n].error);
    }
  };

  // The channel goes, with some checks at the uplink and the rest waiting.
  auto provider = install_provider();
  for (std::uint32_t n = 1; n <= checks; ++n) check(n);
  auto script = give_channel(*provider);
  settle();
  ASSERT_GT(uplink_->checks_at_uplink(), 0u);
  script->push_error(std::make_exception_ptr(std::runtime_error("End of file")));
  expect_batches(per_turn(0), 0);

  // Their deadline passes while the channel comes: all are due at once.
  uplink_ = std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, short_deadline, still_window);
  provider = install_provider();
  const std::size_t before = outcomes_.size();
  for (std::uint32_t n = 1; n <= checks; ++n) check(n);
  std::this_thread::sleep_for(short_deadline + std::chrono::milliseconds(100));
  const auto told = per_turn(before);
  expect_batches(told, before);
  for (std::size_t n = before; n < outcomes_.size(); ++n) expect_no_answer(outcomes_[n].error);
}

// One uid's burst of long checks leaves more untaken at once than the link
// may hold: the window's bytes come down to 1 MiB; or the channel stops
// taking them, and takes them again later or goes. Its checks are answered, or fail with the channel,
// and the link (a new one) takes everything from then on, two uids'
// ordinary checks coming a few dozen a turn: the bytes grow back to 9 MiB
// and each of the two has at the uplink what it has beside the other
// without any of that. Grown only up to twice what is held, they stayed at
// 1 MiB: two uids beside each other hold less than half the bytes by their
// shares.
TEST_F(UplinkTest, AfterOneUidsBurstOrAStalledChannelTheBytesGrowBackWhileTwoUidsShareTheWindow)
{
  // The uplink's bytes, and checks enough that only they bound.
  vx::lindle::adaptive_window_limits_t limits = vx::lindle::fixed_window(65536, uplink_window_bytes);
  limits.least_bytes = uplink_window_least_bytes;
  limits.untaken_bytes = uplink_untaken_bytes;
  const auto a = vx::share::party_t::uid(1);
  const auto b = vx::share::party_t::uid(2);
  const auto c = vx::share::party_t::uid(3);
  const std::string ordinary = "http://x/" + std::string(2000, 'o');
  const std::string long_url = "http://x/" + std::string(200 * 1000, 'a');
  enum class before_t { nothing, burst, stalled_then_read, stalled_channel_gone };
  auto at_uplink_of_each = [&](before_t before) {
    outcomes_.clear();
    uplink_ = std::make_unique<uplink_t>(io_, uplink_t::max_waiting_check_bytes, uplink_t::default_answer_deadline,
                                         limits);
    auto provider = install_provider();
    check(1, "http://x/");
    auto script = give_channel(*provider);
    settle();
    std::uint32_t answered = 0;
    auto answer_all = [&] {
      for (const CheckUrl& sent_check : sent(*script))
        if (sent_check.serial() > answered) {
          script->push_message(result_message(sent_check.serial(), 1));
          answered = sent_check.serial();
        }
      settle();
    };
    answer_all();
    if (before != before_t::nothing) {
      // Two checks of 200 KB in one turn: more than the link may leave
      // untaken, before it takes either.
      if (before != before_t::burst) script->hold_sends(true);
      check(2, long_url, {}, a);
      check(3, long_url, {}, a);
      settle();
      if (before == before_t::burst) {
        answer_all();
      } else if (before == before_t::stalled_then_read) {
        script->hold_sends(false);
        script->complete_send();
        settle();
        answer_all();
      } else {
        script->push_error(std::make_exception_ptr(std::runtime_error("End of file")));
        settle();
        EXPECT_EQ(outcomes_.size(), 3u) << "both failed with the channel";
        check(4, "http://x/", {}, a);
        script = give_channel(*provider, 1);
        answered = 0;
        settle();
        answer_all();
      }
    }
    const std::size_t answered_before = sent(*script).size();
    // Never answered: they stay at the uplink.
    for (int turn = 0; turn < 40; ++turn) {
      for (int n = 0; n < 30; ++n) {
        check(100, ordinary, {}, b);
        check(100, ordinary, {}, c);
      }
      settle();
    }
    EXPECT_EQ(sent(*script).size() - answered_before, uplink_->checks_at_uplink());
    return uplink_->checks_at_uplink() / 2;
  };
  const std::size_t without = at_uplink_of_each(before_t::nothing);
  // 1 MiB keeps 640 KiB above its reserve: each of two uids beside each
  // other holds less than a third of it, some 100 checks of 2 KB.
  EXPECT_GT(without, 800u);
  EXPECT_EQ(at_uplink_of_each(before_t::burst), without) << "after one uid's burst";
  EXPECT_EQ(at_uplink_of_each(before_t::stalled_then_read), without) << "once the stalled channel takes again";
  EXPECT_EQ(at_uplink_of_each(before_t::stalled_channel_gone), without) << "on the channel after a stalled one";
}

TEST_F(UplinkTest, TracesWhenTheDebugSwitchIsOn)
{
  debug_ipc = true;
  auto provider = install_provider();
  check(1, "http://x/", {std::string("\x01\x02\x03\x04", 4)});
  auto script = give_channel(*provider);
  settle();
  script->push_message(result_message(1, 3));
  settle();
  debug_ipc = false;
  EXPECT_EQ(log_.starting_with("Debug: URL channel uplink: <-- ").size(), 1u);
  EXPECT_EQ(log_.starting_with("Debug: URL channel uplink: --> ").size(), 1u);
  const auto sent_line = log_.starting_with("Debug: URL channel uplink: <-- ").at(0);
  EXPECT_NE(sent_line.find("01020304"), std::string::npos) << sent_line;
}

}  // namespace
