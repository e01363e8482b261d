#include "vx/channel/url/clients.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "io/length_prefixed_message_stream.hpp"
#include "io/send_account.hpp"
#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "lindle/lindle.hpp"
#include "lindle/unavailable.hpp"
#include "lindle_client_ipc.pb.h"
#include "lindle/stand_in.hpp"  // testbed
#include "support/fake_message_stream.hpp"
#include "support/heap_in_use.hpp"
#include "support/log_lines.hpp"
#include "support/protobuf_log_capture.hpp"
#include "support/run_ready.hpp"
#include "support/temp_dir.hpp"
#include "url_channel.pb.h"
#include "vx/channel/url/channel_type.hpp"
#include "vx/channel/url/lindle_share.hpp"
#include "vx/channel/url/url_size.hpp"

namespace {

using namespace vx::channel::url;
using vx::test::fake_message_stream_t;

// Connects straight to the stand-in's socket, as the Lindle service would
// once OrsaD had named it.
class direct_provider_t : public vx::lindle::lindle_t::link_provider_t {
public:
  direct_provider_t(boost::asio::io_context& io, std::string path) : io_(io), path_(std::move(path)) {}

  void get_lindle_link(callback_t callback) override
  {
    boost::asio::post(io_, [this, callback = std::move(callback)] {
      boost::asio::local::stream_protocol::socket socket(io_);
      socket.connect(boost::asio::local::stream_protocol::endpoint(path_));
      callback(nullptr, vx::io::make_length_prefixed_stream(std::move(socket)));
    });
  }

private:
  boost::asio::io_context& io_;
  std::string path_;
};

// A peer's check of `url` with its addresses, as its channel sends it.
std::string check_message(std::uint32_t serial, const std::string& url, const std::vector<std::string>& addresses = {})
{
  ClientMessage message;
  auto* check = message.mutable_check_url();
  check->set_serial(serial);
  check->set_url(url);
  for (const auto& a : addresses) check->add_address(a);
  return message.SerializeAsString();
}

// The answers a peer's channel got, in the order written.
std::vector<UplinkMessage> answers(const fake_message_stream_t::script_t& script)
{
  std::vector<UplinkMessage> result;
  for (const auto& call : script.sends())
    for (const auto& frame : call) {
      UplinkMessage message;
      EXPECT_TRUE(message.ParseFromString(frame));
      result.push_back(message);
    }
  return result;
}

class ClientsTest : public ::testing::Test {
protected:
  ClientsTest()
      : lindle_stand_in_(io_, options(dir_.file("lindle.sock"))),
        provider_(io_, dir_.file("lindle.sock")),
        lindle_(io_, provider_),
        clients_(std::make_unique<clients_t>(io_, lindle_))
  {
    clients_->client_gone.connect([this] { ++gone_; });
  }

  static vx::testbed::lindle_options_t options(const std::string& path)
  {
    vx::testbed::lindle_options_t options;
    options.socket_path = path;
    options.table = vx::testbed::url_table_t::parse(
        "http://adult/ 3\n"
        "http://pirate/ 13,1 legal=http://shop/\n"
        "http://black/ 20\n"
        "http://notice/ 13\n"
        "http://down/ - error=116\n"
        "http://long-legal/ 13 legal=http://shop/" + std::string(max_url_message_size, 'l') + "\n");
    return options;
  }

  // A peer's channel, added under `name`.
  std::shared_ptr<fake_message_stream_t::script_t> add_peer(const std::string& name)
  {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    auto script = stream->script();
    // Each channel a party of its own, as on a link this node opened.
    clients_->add(std::move(stream), name, vx::share::party_t::link(++links_));
    return script;
  }

