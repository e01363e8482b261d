/*
 * Drives Lindle's IPC connection over a fake message stream and checks what it writes, what it
 * hands on and how it fails. The fixture is the connection's delegate: a test sends checks or
 * scripts incoming messages, runs the loop with settle(), then reads the script's sends or the
 * recorded results and errors. Nothing is written or delivered until the loop runs, so
 * expectations come after settle(). An error destroys the connection, so a test that goes on after
 * one builds a new stream and connection. The last test needs no connection: it compares the size
 * worked out for a check with the message built for it.
 */
#include "lindle/ipc.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "io/message_size.hpp"
#include "support/fake_message_stream.hpp"
#include "support/protobuf_log_capture.hpp"
#include "support/run_ready.hpp"
#include "support/wire_bytes.hpp"

namespace {

using vx::test::fake_message_stream_t;

class IpcTest : public ::testing::Test, public vx::lindle::ipc_t::delegate_t {
protected:
  IpcTest()
  {
    // The script is taken before the stream is moved into the connection. It is shared, so the
    // test can still read it after the connection and its stream are gone.
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    script_ = stream->script();
    ipc_ = std::make_unique<vx::lindle::ipc_t>(*this, std::move(stream));
  }

  void on_result(std::uint32_t serial, lq::UrlResult result) override
  {
    // Thrown before the result is recorded, so a failing handler leaves results_ as it was.
    if (throw_from_result_) throw std::runtime_error("handler failed");
    results_.emplace_back(serial, std::move(result));
  }

  void on_error(std::exception_ptr error) override
  {
    errors_.push_back(error);
    // The connection is destroyed while it is still calling on_error, so it must touch none of its
    // own members once that call returns.
    ipc_.reset();  // as the client does, from within the call
  }

  // The fake stream only posts: once nothing is ready, every step has run.
  void settle() { vx::test::run_ready(io_); }

  // An argument left out leaves its field out of the message: without `error` there is no
  // url_result at all, which is how the "no result" case is made.
  static std::string response(std::optional<std::uint32_t> serial, std::optional<zt::ErrorCode> error)
  {
    lq::ServerMessage message;
    message.set_tag(lq::ServerMessage::CHECK_URL_RESPONSE);
    if (serial) message.set_serial(*serial);
    if (error) {
      message.mutable_url_result()->set_error(*error);
      message.mutable_url_result()->add_categories(zt::UC_BLACK_LIST);
      message.mutable_url_result()->set_piracy_legal_url("http://legal/");
    }
    return message.SerializeAsString();
  }

  // Declared first so that it is destroyed last: the stream held by ipc_ uses this context's
  // executor.
  boost::asio::io_context io_;
  std::shared_ptr<fake_message_stream_t::script_t> script_;
  std::unique_ptr<vx::lindle::ipc_t> ipc_;
  std::vector<std::pair<std::uint32_t, lq::UrlResult>> results_;
  std::vector<std::exception_ptr> errors_;
  bool throw_from_result_ = false;
};

TEST_F(IpcTest, SendsOneRequestPerCheck)
{
  zt::IPAddressList addresses;
  ipc_->send_check_url(7, "http://x/", addresses);
  // The list changes after the first check was sent but before the loop has run. The first message
  // must still carry no address, so the connection has to take what it needs during the call.
  addresses.add_ip()->set_address("2001:db8::1");
  ipc_->send_check_url(8, "", addresses);
  settle();

  std::vector<lq::ClientMessage> sent;
  // One entry per write, each holding that write's frames; flattened here because only the order
  // of the messages matters.
  for (const auto& call : script_->sends())
    for (const auto& frame : call) {
      lq::ClientMessage message;
      ASSERT_TRUE(message.ParseFromString(frame));
      sent.push_back(message);
    }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].tag(), lq::ClientMessage::CHECK_URL_REQUEST);
  EXPECT_EQ(sent[0].serial(), 7u);
  EXPECT_EQ(sent[0].raw_url(), "http://x/");
  // An empty list is still sent as a present field, and so is the empty URL of the second check.
  EXPECT_TRUE(sent[0].has_addresses());
  EXPECT_EQ(sent[0].addresses().ip_size(), 0);
  EXPECT_FALSE(sent[0].has_decoded_url());
  EXPECT_EQ(sent[0].categories_size(), 0);
  EXPECT_TRUE(sent[1].has_raw_url());
  EXPECT_EQ(sent[1].addresses().ip(0).address(), "2001:db8::1");
}

// Every check of the node and of its peers goes through this connection:
// those made in one turn of the loop go to Lindle in one write.
TEST_F(IpcTest, ChecksOfOneTurnGoInOneWrite)
{
  const zt::IPAddressList addresses;
  for (std::uint32_t serial : {1u, 2u, 3u}) ipc_->send_check_url(serial, "http://x/", addresses);
  EXPECT_TRUE(script_->sends().empty()) << "written inside send";
  settle();
  ASSERT_EQ(script_->sends().size(), 1u);
  EXPECT_EQ(script_->sends()[0].size(), 3u);
  ipc_->send_check_url(4, "http://y/", addresses);
  settle();
  ASSERT_EQ(script_->sends().size(), 2u);
  EXPECT_EQ(script_->sends()[1].size(), 1u);
}

