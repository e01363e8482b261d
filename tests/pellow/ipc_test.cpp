/*
 * Checks the codec between the daemon and Pellow in both directions: calls become message bodies,
 * and received bodies become delegate calls or errors. A recorder_t plays the delegate and turns
 * each call into a line of text, while a scripted stream or a connected socket pair plays the
 * peer. The bodies from parse_cases() are used twice: once on parse_server_message alone, and once
 * on a whole codec to show that a refused body ends the link. Sends and received messages make
 * progress while a test runs the io_context, so the checks come after a run.
 */
#include "pellow/ipc.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/message_size.hpp"
#include "io/protobuf_parse_error.hpp"
#include "support/fake_message_stream.hpp"
#include "support/protobuf_log_capture.hpp"
#include "support/run_ready.hpp"
#include "support/wire_bytes.hpp"

namespace {

using server_t = pw::ServerMessage;
using vx::test::fake_message_stream_t;

// Writes bytes in the form of the expected strings: two lower-case digits each, with a space
// between bytes and none at the ends.
std::string hex(const std::string& bytes)
{
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // The unsigned type matters: as a negative char, a byte such as 0xd2 would give an index before
  // the start of digits. Here 0xd2 gives 13 and 2, so "d2".
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 0x0f];
  }
  return text;
}

// Every delegate call as one line.
struct recorder_t : vx::pellow::ipc_t::delegate_t {
  void on_scan_response(std::uint32_t job_id, zt::ScanReport report) override
  {
    calls.push_back("scan_response " + std::to_string(job_id) + " " + report.object());
  }
  void on_get_data_response(std::uint32_t job_id, std::uint64_t data_size) override
  {
    calls.push_back("get_data_response " + std::to_string(job_id) + " " + std::to_string(data_size));
  }
  // The brackets keep an empty chunk visible in the line, as "[]".
  void on_data_chunk(std::uint32_t job_id, std::string data) override
  {
    calls.push_back("data_chunk " + std::to_string(job_id) + " [" + data + "]");
  }
  void on_alarm(std::uint32_t job_id, zt::Error error) override
  {
    calls.push_back("alarm " + std::to_string(job_id) + " " + std::to_string(error.code()) + " " + error.what());
  }
  void on_adjust_window(std::int32_t window_change) override
  {
    calls.push_back("adjust_window " + std::to_string(window_change));
  }
  // Destroys the codec from inside the codec's own callback unless drop_on_error is cleared, so an
  // ipc_t must not touch its members once on_error has returned.
  void on_error(std::exception_ptr error) override
  {
    calls.push_back("error " + vx::util::exception_text(error));
    if (drop_on_error) codec.reset();
  }

  std::vector<std::string> calls;
  // Owned here so that on_error can destroy it. It stays null in tests that keep their codec in a
  // local variable, and the reset then does nothing.
  std::unique_ptr<vx::pellow::ipc_t> codec;
  bool drop_on_error = true;
};

// Sets the tag alone; the caller adds the fields, or leaves a needed one out on purpose.
server_t message(server_t::ServerMessageTag tag)
{
  server_t m;
  m.set_tag(tag);
  return m;
}

zt::ScanReport report(const std::string& object)
{
  zt::ScanReport r;
  r.set_object(object);
  return r;
}