  bool run_until(const std::function<bool()>& done)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  void settle()
  {
    for (int i = 0; i < 10; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
  }

  vx::test::temp_dir_t dir_;
  boost::asio::io_context io_;
  vx::test::log_lines_t log_;
  vx::testbed::lindle_stand_in_t lindle_stand_in_;
  direct_provider_t provider_;
  vx::lindle::lindle_t lindle_;
  std::unique_ptr<clients_t> clients_;
  int gone_ = 0;
  std::uint64_t links_ = 0;
};

TEST_F(ClientsTest, AnswersEachCheckWithItsSerialAndTheCategoryBits)
{
  auto peer = add_peer("URL channel client 0A0B0C0D 192.0.2.7:4000");
  EXPECT_TRUE(log_.has("Info: URL channel client 0A0B0C0D 192.0.2.7:4000: started"));
  EXPECT_EQ(clients_->size(), 1u);

  peer->push_message(check_message(7, "http://adult/"));
  peer->push_message(check_message(8, "http://pirate/"));
  peer->push_message(check_message(9, "http://black/"));
  peer->push_message(check_message(10, "http://unknown/"));
  peer->push_message(check_message(11, "http://notice/"));
  ASSERT_TRUE(run_until([&] { return answers(*peer).size() == 5; }));

  const auto got = answers(*peer);
  std::map<std::uint32_t, UrlResult> by_serial;
  for (const auto& a : got) {
    ASSERT_EQ(a.kind_case(), UplinkMessage::kUrlResult);
    by_serial[a.url_result().serial()] = a.url_result();
  }
  EXPECT_EQ(by_serial[7].categories(), 4u);
  EXPECT_FALSE(by_serial[7].has_legal_url());
  EXPECT_EQ(by_serial[8].categories(), 4097u);
  EXPECT_EQ(by_serial[8].legal_url(), "http://shop/");
  // The black list has no bit; no categories give 0.
  EXPECT_EQ(by_serial[9].categories(), 0u);
  EXPECT_EQ(by_serial[10].categories(), 0u);
  // An empty legal URL leaves the field out.
  EXPECT_EQ(by_serial[11].categories(), 4096u);
  EXPECT_FALSE(by_serial[11].has_legal_url());
}

// The requesting side takes no answer past the longest check: a legal URL
// longer than any URL checked is answered as an error, so that the channel
// and the other checks on it go on.
TEST_F(ClientsTest, ALegalUrlPastTheBoundIsAnsweredAsAnError)
{
  auto peer = add_peer("URL channel client p");
  peer->push_message(check_message(1, "http://long-legal/"));
  peer->push_message(check_message(2, "http://pirate/"));
  ASSERT_TRUE(run_until([&] { return answers(*peer).size() == 2; }));
  for (const auto& call : peer->sends())
    for (const auto& frame : call) EXPECT_LE(frame.size(), max_url_message_size);
  std::map<std::uint32_t, UplinkMessage> by_serial;
  for (const auto& a : answers(*peer))
    by_serial[a.kind_case() == UplinkMessage::kError ? a.error().serial() : a.url_result().serial()] = a;
  ASSERT_EQ(by_serial[1].kind_case(), UplinkMessage::kError);
  EXPECT_EQ(by_serial[1].error().what(), "Legal URL of " + std::to_string(max_url_message_size + 12) +
                                             " bytes is longer than the " + std::to_string(max_url_size) +
                                             " an answer may have");
  EXPECT_EQ(by_serial[2].url_result().legal_url(), "http://shop/");
  EXPECT_FALSE(peer->destroyed());
}

TEST_F(ClientsTest, AddressesOfOtherLengthsAreSkippedWithADebugLine)
{
  const std::string v4("\x01\x02\x03\x04", 4);
  const std::string five("\x01\x02\x03\x04\xff", 5);
  const std::string v6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  auto peer = add_peer("URL channel client p");
  peer->push_message(check_message(1, "http://adult/", {v4, five, v6}));
  peer->push_message(check_message(2, "http://adult/"));
  ASSERT_TRUE(run_until([&] { return answers(*peer).size() == 2; }));

  EXPECT_TRUE(log_.has("Debug: URL channel client p: ignoring bad address: 01020304ff"));
  const auto& requests = lindle_stand_in_.requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[0].addresses().ip_size(), 2);
  EXPECT_EQ(requests[0].addresses().ip(0).address(), "1.2.3.4");
  EXPECT_EQ(requests[0].addresses().ip(1).address(), "2001:db8::1");
  // No addresses: an empty list, still present.
  EXPECT_TRUE(requests[1].has_addresses());
  EXPECT_EQ(requests[1].addresses().ip_size(), 0);
}

TEST_F(ClientsTest, AnswersFollowLindlesOrderNotTheRequests)
{
  lindle_stand_in_.options().hold = 2;
  auto peer = add_peer("URL channel client p");
  peer->push_message(check_message(100, "http://adult/"));
  peer->push_message(check_message(200, "http://pirate/"));
  ASSERT_TRUE(run_until([&] { return answers(*peer).size() == 2; }));
  const auto got = answers(*peer);
  EXPECT_EQ(got[0].url_result().serial(), 200u);
  EXPECT_EQ(got[0].url_result().categories(), 4097u);
  EXPECT_EQ(got[1].url_result().serial(), 100u);
  EXPECT_EQ(got[1].url_result().categories(), 4u);
}

TEST_F(ClientsTest, LindleFailuresBecomeErrorAnswersAndTheClientStays)
{
  auto peer = add_peer("URL channel client p");
  peer->push_message(check_message(5, "http://down/"));
  ASSERT_TRUE(run_until([&] { return answers(*peer).size() == 1; }));
  auto got = answers(*peer);
  ASSERT_EQ(got[0].kind_case(), UplinkMessage::kError);
  EXPECT_EQ(got[0].error().serial(), 5u);
  EXPECT_EQ(got[0].error().what(), "Lindle is not available");

  // Lindle goes away with a check outstanding.
  lindle_stand_in_.options().silent = true;
  peer->push_message(check_message(6, "http://adult/"));
  ASSERT_TRUE(run_until([&] { return lindle_stand_in_.requests().size() == 2; }));
  lindle_stand_in_.close_connections();
  ASSERT_TRUE(run_until([&] { return answers(*peer).size() == 2; }));
  got = answers(*peer);
  ASSERT_EQ(got[1].kind_case(), UplinkMessage::kError);
  EXPECT_EQ(got[1].error().serial(), 6u);
  EXPECT_TRUE(got[1].error().what().starts_with("Lindle is not available: ")) << got[1].error().what();
  EXPECT_EQ(clients_->size(), 1u);
  EXPECT_EQ(gone_, 0);
}

TEST_F(ClientsTest, AUrlPastTheBoundIsRefusedAndNeverReachesLindle)
{
  auto peer = add_peer("URL channel client p");
  const std::string longest = "http://adult/" + std::string(max_url_size - 13, 'a');
  // One byte past the bound, and the size of a flood seen: refused. At the
  // bound, and an ordinary URL after them: checked.
  peer->push_message(check_message(1, longest + "a"));
  peer->push_message(check_message(2, std::string(30000000, 'u')));
  peer->push_message(check_message(3, longest));
  peer->push_message(check_message(4, "http://adult/"));
  ASSERT_TRUE(run_until([&] { return answers(*peer).size() == 4; }));

  std::map<std::uint32_t, UplinkMessage> by_serial;
  for (const auto& a : answers(*peer)) by_serial[a.has_error() ? a.error().serial() : a.url_result().serial()] = a;
  const std::string bound = " bytes is longer than the " + std::to_string(max_url_size) + " a check may have";
  EXPECT_EQ(by_serial[1].error().what(), "URL of " + std::to_string(max_url_size + 1) + bound);
  EXPECT_EQ(by_serial[2].error().what(), "URL of 30000000" + bound);
  EXPECT_TRUE(by_serial[3].has_url_result());
  EXPECT_EQ(by_serial[4].url_result().categories(), 4u);
  // The first refusal at Info, the next of the same source within the
  // interval at Debug: a peer cannot fill the log with them.
  EXPECT_TRUE(log_.has("Info: URL channel client p: refusing URL of " + std::to_string(max_url_size + 1) + bound));
  EXPECT_TRUE(log_.has("Debug: URL channel client p: refusing URL of 30000000" + bound));
  const auto& requests = lindle_stand_in_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw_url().size(), max_url_size);
  EXPECT_EQ(requests[1].raw_url(), "http://adult/");
  EXPECT_EQ(clients_->size(), 1u);
}

