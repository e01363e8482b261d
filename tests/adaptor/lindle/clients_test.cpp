#include "adaptor/lindle/clients.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "adaptor/lindle/client_ipc.hpp"
#include "adaptor/lindle/request.hpp"
#include "lindle_client_ipc.pb.h"
#include "support/fake_message_stream.hpp"
#include "support/log_lines.hpp"
#include "support/protobuf_log_capture.hpp"
#include "support/run_ready.hpp"
#include "url_channel.pb.h"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/url/uplink.hpp"
#include "vx/channel/url/url_size.hpp"

namespace {

using vx::adaptor::lindle::clients_t;
using vx::channel::channel_provider_t;
using vx::test::fake_message_stream_t;
using script_ptr = std::shared_ptr<fake_message_stream_t::script_t>;

// Hands out a scripted channel for every request, from the event loop.
class scripted_provider_t : public channel_provider_t {
public:
  scripted_provider_t(boost::asio::io_context& io, std::vector<script_ptr>& channels) : io_(io), channels_(channels) {}

  void get_channel(callback_t callback) override
  {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    channels_.push_back(stream->script());
    boost::asio::post(io_, [callback = std::move(callback), stream = std::move(stream)]() mutable {
      callback(nullptr, std::move(stream));
    });
  }

private:
  boost::asio::io_context& io_;
  std::vector<script_ptr>& channels_;
};

lq::ClientMessage request(std::uint32_t serial, const std::string& url, std::vector<std::string> addresses = {},
                          std::vector<int> categories = {})
{
  lq::ClientMessage message;
  message.set_tag(lq::ClientMessage::CHECK_URL_REQUEST);
  message.set_serial(serial);
  message.set_raw_url(url);
  for (const auto& a : addresses) message.mutable_addresses()->add_ip()->set_address(a);
  for (int c : categories) message.add_categories(static_cast<zt::UrlCategory>(c));
  return message;
}

class LindleAdaptorClients : public ::testing::Test {
protected:
  explicit LindleAdaptorClients(
      std::chrono::steady_clock::duration answer_deadline = vx::channel::url::uplink_t::default_answer_deadline)
      // A window that does not move: one that measures first would write
      // only a few of a client's checks at once.
      : uplink_(io_, vx::channel::url::uplink_t::max_waiting_check_bytes, answer_deadline,
                vx::lindle::fixed_window(1024, 1024 * 1024)),
        clients_(std::make_unique<clients_t>(uplink_))
  {
    uplink_.set_provider(std::make_unique<scripted_provider_t>(io_, channels_));
    clients_->client_gone.connect([this] { ++gone_; });
  }
  ~LindleAdaptorClients() override { vx::adaptor::lindle::debug_ipc = false; }

  script_ptr add_client(const std::string& name = "Lindle adaptor client 0",
                        const vx::share::party_t& party = vx::share::party_t::uid(0))
  {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    auto script = stream->script();
    clients_->add(std::move(stream), name, party);
    return script;
  }

  void send(const script_ptr& client, const lq::ClientMessage& message)
  {
    client->push_message(message.SerializePartialAsString());
    vx::test::run_ready(io_);
  }

  // The checks the uplink sent on its channel so far.
  std::vector<vx::channel::url::CheckUrl> checks(std::size_t channel = 0) const
  {
    std::vector<vx::channel::url::CheckUrl> found;
    if (channels_.size() <= channel) return found;
    for (const auto& call : channels_[channel]->sends())
      for (const auto& frame : call) {
        vx::channel::url::ClientMessage message;
        EXPECT_TRUE(message.ParseFromString(frame));
        found.push_back(message.check_url());
      }
    return found;
  }

  void answer(std::uint32_t serial, std::uint32_t categories, const std::string& legal = "", std::size_t channel = 0)
  {
    vx::channel::url::UplinkMessage message;
    message.mutable_url_result()->set_serial(serial);
    message.mutable_url_result()->set_categories(categories);
    if (!legal.empty()) message.mutable_url_result()->set_legal_url(legal);
    channels_.at(channel)->push_message(message.SerializeAsString());
    vx::test::run_ready(io_);
  }

  void answer_error(std::uint32_t serial, const std::string& what)
  {
    vx::channel::url::UplinkMessage message;
    message.mutable_error()->set_serial(serial);
    message.mutable_error()->set_what(what);
    channels_.at(0)->push_message(message.SerializeAsString());
    vx::test::run_ready(io_);
  }