// What the daemon sends, byte for byte.
TEST(pellow_ipc, client_messages_encode_as_the_protocol_shows)
{
  // One call on the codec and the body it must produce, without the length that goes before it on
  // a socket.
  struct case_t {
    const char* name;
    std::function<void(vx::pellow::ipc_t&)> send;
    const char* body;
  };
  // Lives outside the table because the SCAN_REQUEST case captures it by reference.
  pw::ScanOptions options;
  // A key byte is the field number times 8 plus the wire type. In HELLO, 18 is field 3 as a
  // varint, and d2 09 is 1234: 0x52 + 9 * 128 = 82 + 1152. The closing 38 00 shows that a false
  // flag is still written, just as 2a 00 keeps an empty chunk's data present. RESET carries the
  // largest 32-bit id, which takes five varint bytes.
  const case_t cases[] = {
      {"HELLO from process 1234", [](auto& c) { c.send_hello(zt::APP_VEXAD, 1234, false); }, "08 01 10 34 18 d2 09 38 00"},
      {"INIT for job 5", [](auto& c) { c.send_init(5); }, "08 02 20 05"},
      {"DATA_CHUNK abc for job 5", [](auto& c) { c.send_data_chunk(5, "abc"); }, "08 03 20 05 2a 03 61 62 63"},
      {"DATA_CHUNK empty", [](auto& c) { c.send_data_chunk(5, ""); }, "08 03 20 05 2a 00"},
      {"SCAN_REQUEST with empty options", [&](auto& c) { c.send_scan_request(5, options); }, "08 04 20 05 32 00"},
      {"GET_DATA_REQUEST", [](auto& c) { c.send_get_data_request(7); }, "08 05 20 07"},
      {"RESET", [](auto& c) { c.send_reset(4294967295u); }, "08 06 20 ff ff ff ff 0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    recorder_t recorder;
    auto stream = std::make_unique<fake_message_stream_t>(io.get_executor());
    // Taken before the stream is moved into the codec, since the test cannot reach the stream
    // afterwards.
    auto script = stream->script();
    vx::pellow::ipc_t codec(recorder, std::move(stream));
    c.send(codec);
    vx::test::run_ready(io);
    // These two are ASSERTs because the comparison below indexes into both lists.
    ASSERT_EQ(script->sends().size(), 1u);
    ASSERT_EQ(script->sends()[0].size(), 1u);
    EXPECT_EQ(hex(script->sends()[0][0]), c.body);
  }
}

// The 13 bytes are a 4-byte length and the 9-byte HELLO body. The length 9 is written as 09 00 00
// 00, lowest byte first.
TEST(pellow_ipc, hello_travels_as_one_frame_with_a_little_endian_length)
{
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket ours(io), theirs(io);
  boost::asio::local::connect_pair(ours, theirs);
  recorder_t recorder;
  vx::pellow::ipc_t codec(recorder, vx::io::make_length_prefixed_stream(std::move(ours)));
  codec.send_hello(zt::APP_VEXAD, 1234, false);
  // The blocking read below does not run io, so the write has to be finished here first. The wait
  // is at most 1000 rounds of 10 ms, about ten seconds. Each round restarts io, because a context
  // that ran out of work stays stopped and run_for would return at once.
  for (int i = 0; i < 1000 && theirs.available() < 13; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  std::string bytes(13, '\0');
  boost::asio::read(theirs, boost::asio::buffer(bytes.data(), bytes.size()));
  EXPECT_EQ(hex(bytes), "09 00 00 00 08 01 10 34 18 d2 09 38 00");
}

// Holds raw bytes rather than a message, so that a case can also be something protobuf could never
// have written.
struct parse_case_t {
  const char* name;
  std::string body;
  // The error's text, or nothing when the message is accepted.
  std::optional<std::string> error;
  bool parse_error = false;  // protobuf_parse_error_t rather than code 12
};

// Builds the cases by changing one message step by step. Each add() serializes the message as it
// stands, so moving a line changes the cases after it.
std::vector<parse_case_t> parse_cases()
{
  const std::string invalid = "pw.ServerMessage: invalid message format";
  auto missing = [](const char* tag, const char* field) {
    return std::string("message pw.ServerMessage tagged ") + tag + " does not have field " + field + " set";
  };
  std::vector<parse_case_t> cases;
  // The partial form serializes without checking for required fields, which many of these cases
  // lack.
  auto add = [&](const char* name, const server_t& m, std::optional<std::string> error, bool parse = false) {
    cases.push_back({name, m.SerializePartialAsString(), std::move(error), parse});
  };

  server_t m = message(server_t::SCAN_RESPONSE);
  m.set_job_id(1);
  *m.mutable_scan_report() = report("o");
  add("scan response", m, std::nullopt);
  m.clear_scan_report();
  add("scan response without its report", m, missing("SCAN_RESPONSE", "scan_report"));
  // Now both job_id and scan_report are absent. The expected text names job_id, which fixes the
  // order in which the fields are checked.
  m.clear_job_id();
  add("scan response without anything names job_id first", m, missing("SCAN_RESPONSE", "job_id"));
  *m.mutable_scan_report() = report("o");
  add("scan response without job_id", m, missing("SCAN_RESPONSE", "job_id"));
  m.set_job_id(1);
  // The report is present but lacks a required field of its own, so protobuf's parse fails before
  // the check by tag, and the other exception type is expected.
  m.mutable_scan_report()->clear_object();
  add("a report without its object does not parse", m, invalid, true);
  *m.mutable_scan_report() = report("o");
  // Each added item lacks its object, so a list of the missing fields would have 20,000 entries.
  // The count stays far below the limit on objects, so the refusal comes from the missing fields.
  for (int i = 0; i < 20000; ++i) m.mutable_scan_report()->add_item();
  add("a report of 20,000 items without their object does not parse", m, invalid, true);

  m = message(server_t::GET_DATA_RESPONSE);
  m.set_job_id(1);
  add("data response without its size", m, missing("GET_DATA_RESPONSE", "data_size"));
  // Presence counts, not the value: a size of 0 that is set is accepted, as is the empty data
  // further down.
  m.set_data_size(0);
  add("data response of size 0", m, std::nullopt);
  m.clear_job_id();
  add("data response without job_id", m, missing("GET_DATA_RESPONSE", "job_id"));

  m = message(server_t::DATA_CHUNK);
  m.set_job_id(1);
  add("data chunk without data", m, missing("DATA_CHUNK", "data"));
  m.set_data("");
  add("data chunk with empty data present", m, std::nullopt);

  m = message(server_t::ALARM);
  m.set_job_id(1);
  add("alarm without its error", m, missing("ALARM", "error"));
  m.mutable_error()->set_what("no code");
  add("an alarm's error without its code does not parse", m, invalid, true);

  m = message(server_t::ADJUST_WINDOW);
  add("window adjustment without window_change", m, missing("ADJUST_WINDOW", "window_change"));
  m.set_window_change(-3);
  add("window adjustment needs no job_id", m, std::nullopt);

  m = message(server_t::DATA_CHUNK);
  m.set_job_id(2);
  m.set_data("d");
  m.set_sha1("x");
  m.set_sha256("y");
  m.set_soft(true);
  // The key of field 63 as a varint is 63 * 8 + 0 = 504, written f8 03, and 07 is its value.
  cases.push_back({"sha1, sha256, soft and an unknown field change nothing",
                   m.SerializePartialAsString() + std::string("\xf8\x03\x07", 3) /* field 63 */, std::nullopt});

  server_t no_tag;
  no_tag.set_job_id(1);
  add("no tag", no_tag, invalid, true);
  // Field 1 holds 9 and field 2 a job_id of 1. Protobuf puts an enum value it does not know among
  // the unknown fields, so the tag counts as missing, as in the case before.
  cases.push_back({"a tag outside the enumeration", std::string("\x08\x09\x10\x01", 4), invalid, true});
  cases.push_back({"bytes that are no message", "garbage", invalid, true});
  cases.push_back({"an empty body", "", invalid, true});
  return cases;
}

TEST(pellow_ipc, received_messages_are_checked_for_the_fields_their_tag_needs)
{
  // A refused message costs its short error, never protobuf's line of every
  // missing field.
  vx::test::protobuf_log_capture_t log;
  for (const auto& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    // The capture is shared between the cases, so it is emptied here to let the byte count below
    // speak for this case alone.
    vx::test::protobuf_log_capture_t::lines().clear();
    try {
      vx::pellow::parse_server_message(c.body.data(), static_cast<std::uint32_t>(c.body.size()));
      EXPECT_FALSE(c.error) << "accepted";
    } catch (const vx::io::protobuf_parse_error_t& e) {
      // Stops the test before *c.error is read from an empty optional when a body that should be
      // accepted is refused.
      ASSERT_TRUE(c.error);
      EXPECT_TRUE(c.parse_error);
      EXPECT_EQ(e.what(), *c.error);
    } catch (const cf_exception_t& e) {
      ASSERT_TRUE(c.error);
      EXPECT_FALSE(c.parse_error);
      EXPECT_EQ(e.what(), *c.error);
      EXPECT_EQ(e.code(), zt::make_error_code(zt::EC_PROTOCOL_VIOLATION));
    }
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u);
  }
}

// A scan report of more items than a frame may make protobuf build is
// refused before it is built; at the bound it parses.
TEST(pellow_ipc, a_report_of_too_many_objects_is_refused)
{
  using vx::test::wire_bytes;
  using vx::test::wire_times;
  using vx::test::wire_varint;
  // The root and the report are two objects besides the items.
  const auto response = [](std::uint64_t items) {
    // Written by hand as wire bytes, so that the test itself need not build a million protobuf
    // objects: the tag, job_id 1, and a report in field 4 with its object and the items in field
    // 20.
    return wire_varint(1, server_t::SCAN_RESPONSE) + wire_varint(2, 1) +
           wire_bytes(4, wire_bytes(1, "o") + wire_times(items, wire_bytes(20, wire_bytes(1, "i"))));
  };
  const std::uint64_t bound = vx::io::max_frame_objects;
  // With the root and the report, 1048574 items make exactly 1048576 objects. One item more, in
  // past, makes 1048577 and is refused.
  const std::string at = response(bound - 2);
  EXPECT_EQ(vx::pellow::parse_server_message(at.data(), static_cast<std::uint32_t>(at.size())).scan_report().item_size(),
            static_cast<int>(bound - 2));
  const std::string past = response(bound - 1);
  try {
    vx::pellow::parse_server_message(past.data(), static_cast<std::uint32_t>(past.size()));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "pw.ServerMessage: more than the 1048576 objects one message may build");
  }
}