// A peer's channel takes no frame past a check of the longest URL with its
// addresses: a longer one ends the channel before its bytes are held.
TEST_F(ClientsTest, APeersChannelTakesNoFramePastTheLongestCheck)
{
  auto peer = add_peer("URL channel client p");
  EXPECT_EQ(peer->message_limit(), max_url_message_size);
  const std::vector<std::string> addresses(1000, std::string(16, '\x01'));
  const std::string longest = check_message(~std::uint32_t{0}, std::string(max_url_size, 'a'), addresses);
  EXPECT_LE(longest.size(), max_url_message_size);
}

TEST_F(ClientsTest, APeerThatLeavesWithACheckPendingGetsNothingLater)
{
  lindle_stand_in_.options().hold = 2;
  auto leaving = add_peer("URL channel client a");
  auto staying = add_peer("URL channel client b");
  leaving->push_message(check_message(1, "http://adult/"));
  ASSERT_TRUE(run_until([&] { return lindle_stand_in_.requests().size() == 1; }));

  leaving->push_error(std::make_exception_ptr(std::runtime_error("End of file")));
  ASSERT_TRUE(run_until([&] { return gone_ == 1; }));
  EXPECT_EQ(clients_->size(), 1u);
  EXPECT_TRUE(log_.has("Info: URL channel client a: End of file"));
  EXPECT_TRUE(leaving->destroyed());

  // Lindle now answers both; only the client still there hears back.
  staying->push_message(check_message(2, "http://pirate/"));
  ASSERT_TRUE(run_until([&] { return answers(*staying).size() == 1; }));
  settle();
  EXPECT_TRUE(answers(*leaving).empty());
  EXPECT_EQ(answers(*staying)[0].url_result().serial(), 2u);
}