TEST_F(IpcTest, HandsEachResultOn)
{
  script_->push_message(response(3, zt::EC_OK));
  // An error code inside a well-formed result is a result like another: it goes to on_result, and
  // the connection lives on.
  script_->push_message(response(4, zt::EC_NO_LINDLE));
  settle();
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[0].first, 3u);
  EXPECT_EQ(results_[0].second.error(), zt::EC_OK);
  ASSERT_EQ(results_[0].second.categories_size(), 1);
  EXPECT_EQ(results_[0].second.piracy_legal_url(), "http://legal/");
  EXPECT_EQ(results_[1].second.error(), zt::EC_NO_LINDLE);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(IpcTest, AnswersItCannotUseFailTheConnection)
{
  struct case_t {
    const char* name;
    std::string message;
    std::string text;
    std::optional<zt::ErrorCode> code;
  };
  // The cases with no code fail while the message is parsed; the two with a code parse, but lack a
  // field the connection needs.
  const case_t cases[] = {
      {"garbage", "garbage", "lq.ServerMessage: invalid message format", std::nullopt},
      {"no tag", std::string("\x10\x01", 2), "lq.ServerMessage: invalid message format", std::nullopt},
      // tag, serial 5, url_result (3) { categories (2) } without its error.
      {"a result without its error", std::string("\x08\x01\x10\x05\x1a\x02\x10\x01", 8),
       "lq.ServerMessage: invalid message format", std::nullopt},
      {"no serial", response(std::nullopt, zt::EC_OK), "Protocol violation", zt::EC_PROTOCOL_VIOLATION},
      {"no result", response(5, std::nullopt), "Protocol violation", zt::EC_PROTOCOL_VIOLATION},
      // A whole result, then unknown fields (60) by the million: refused
      // before protobuf builds one object per field.
      {"a result of a million unknown fields",
       response(5, zt::EC_OK) + vx::test::wire_times(vx::io::max_frame_objects, vx::test::wire_bytes(60, "")),
       "lq.ServerMessage: more than the 1048576 objects one message may build", std::nullopt},
  };
  // A refused answer costs its short error, never protobuf's line of every
  // missing field.
  vx::test::protobuf_log_capture_t log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    script_ = stream->script();
    // The previous case's error has already reset ipc_, so each case needs its own connection.
    ipc_ = std::make_unique<vx::lindle::ipc_t>(*this, std::move(stream));
    script_->push_message(c.message);
    script_->push_message(response(6, zt::EC_OK));  // never read
    settle();
    // One error though two messages were queued: the first ends the connection.
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(vx::util::exception_text(errors_[0]), c.text);
    if (c.code) {
      EXPECT_EQ(cf_error_code(errors_[0]), *c.code);
    }
    EXPECT_TRUE(script_->destroyed());
    // Never cleared between cases, so this covers every case so far.
    EXPECT_TRUE(results_.empty());
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u);
  }
}

TEST_F(IpcTest, AFailingHandlerOrStreamFailsTheConnection)
{
  throw_from_result_ = true;
  script_->push_message(response(1, zt::EC_OK));
  settle();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(vx::util::exception_text(errors_[0]), "handler failed");

  // The flag stays set, but no message is pushed this time, so only the stream's own error can
  // arrive.
  auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
  script_ = stream->script();
  ipc_ = std::make_unique<vx::lindle::ipc_t>(*this, std::move(stream));
  script_->push_error(std::make_exception_ptr(std::runtime_error("End of file")));
  settle();
  // Counts both failures, as errors_ is not cleared in between.
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(vx::util::exception_text(errors_[1]), "End of file");
}

// What a check takes waiting to be written is known without building it.
TEST(IpcCheckSize, MatchesTheMessageSent)
{
  struct case_t {
    std::string url;
    std::vector<std::string> addresses;
  };
  // Lengths of 127 and 128 lie on either side of the point where protobuf's length prefix grows
  // from one byte to two.
  const std::vector<case_t> cases = {
      {"", {}},
      {"http://x/", {}},
      {"http://x/", {"192.0.2.1", "2001:db8::1"}},
      {std::string(127, 'u'), {"255.255.255.255"}},
      {std::string(128, 'u'), {}},
      {std::string(256 * 1024, 'u'), std::vector<std::string>(4000, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
  };
  for (const auto& c : cases) {
    zt::IPAddressList addresses;
    for (const auto& a : c.addresses) addresses.add_ip()->set_address(a);
    // The size is asked for without a serial, so it must allow for the longest: as a varint, 1
    // takes one byte and UINT32_MAX five. It is therefore an upper bound for any serial and exact
    // for the largest.
    for (const std::uint32_t serial : {1u, UINT32_MAX}) {
      const auto message = vx::lindle::ipc_t::check_url_message(serial, c.url, addresses);
      EXPECT_LE(message.size, vx::lindle::ipc_t::check_url_size(c.url, addresses)) << c.url.size();
    }
    EXPECT_EQ(vx::lindle::ipc_t::check_url_message(UINT32_MAX, c.url, addresses).size,
              vx::lindle::ipc_t::check_url_size(c.url, addresses))
        << c.url.size();
  }
}

}  // namespace