// The codec refers to recorder_ and is owned by it. io_ is declared first and so destroyed last,
// after the stream that uses its executor.
class PellowIpc : public ::testing::Test {
protected:
  PellowIpc()
  {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    script_ = stream->script();
    recorder_.codec = std::make_unique<vx::pellow::ipc_t>(recorder_, std::move(stream));
  }

  // Serializes without the required-field check, so that an incomplete message can be pushed too.
  void push(const server_t& m) { script_->push_message(m.SerializePartialAsString()); }
  void run() { vx::test::run_ready(io_); }

  boost::asio::io_context io_;
  std::shared_ptr<fake_message_stream_t::script_t> script_;
  recorder_t recorder_;
};

TEST_F(PellowIpc, each_message_becomes_one_delegate_call_with_its_fields)
{
  server_t m = message(server_t::SCAN_RESPONSE);
  m.set_job_id(3);
  *m.mutable_scan_report() = report("obj");
  push(m);
  m = message(server_t::GET_DATA_RESPONSE);
  m.set_job_id(3);
  m.set_data_size(10);
  push(m);
  m = message(server_t::DATA_CHUNK);
  m.set_job_id(3);
  m.set_data("abcd");
  push(m);
  m = message(server_t::ALARM);
  m.set_job_id(2);
  m.mutable_error()->set_code(zt::EC_IO_ERROR);
  m.mutable_error()->set_what("disk gone");
  push(m);
  m = message(server_t::ADJUST_WINDOW);
  m.set_window_change(-7);
  push(m);
  run();
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"scan_response 3 obj", "get_data_response 3 10",
                                                       "data_chunk 3 [abcd]", "alarm 2 22 disk gone",
                                                       "adjust_window -7"}));
  // Accepted messages leave the stream open; it goes away only with an error or with the codec.
  EXPECT_FALSE(script_->destroyed());
}