TEST_F(ClientsTest, AMalformedMessageClosesOnlyThatPeer)
{
  struct case_t {
    std::string message;
    std::string text;
  };
  const case_t cases[] = {
      {"garbage", "vx.channel.url.ClientMessage: invalid message format"},
      {ClientMessage().SerializeAsString(), "Unexpected message"},
      // A check without its URL.
      {std::string("\x0a\x02\x08\x01", 4), "vx.channel.url.ClientMessage: invalid message format"},
  };
  auto good = add_peer("URL channel client good");
  int expected_gone = 0;
  // A refused message costs its short error, never protobuf's line of every
  // missing field.
  vx::test::protobuf_log_capture_t protobuf_log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto bad = add_peer("URL channel client bad");
    bad->push_message(c.message);
    // Never read: the first message closed the channel.
    bad->push_message(check_message(1, "http://adult/"));
    ASSERT_TRUE(run_until([&] { return gone_ == expected_gone + 1; }));
    ++expected_gone;
    EXPECT_TRUE(bad->destroyed());
    EXPECT_TRUE(log_.has("Info: URL channel client bad: " + c.text));
    EXPECT_EQ(bad->receive_calls(), 1u);
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u);
  }
  good->push_message(check_message(3, "http://adult/"));
  ASSERT_TRUE(run_until([&] { return answers(*good).size() == 1; }));
  EXPECT_EQ(clients_->size(), 1u);
  // Only the good peer's check ever reached Lindle.
  EXPECT_EQ(lindle_stand_in_.requests().size(), 1u);
}

TEST_F(ClientsTest, ClearCountsEveryClientOutAndDestructionNone)
{
  auto a = add_peer("URL channel client a");
  auto b = add_peer("URL channel client b");
  clients_->clear();
  EXPECT_EQ(gone_, 2);
  EXPECT_EQ(clients_->size(), 0u);
  EXPECT_TRUE(a->destroyed());
  EXPECT_TRUE(b->destroyed());

  auto c = add_peer("URL channel client c");
  c->push_message(check_message(1, "http://adult/"));
  ASSERT_TRUE(run_until([&] { return lindle_stand_in_.requests().size() == 1; }));
  clients_.reset();
  EXPECT_EQ(gone_, 2);
  EXPECT_TRUE(c->destroyed());
  // Its answer, arriving now, finds nobody.
  settle();
}

TEST_F(ClientsTest, TracesWhenTheDebugSwitchIsOn)
{
  debug_ipc = true;
  auto peer = add_peer("URL channel client p");
  peer->push_message(check_message(1, "http://adult/", {std::string("\x01\x02\x03\x04", 4)}));
  ASSERT_TRUE(run_until([&] { return answers(*peer).size() == 1; }));
  debug_ipc = false;
  const auto in = log_.starting_with("Debug: URL channel client p: --> ");
  const auto out = log_.starting_with("Debug: URL channel client p: <-- ");
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(in[0].find("01020304"), std::string::npos) << in[0];
  EXPECT_NE(out[0].find("categories: 4"), std::string::npos) << out[0];
}