  static std::vector<lq::ServerMessage> responses(const script_ptr& client)
  {
    std::vector<lq::ServerMessage> found;
    for (const auto& call : client->sends())
      for (const auto& frame : call) {
        lq::ServerMessage message;
        EXPECT_TRUE(message.ParseFromString(frame));
        found.push_back(message);
      }
    return found;
  }

  static std::vector<int> categories_of(const lq::ServerMessage& message)
  {
    return {message.url_result().categories().begin(), message.url_result().categories().end()};
  }

  vx::test::log_lines_t log_;
  boost::asio::io_context io_;
  std::vector<script_ptr> channels_;
  vx::channel::url::uplink_t uplink_;
  std::unique_ptr<clients_t> clients_;
  int gone_ = 0;
};

TEST_F(LindleAdaptorClients, ARawRequestGoesToTheUplinkAndIsAnsweredWithTheRequestedCategories)
{
  auto client = add_client();
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: started"));
  send(client, request(77, "http://pirate/", {"192.0.2.1", "bad", "2001:db8::1"}, {1, 13}));
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: check URL: http://pirate/"));
  EXPECT_EQ(log_.count("Warning: Lindle adaptor client 0: ignoring bad address: bad"), 1u);

  const auto sent = checks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url(), "http://pirate/");
  ASSERT_EQ(sent[0].address_size(), 2);
  EXPECT_EQ(sent[0].address(0), std::string("\xc0\x00\x02\x01", 4));
  EXPECT_EQ(sent[0].address(1).size(), 16u);

  answer(sent[0].serial(), 1 | 4 | 4096, "http://shop/");
  const auto got = responses(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag(), lq::ServerMessage::CHECK_URL_RESPONSE);
  EXPECT_EQ(got[0].serial(), 77u);
  EXPECT_EQ(got[0].url_result().error(), zt::EC_OK);
  EXPECT_EQ(categories_of(got[0]), (std::vector<int>{1, 13}));
  EXPECT_EQ(got[0].url_result().piracy_legal_url(), "http://shop/");
}

TEST_F(LindleAdaptorClients, AnswersFollowTheUplinkAndRepeatTheClientsSerials)
{
  auto client = add_client();
  send(client, request(5, "http://a/"));
  send(client, request(5, "http://b/"));  // the client's serials are its own business
  send(client, request(9, "http://c/", {}, {20}));
  const auto sent = checks();
  ASSERT_EQ(sent.size(), 3u);
  answer(sent[2].serial(), 2 | 65536);
  answer_error(sent[0].serial(), "Lindle is not available");
  answer(sent[1].serial(), 0);

  const auto got = responses(client);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].serial(), 9u);
  // Category 20 alone asks for nothing the channel knows: every category.
  EXPECT_EQ(categories_of(got[0]), (std::vector<int>{2, 17}));
  EXPECT_EQ(got[1].serial(), 5u);
  // The serving node's Lindle is not available: the client hears so.
  EXPECT_EQ(got[1].url_result().error(), zt::EC_NO_LINDLE);
  EXPECT_EQ(got[1].url_result().categories_size(), 0);
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: cannot check URL: Lindle is not available"));
  EXPECT_EQ(got[2].serial(), 5u);
  EXPECT_EQ(got[2].url_result().error(), zt::EC_OK);
  EXPECT_EQ(got[2].url_result().categories_size(), 0);
  for (const auto& message : got) EXPECT_TRUE(message.url_result().has_error());
}

TEST_F(LindleAdaptorClients, WithoutUplinkEveryRequestGetsNoLindle)
{
  uplink_.set_provider(nullptr);
  auto client = add_client();
  send(client, request(1, "http://a/"));
  send(client, request(2, "http://b/"));
  const auto got = responses(client);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& message : got) {
    EXPECT_EQ(message.url_result().error(), zt::EC_NO_LINDLE);
    EXPECT_EQ(message.url_result().categories_size(), 0);
  }
  EXPECT_EQ(log_.count("Info: Lindle adaptor client 0: cannot check URL: No uplink configured"), 2u);
  EXPECT_EQ(clients_->size(), 1u);
}