// A bad message from Pellow ends the link and reaches the delegate as its
// error; nothing leaves the event loop.
TEST_F(PellowIpc, a_rejected_message_ends_the_link_not_the_loop)
{
  for (const auto& c : parse_cases()) {
    if (!c.error) continue;
    SCOPED_TRACE(c.name);
    recorder_.calls.clear();
    // Each case needs a codec of its own, because on_error destroys the codec that met the bad
    // message.
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    script_ = stream->script();
    recorder_.codec = std::make_unique<vx::pellow::ipc_t>(recorder_, std::move(stream));
    script_->push_message(c.body);
    // A valid message waits behind the bad one. It must not show up as "adjust_window 1", so the
    // comparison below expects the error as the single call.
    server_t later = message(server_t::ADJUST_WINDOW);
    later.set_window_change(1);
    push(later);
    EXPECT_NO_THROW(run());
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"error " + *c.error});
    EXPECT_TRUE(script_->destroyed());
  }
}

TEST_F(PellowIpc, a_link_failure_reaches_the_delegate_unchanged_and_later_sends_go_nowhere)
{
  // Keeps the codec alive after the error, so that the test can still send through it.
  recorder_.drop_on_error = false;
  script_->push_error(std::make_exception_ptr(std::runtime_error("Received message size is too big: 67108865")));
  run();
  EXPECT_EQ(recorder_.calls, std::vector<std::string>{"error Received message size is too big: 67108865"});
  // The codec still exists here, so it gave up the stream itself instead of taking it along in its
  // own destruction.
  EXPECT_TRUE(script_->destroyed());
  recorder_.codec->send_init(1);
  run();
  EXPECT_TRUE(script_->sends().empty());
}

}  // namespace