TEST(AddressText, Lengths)
{
  EXPECT_EQ(address_text(std::string("\xc0\x00\x02\x01", 4)), "192.0.2.1");
  EXPECT_EQ(address_text(std::string(16, '\0')), "::");
  EXPECT_EQ(address_text(std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\x01", 16)), "::ffff:127.0.0.1");
  EXPECT_EQ(address_text(""), std::nullopt);
  EXPECT_EQ(address_text(std::string(5, 'a')), std::nullopt);
  EXPECT_EQ(address_text(std::string(15, 'a')), std::nullopt);
}

}  // namespace

namespace {

// A Lindle connection that holds what is sent to it until the test lets it
// read, bounded as the Lindle service bounds its connections.
class lindle_stream_t : public fake_message_stream_t {
public:
  using fake_message_stream_t::fake_message_stream_t;
  std::size_t send_queue_limit() const override { return vx::lindle::max_lindle_send_queue; }
};

// Hands out one such connection; any later request fails, as with Lindle gone.
class one_stream_provider_t : public vx::lindle::lindle_t::link_provider_t {
public:
  explicit one_stream_provider_t(boost::asio::io_context& io) : io_(io) {}

  void get_lindle_link(callback_t callback) override
  {
    boost::asio::post(io_, [this, callback = std::move(callback)] {
      if (script) return callback(std::make_exception_ptr(std::runtime_error("no more connections")), nullptr);
      auto stream = std::make_unique<lindle_stream_t>(io_.get_executor());
      script = stream->script();
      script->hold_sends(true);
      callback(nullptr, std::move(stream));
    });
  }

  std::shared_ptr<fake_message_stream_t::script_t> script;

private:
  boost::asio::io_context& io_;
};

class ClientsLindleShareTest : public ::testing::Test {
protected:
  ClientsLindleShareTest() : provider_(io_), lindle_(io_, provider_), clients_(io_, lindle_) {}

  std::shared_ptr<fake_message_stream_t::script_t> add_peer(const std::string& name, const std::string& source)
  {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    auto script = stream->script();
    clients_.add(std::move(stream), name, vx::share::party_t::source(boost::asio::ip::make_address(source)));
    return script;
  }

  // Sends the longest checks on `flooder` until its source is past its
  // share, and the node stops reading its channel.
  void flood_past_share(fake_message_stream_t::script_t& flooder)
  {
    const std::string long_url = "http://flood/" + std::string(max_url_size - 13, 'f');
    for (std::uint32_t serial = 1; serial <= max_lindle_source_bytes / max_url_size + 8; ++serial)
      flooder.push_message(check_message(serial, long_url));
    settle();
    ASSERT_FALSE(flooder.receive_pending()) << "the source is past its share";
  }

  // The fakes only post: once nothing is ready, every step has run.
  void settle() { vx::test::run_ready(io_); }

  // Lets Lindle read everything sent so far, write by write.
  void lindle_reads_all()
  {
    while (provider_.script && provider_.script->send_pending()) {
      provider_.script->complete_send();
      settle();
    }
  }

  // The checks Lindle has been sent, in order.
  std::vector<lq::ClientMessage> lindle_checks() const
  {
    std::vector<lq::ClientMessage> result;
    if (!provider_.script) return result;
    for (const auto& call : provider_.script->sends())
      for (const auto& frame : call) {
        lq::ClientMessage message;
        EXPECT_TRUE(message.ParseFromString(frame));
        result.push_back(message);
      }
    return result;
  }

  void lindle_answers(std::uint32_t serial)
  {
    lq::ServerMessage message;
    message.set_tag(lq::ServerMessage::CHECK_URL_RESPONSE);
    message.set_serial(serial);
    message.mutable_url_result()->set_error(zt::EC_OK);
    message.mutable_url_result()->add_categories(zt::UC_ADULT_CONTENT);
    provider_.script->push_message(message.SerializeAsString());
  }

  // Lindle reads and answers everything, round after round, until nothing
  // more comes.
  void lindle_serves_all()
  {
    for (bool more = true; more;) {
      lindle_reads_all();
      more = false;
      for (const auto& check : lindle_checks()) {
        if (!answered_.insert(check.serial()).second) continue;
        lindle_answers(check.serial());
        more = true;
      }
      settle();
    }
  }

  boost::asio::io_context io_;
  vx::test::log_lines_t log_;
  std::set<std::uint32_t> answered_;
  one_stream_provider_t provider_;
  vx::lindle::lindle_t lindle_;
  clients_t clients_;
};

// A check counts for its source until its answer goes back, not only until
// Lindle reads it: a Lindle that reads everything and answers nothing keeps
// the flooding source held within its share, and another source's check
// reaches Lindle at its turn, after at most one check of the flooder.
TEST_F(ClientsLindleShareTest, ACheckCountsUntilItsAnswerAndAnotherSourcesCheckGoesAtItsTurn)
{
  // Enough of the longest checks to pass the source's share.
  const std::string long_url = "http://flood/" + std::string(max_url_size - 13, 'f');
  const std::size_t flood = max_lindle_source_bytes / max_url_size + 8;
  auto flooder = add_peer("URL channel client flooder", "192.0.2.1");
  for (std::uint32_t serial = 1; serial <= flood; ++serial) flooder->push_message(check_message(serial, long_url));
  settle();
  // Lindle reads all it is given, and answers nothing.
  for (int round = 0; round < 10; ++round) lindle_reads_all();

  // The flooder is held within its share, and nothing of it has failed.
  EXPECT_GT(clients_.lindle_bytes(), max_lindle_source_bytes / 2);
  EXPECT_LE(clients_.lindle_bytes(), max_lindle_source_bytes);
  EXPECT_LT(lindle_checks().size(), flood);
  EXPECT_GT(lindle_.waiting(), 0u);
  EXPECT_TRUE(answers(*flooder).empty());
  EXPECT_FALSE(flooder->receive_pending());
  const auto held = log_.starting_with("Info: URL channel client flooder: ");
  ASSERT_FALSE(held.empty());
  EXPECT_NE(held.back().find(" bytes of its source's checks are under way ("), std::string::npos) << held.back();
  EXPECT_NE(held.back().find("); not reading the channel until "), std::string::npos) << held.back();

  auto honest = add_peer("URL channel client honest", "192.0.2.2");
  honest->push_message(check_message(77, "http://honest/"));
  settle();
  EXPECT_TRUE(answers(*honest).empty());

  // Lindle answers the flooder's checks one at a time: the honest check is
  // given to it at the second room at the latest.
  auto honest_serial = [&]() -> std::optional<std::uint32_t> {
    for (const auto& check : lindle_checks())
      if (check.raw_url() == "http://honest/") return check.serial();
    return std::nullopt;
  };
  std::size_t flooder_answers = 0;
  while (!honest_serial() && flooder_answers < 2) {
    lindle_answers(lindle_checks()[flooder_answers++].serial());
    settle();
    lindle_reads_all();
  }
  ASSERT_TRUE(honest_serial());
  lindle_answers(*honest_serial());
  settle();
  const auto got = answers(*honest);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].kind_case(), UplinkMessage::kUrlResult) << got[0].ShortDebugString();
  EXPECT_EQ(got[0].url_result().serial(), 77u);

  // Lindle answers all: the flooder reads on, every check of it is answered
  // and nothing stays counted.
  for (std::uint32_t serial = 1; serial <= flooder_answers; ++serial) answered_.insert(lindle_checks()[serial - 1].serial());
  answered_.insert(*honest_serial());
  lindle_serves_all();
  EXPECT_EQ(lindle_checks().size(), flood + 1);
  EXPECT_EQ(answers(*flooder).size(), flood);
  EXPECT_EQ(clients_.lindle_bytes(), 0u);
}