class LindleAdaptorClientsShortDeadline : public LindleAdaptorClients {
protected:
  LindleAdaptorClientsShortDeadline() : LindleAdaptorClients(std::chrono::seconds(1)) {}
};

// An uplink that takes a check and never answers it holds the client's
// request only until the check's deadline, then answers it as when the
// uplink cannot be had.
TEST_F(LindleAdaptorClientsShortDeadline, ACheckTheUplinkNeverAnswersGetsNoLindle)
{
  auto client = add_client();
  send(client, request(7, "http://a/"));
  send(client, request(8, "http://b/"));
  ASSERT_EQ(checks().size(), 2u);
  answer(checks()[1].serial(), 1);
  ASSERT_EQ(responses(client).size(), 1u);

  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (responses(client).size() < 2 && std::chrono::steady_clock::now() < limit) {
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(10));
  }
  const auto got = responses(client);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].serial(), 7u);
  EXPECT_EQ(got[1].url_result().error(), zt::EC_NO_LINDLE);
  EXPECT_EQ(got[1].url_result().categories_size(), 0);
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: cannot check URL: No answer from the uplink within 1 s"));
  EXPECT_EQ(clients_->size(), 1u);
}

TEST_F(LindleAdaptorClients, DecodedAndRawUrls)
{
  auto client = add_client();
  auto decoded = request(1, "");
  decoded.clear_raw_url();
  decoded.mutable_decoded_url()->set_host("h1.h2");
  decoded.mutable_decoded_url()->set_path("/a b");
  auto* parameter = decoded.mutable_decoded_url()->add_parameters();
  parameter->set_name("q");
  parameter->set_value("x&y");
  send(client, decoded);

  auto both = decoded;
  both.set_serial(2);
  both.set_raw_url("http://raw/");
  send(client, both);

  send(client, request(3, ""));  // present but empty

  const auto sent = checks();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url(), "h1.h2/a%20b?q=x%26y");
  EXPECT_EQ(sent[1].url(), "http://raw/");
  EXPECT_EQ(sent[2].url(), "");
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: check URL: "));
}

TEST_F(LindleAdaptorClients, AUrlPastTheBoundIsRefusedAndNeverForwarded)
{
  using vx::channel::url::max_url_size;
  const std::string longest = "http://h/" + std::string(max_url_size - 9, 'a');
  // A decoded path that percent-encoding takes past the bound.
  auto spaces = request(3, "");
  spaces.clear_raw_url();
  spaces.mutable_decoded_url()->set_host("h");
  spaces.mutable_decoded_url()->set_path("/" + std::string(max_url_size / 3, ' '));
  struct row_t {
    lq::ClientMessage message;
    bool forwarded;
  };
  const row_t rows[] = {
      {request(1, longest + "a"), false},
      {request(2, std::string(30000000, 'u')), false},
      {spaces, false},
      {request(4, longest), true},
      {request(5, "http://ordinary/"), true},
  };
  auto client = add_client();
  for (const auto& row : rows) send(client, row.message);

  const auto sent = checks();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url(), longest);
  EXPECT_EQ(sent[1].url(), "http://ordinary/");
  answer(sent[0].serial(), 0);
  answer(sent[1].serial(), 4);
  const auto got = responses(client);
  ASSERT_EQ(got.size(), 5u);
  std::map<std::uint32_t, lq::UrlResult> by_serial;
  for (const auto& response : got) by_serial[response.serial()] = response.url_result();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message.serial());
    EXPECT_EQ(by_serial[row.message.serial()].error(), row.forwarded ? zt::EC_OK : zt::EC_INVALID_ARGUMENT);
  }
  EXPECT_EQ(by_serial[5].categories_size(), 1);
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: refusing URL of 30000000 bytes is longer than the " +
                       std::to_string(max_url_size) + " a check may have"));
  EXPECT_EQ(clients_->size(), 1u);
}

// A client's connection takes no frame past the longest request: the longest
// URL as text with a thousand addresses, or in parts as many as make it.
TEST_F(LindleAdaptorClients, AClientsConnectionTakesNoFramePastTheLongestRequest)
{
  using vx::channel::url::max_url_size;
  auto client = add_client();
  using vx::adaptor::lindle::max_lindle_request_size;
  EXPECT_EQ(client->message_limit(), max_lindle_request_size);
  const auto raw = request(~0u, std::string(max_url_size, 'a'),
                           std::vector<std::string>(1000, "2001:db8:1234:5678:9abc:def0:1234:5678"), {1, 2, 3});
  EXPECT_LE(raw.ByteSizeLong(), max_lindle_request_size);
  auto parts = request(~0u, "");
  parts.clear_raw_url();
  auto& url = *parts.mutable_decoded_url();
  url.set_path("/");
  url.set_host("h");
  // Parts of empty names: the least text for the most framing.
  const std::size_t base = vx::adaptor::lindle::decoded_url_text(url).size();
  url.add_parameters()->set_name("");
  const std::size_t each = vx::adaptor::lindle::decoded_url_text(url).size() - base;
  ASSERT_GT(each, 0u);
  while (base + each * (static_cast<std::size_t>(url.parameters_size()) + 1) <= max_url_size)
    url.add_parameters()->set_name("");
  ASSERT_LE(vx::adaptor::lindle::decoded_url_text(url).size(), max_url_size);
  EXPECT_LE(parts.ByteSizeLong(), max_lindle_request_size);
}

TEST_F(LindleAdaptorClients, APasswordIsMaskedInTheLogButSentAsItIs)
{
  auto client = add_client();
  send(client, request(1, "http://user:secret@host/"));
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: check URL: http://user:***@host/"));
  EXPECT_TRUE(log_.containing("secret").empty());
  const auto sent = checks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url(), "http://user:secret@host/");
}

TEST_F(LindleAdaptorClients, WhatTheClientAndTheUplinkSendCannotForgeOrFloodLogLines)
{
  auto client = add_client();
  const std::string head = "http://host/\nNotice: VexaD 1.0: Ready for service\nError: forged/";
  const std::string url = head + std::string(10'000, 'u');
  send(client, request(5, url, {"bad\r\nWarning: forged"}));
  const auto sent = checks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url(), url);  // only the log line is escaped
  answer_error(sent[0].serial(), "gone\nError: forged by the uplink");

  for (const auto& line : log_.lines) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  const std::string escaped_head = "http://host/\\x0ANotice: VexaD 1.0: Ready for service\\x0AError: forged/";
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: check URL: " + escaped_head +
                       std::string(vx::util::max_logged_text - head.size(), 'u') + "...(" +
                       std::to_string(url.size()) + " bytes)"));
  EXPECT_TRUE(log_.has("Warning: Lindle adaptor client 0: ignoring bad address: bad\\x0D\\x0AWarning: forged"));
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: cannot check URL: gone\\x0AError: forged by the uplink"));
}

TEST_F(LindleAdaptorClients, BadMessagesEndOnlyThatClient)
{
  struct row_t {
    const char* what;
    std::string bytes;
    std::string line;
  };
  auto tag_two = request(1, "http://x/").SerializeAsString();
  tag_two[1] = 2;  // the tag field's value
  auto no_serial = request(1, "http://x/");
  no_serial.clear_serial();
  auto no_url = request(1, "x");
  no_url.clear_raw_url();
  auto no_path = request(1, "x");
  no_path.clear_raw_url();
  no_path.mutable_decoded_url()->set_host("h");
  auto no_name = request(1, "x");
  no_name.clear_raw_url();
  no_name.mutable_decoded_url()->set_path("/");
  no_name.mutable_decoded_url()->add_parameters()->set_value("v");
  auto no_address = request(1, "x");
  no_address.mutable_addresses()->add_ip();
  auto many_without_name = no_name;
  for (int i = 0; i < 20000; ++i) many_without_name.mutable_decoded_url()->add_parameters();
  const std::vector<row_t> rows = {
      {"garbage", "\xff\xff\xff", "lq.ClientMessage: invalid message format"},
      {"empty", "", "lq.ClientMessage: invalid message format"},
      {"tag 2", tag_two, "lq.ClientMessage: invalid message format"},
      {"no serial", no_serial.SerializePartialAsString(), "Protocol violation"},
      {"no URL", no_url.SerializePartialAsString(), "Protocol violation"},
      {"decoded URL without path", no_path.SerializePartialAsString(), "lq.ClientMessage: invalid message format"},
      {"parameter without name", no_name.SerializePartialAsString(), "lq.ClientMessage: invalid message format"},
      {"address without text", no_address.SerializePartialAsString(), "lq.ClientMessage: invalid message format"},
      {"20,000 parameters without name", many_without_name.SerializePartialAsString(),
       "lq.ClientMessage: invalid message format"},
  };
  auto bystander = add_client("bystander");
  // A refused request costs its short error, never protobuf's line of every
  // missing field.
  vx::test::protobuf_log_capture_t protobuf_log;
  for (const auto& row : rows) {
    vx::test::protobuf_log_capture_t::lines().clear();
    const int gone_before = gone_;
    log_.lines.clear();
    auto client = add_client("bad");
    client->push_message(row.bytes);
    // Whatever follows is never read.
    client->push_message(request(2, "http://after/").SerializeAsString());
    vx::test::run_ready(io_);
    EXPECT_EQ(gone_, gone_before + 1) << row.what;
    EXPECT_TRUE(client->destroyed()) << row.what;
    EXPECT_TRUE(responses(client).empty()) << row.what;
    EXPECT_EQ(log_.starting_with("Info: bad: ").size(), 2u) << row.what;  // started, then the failure
    EXPECT_TRUE(log_.has("Info: bad: " + row.line)) << row.what << ": " << ::testing::PrintToString(log_.lines);
    EXPECT_TRUE(log_.containing("check URL").empty()) << row.what;
    EXPECT_EQ(clients_->size(), 1u) << row.what;
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u) << row.what;
  }
  EXPECT_FALSE(bystander->destroyed());
  send(bystander, request(3, "http://still/"));
  ASSERT_EQ(checks().size(), 1u);
}