// Channels on links of one source share its part however many links it
// has; held channels that go leave their checks with Lindle, counted until
// they are answered.
TEST_F(ClientsLindleShareTest, ChannelsOfOneSourceShareItsPartAndHeldChannelsThatGoLeaveNothingBehind)
{
  const std::string long_url = "http://flood/" + std::string(max_url_size - 13, 'f');
  auto first = add_peer("URL channel client first", "192.0.2.5");
  auto second = add_peer("URL channel client second", "192.0.2.5");
  for (std::uint32_t serial = 1; serial <= 200; ++serial) {
    first->push_message(check_message(serial, long_url));
    second->push_message(check_message(serial, long_url));
  }
  settle();
  // Both channels count for one source: together they stay within one share.
  EXPECT_LE(clients_.lindle_bytes(), max_lindle_source_bytes);
  EXPECT_FALSE(first->receive_pending());
  EXPECT_FALSE(second->receive_pending());

  clients_.clear();
  EXPECT_GT(clients_.lindle_bytes(), 0u);
  lindle_serves_all();
  EXPECT_EQ(clients_.size(), 0u);
  EXPECT_EQ(clients_.lindle_bytes(), 0u);
}

// Many channels of one source open, are held and close while its checks
// are under way: its count and the node's stay those of its checks alone,
// every held check reaches Lindle in the end, and nothing stays counted.
TEST_F(ClientsLindleShareTest, ManyChannelsOfOneSourceHeldAndClosedLeaveItsCountRight)
{
  const std::string long_url = "http://flood/" + std::string(max_url_size - 13, 'f');
  std::vector<std::shared_ptr<fake_message_stream_t::script_t>> checking;
  std::vector<std::shared_ptr<fake_message_stream_t::script_t>> closing;
  for (int n = 0; n < 200; ++n) {
    auto channel = add_peer("URL channel client " + std::to_string(n), "2001:db8:5:6::" + std::to_string(n + 1));
    (n % 2 == 0 ? checking : closing).push_back(channel);
    if (n % 2 == 0) channel->push_message(check_message(1, long_url));
  }
  settle();
  const std::uint64_t under_way = clients_.lindle_bytes();
  EXPECT_LE(under_way, max_lindle_source_bytes);
  std::size_t held = 0;
  for (const auto& channel : checking) held += channel->receive_pending() ? 0 : 1;
  EXPECT_GT(held, 0u) << "the source is past its share";

  for (const auto& channel : closing) channel->push_message("garbage");
  settle();
  EXPECT_EQ(clients_.size(), checking.size());
  EXPECT_EQ(clients_.lindle_bytes(), under_way);

  lindle_serves_all();
  for (const auto& channel : checking) EXPECT_EQ(answers(*channel).size(), 1u);
  EXPECT_EQ(lindle_checks().size(), checking.size());
  EXPECT_EQ(clients_.lindle_bytes(), 0u);
}

// A held channel whose link goes meanwhile learns it only when it reads
// again: neither its held check nor one it received before the end reaches
// Lindle for no one, nor counts for its source, and the channel goes.
TEST_F(ClientsLindleShareTest, AHeldChannelThatEndedSendsNothingWhenItsTurnComes)
{
  auto flooder = add_peer("URL channel client flooder", "192.0.2.1");
  ASSERT_NO_FATAL_FAILURE(flood_past_share(*flooder));
  auto gone = add_peer("URL channel client gone", "192.0.2.1");
  gone->push_message(check_message(1, "http://gone/"));
  settle();
  ASSERT_FALSE(gone->receive_pending()) << "its check is held";
  // Another check came before the end, unread.
  gone->push_message(check_message(2, "http://gone/2"));
  gone->push_error(std::make_exception_ptr(std::runtime_error("link gone")));
  settle();

  lindle_serves_all();
  for (const auto& check : lindle_checks()) EXPECT_EQ(check.raw_url().rfind("http://gone/", 0), std::string::npos);
  EXPECT_TRUE(answers(*gone).empty());
  EXPECT_EQ(clients_.size(), 1u);
  EXPECT_EQ(clients_.lindle_bytes(), 0u);
}

// A check of a few bytes costs the node its queue entry, its completion and
// its hold beside its bytes: a peer sending the shortest checks fills its
// share with as few of them as what they cost allows, not with a hundred
// thousand entries per MiB.
TEST_F(ClientsLindleShareTest, EachCheckWaitingForLindleCountsWhatItsEntryCosts)
{
  auto flooder = add_peer("URL channel client flooder", "192.0.2.1");
  const std::uint32_t checks = 1000;
  for (std::uint32_t serial = 1; serial <= checks; ++serial) flooder->push_message(check_message(serial, "h"));
  settle();
  ASSERT_TRUE(answers(*flooder).empty());
  EXPECT_GE(clients_.lindle_bytes(), checks * vx::io::queued_message_overhead);

  lindle_serves_all();
  EXPECT_EQ(lindle_checks().size(), checks);
  EXPECT_EQ(answers(*flooder).size(), checks);
  EXPECT_EQ(clients_.lindle_bytes(), 0u);
}

// A held channel keeps its check until Lindle has room, in no more than
// the form it came in: a check of many short addresses, parsed, takes
// several times its message, which each of a link's channels would keep. It
// counts with its channel meanwhile, where its source's share bounds it.
TEST_F(ClientsLindleShareTest, AHeldCheckKeepsNoMoreThanItsMessageAndReachesLindleWhole)
{
  auto flooder = add_peer("URL channel client flooder", "192.0.2.1");
  ASSERT_NO_FATAL_FAILURE(flood_past_share(*flooder));

  ClientMessage many;
  many.mutable_check_url()->set_serial(9);
  many.mutable_check_url()->set_url("http://many/");
  const std::size_t address_count = (max_url_message_size - 64) / 6;
  for (std::size_t n = 0; n < address_count; ++n)
    many.mutable_check_url()->add_address(std::string{10, 0, char(n >> 8), char(n)});
  const std::string message = many.SerializeAsString();
  ASSERT_LE(message.size(), max_url_message_size);
  auto second = add_peer("URL channel client second", "192.0.2.1");
  second->push_message(message);
  const std::size_t heap_before = vx::test::heap_in_use();
  settle();
  const std::size_t heap_after = vx::test::heap_in_use();
  ASSERT_FALSE(second->receive_pending()) << "its check is held";
  EXPECT_LE(heap_after > heap_before ? heap_after - heap_before : 0, 2 * message.size());
  EXPECT_EQ(second->kept(), many.check_url().ByteSizeLong()) << "counted with its channel while held";

  lindle_serves_all();
  EXPECT_EQ(second->kept(), 0u);
  EXPECT_EQ(clients_.lindle_bytes(), 0u);
  std::optional<lq::ClientMessage> reached;
  for (const auto& check : lindle_checks())
    if (check.raw_url() == "http://many/") reached = check;
  ASSERT_TRUE(reached);
  ASSERT_EQ(std::size_t(reached->addresses().ip_size()), address_count);
  EXPECT_EQ(reached->addresses().ip(0).address(), "10.0.0.0");
  EXPECT_EQ(reached->addresses().ip(address_count - 1).address(),
            "10.0." + std::to_string((address_count - 1) >> 8 & 0xFF) + "." + std::to_string((address_count - 1) & 0xFF));
}