TEST_F(LindleAdaptorClients, AClientThatLeavesWithChecksPendingGetsNothing)
{
  auto client = add_client();
  send(client, request(1, "http://a/"));
  send(client, request(2, "http://b/"));
  client->push_error(std::make_exception_ptr(std::runtime_error("End of file")));
  vx::test::run_ready(io_);
  EXPECT_EQ(gone_, 1);
  EXPECT_EQ(clients_->size(), 0u);
  EXPECT_EQ(log_.count("Info: Lindle adaptor client 0: End of file"), 1u);

  const auto sent = checks();
  ASSERT_EQ(sent.size(), 2u);  // not withdrawn
  answer(sent[0].serial(), 1);
  answer(sent[1].serial(), 1);
  EXPECT_TRUE(responses(client).empty());
  EXPECT_EQ(gone_, 1);
}

TEST_F(LindleAdaptorClients, DestructionClosesClientsWithoutFiringClientGone)
{
  auto a = add_client("a");
  auto b = add_client("b");
  send(a, request(1, "http://a/"));
  clients_.reset();
  EXPECT_TRUE(a->destroyed());
  EXPECT_TRUE(b->destroyed());
  EXPECT_EQ(gone_, 0);
  const auto sent = checks();
  ASSERT_EQ(sent.size(), 1u);
  answer(sent[0].serial(), 1);  // dropped
}

TEST_F(LindleAdaptorClients, TracesFollowTheSwitch)
{
  auto client = add_client();
  send(client, request(1, "http://quiet/"));
  answer(checks()[0].serial(), 1);
  EXPECT_TRUE(log_.containing("--> ").empty());
  EXPECT_TRUE(log_.containing("<-- ").empty());

  vx::adaptor::lindle::debug_ipc = true;
  send(client, request(2, "http://loud/", {"192.0.2.1", "192.0.2.2"}, {1, 3}));
  answer(checks()[1].serial(), 1 | 4);
  EXPECT_TRUE(log_.has("Debug: Lindle adaptor client 0: --> tag: CHECK_URL_REQUEST serial: 2 raw_url: \"http://loud/\" "
                       "addresses: { ip: { address: \"192.0.2.1\" } ip: { address: \"192.0.2.2\" } } "
                       "categories: UC_INFECTION_SOURCE categories: UC_ADULT_CONTENT"))
      << ::testing::PrintToString(log_.containing("-->"));
  EXPECT_TRUE(log_.has("Debug: Lindle adaptor client 0: <-- tag: CHECK_URL_RESPONSE serial: 2 "
                       "url_result: { error: EC_OK categories: UC_INFECTION_SOURCE categories: UC_ADULT_CONTENT }"))
      << ::testing::PrintToString(log_.containing("<--"));
}

}  // namespace