// How Lindle fails a peer's check, as the requesting node is to hear it.
enum class lindle_fault_t { cannot_connect, no_path, connection_lost, bad_message, silent, no_room, answers_error };

// Gives Lindle connections that fail as the row says; each request its own.
class faulty_lindle_provider_t : public vx::lindle::lindle_t::link_provider_t {
public:
  faulty_lindle_provider_t(boost::asio::io_context& io, lindle_fault_t fault) : io_(io), fault_(fault) {}

  void get_lindle_link(callback_t callback) override
  {
    boost::asio::post(io_, [this, callback = std::move(callback)] {
      if (fault_ == lindle_fault_t::cannot_connect)
        return callback(vx::util::make_exception_ptr(
                            boost::system::error_code(ECONNREFUSED, boost::system::system_category()),
                            "Cannot connect to /run/lindle.sock: Connection refused"),
                        nullptr);
      if (fault_ == lindle_fault_t::no_path)
        return callback(std::make_exception_ptr(std::runtime_error("No path for Lindle from OrsaD")), nullptr);
      auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
      auto script = stream->script();
      if (fault_ == lindle_fault_t::connection_lost)
        script->push_error(std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)));
      if (fault_ == lindle_fault_t::bad_message) script->push_message("\xff\xff\xff");
      if (fault_ == lindle_fault_t::answers_error) {
        lq::ServerMessage answer;
        answer.set_tag(lq::ServerMessage::CHECK_URL_RESPONSE);
        answer.set_serial(1);
        answer.mutable_url_result()->set_error(zt::EC_INVALID_ARGUMENT);
        script->push_message(answer.SerializeAsString());
      }
      callback(nullptr, std::move(stream));
    });
  }

private:
  boost::asio::io_context& io_;
  const lindle_fault_t fault_;
};

// Every way the serving node's Lindle can be unavailable reaches the peer as
// "Lindle is not available: " and the cause, which the requesting node gives
// its client as EC_NO_LINDLE; an error Lindle itself answered goes as it is.
TEST(ClientsLindleFaults, EachFailureWithoutLindlesAnswerSaysLindleIsNotAvailableWithItsCause)
{
  struct row_t {
    lindle_fault_t fault;
    // What the peer's error says; for a Lindle that is not available, after
    // the common beginning.
    std::string cause;
  };
  const std::string eof_text =
      vx::util::exception_text(std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)));
  const std::vector<row_t> rows = {
      {lindle_fault_t::cannot_connect, "Cannot connect to /run/lindle.sock: Connection refused"},
      {lindle_fault_t::no_path, "No path for Lindle from OrsaD"},
      {lindle_fault_t::connection_lost, eof_text},
      {lindle_fault_t::bad_message, ""},
      {lindle_fault_t::silent, "no answer within "},
      {lindle_fault_t::no_room, "checks of "},
      {lindle_fault_t::answers_error, cf_error_code_text(zt::EC_INVALID_ARGUMENT)},
  };
  const std::string no_lindle = "Lindle is not available: ";
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.fault));
    boost::asio::io_context io;
    faulty_lindle_provider_t provider(io, row.fault);
    vx::lindle::lindle_t lindle(io, provider, vx::lindle::lindle_t::default_idle_timeout,
                                row.fault == lindle_fault_t::silent ? std::chrono::milliseconds(1)
                                                                    : vx::lindle::lindle_t::default_check_deadline,
                                row.fault == lindle_fault_t::no_room ? 1 : vx::lindle::max_lindle_send_queue);
    clients_t clients(io, lindle);
    auto stream = std::make_unique<fake_message_stream_t>(io.get_executor());
    auto peer = stream->script();
    clients.add(std::move(stream), "URL channel client p",
                vx::share::party_t::source(boost::asio::ip::make_address("192.0.2.7")));
    peer->push_message(check_message(7, "http://adult/"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answers(*peer).empty() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    const auto got = answers(*peer);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind_case(), UplinkMessage::kError);
    EXPECT_EQ(got[0].error().serial(), 7u);
    const std::string& what = got[0].error().what();
    if (row.fault == lindle_fault_t::answers_error) {
      EXPECT_EQ(what, row.cause);
    } else {
      ASSERT_TRUE(what.starts_with(no_lindle)) << what;
      EXPECT_GT(what.size(), no_lindle.size());
      EXPECT_EQ(what.compare(no_lindle.size(), row.cause.size(), row.cause), 0) << what;
      EXPECT_TRUE(vx::lindle::says_unavailable(what));
    }
    EXPECT_EQ(clients.size(), 1u);
  }
}

}  // namespace
