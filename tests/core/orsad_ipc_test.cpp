/*
 * Checks the codec between the daemon and OrsaD in both directions. Inbound, protobuf bodies go to
 * on_message directly or as length-prefixed frames through a socket pair, and recorder_t turns the
 * resulting delegate calls into text lines that are compared with a table. Outbound, the send
 * methods are called and the raw bytes are read at OrsaD's end. A refused message, a failed stream
 * operation or a standard exception from the delegate must end in one on_error call, in which the
 * recorder destroys the codec; later frames must then reach nobody.
 */
#include "core/orsad_ipc.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/orsad_records.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/protobuf_parse_error.hpp"
#include "support/fake_message_stream.hpp"
#include "support/protobuf_log_capture.hpp"
#include "support/run_ready.hpp"

namespace {

using vx::core::test::app_info;
using vx::core::test::sample_config;
using local_socket_t = boost::asio::local::stream_protocol::socket;
using from_orsad_t = zt::Orsad2VexaDMessage;
using to_orsad_t = zt::VexaD2OrsadMessage;

// The two ways a message is refused, as recorder_t::on_error writes them: the first when the bytes
// do not form a complete protobuf message, the second when they parse but lack a field that their
// tag calls for.
const std::string parse_failure = "parse: zt.Orsad2VexaDMessage: invalid message format";
const std::string field_failure = "error: invalid message format";

// Every delegate call as one line, so a table can name the calls it expects.
class recorder_t : public vx::orsad::ipc_t::delegate_t {
public:
  void on_config_response(unsigned int revision, zt::VexaDConfig config) override
  {
    calls.push_back("config " + std::to_string(revision) + " {" + config.ShortDebugString() + "}");
  }
  void on_pellow_error(const zt::Error& error) override { calls.push_back("pellow error " + describe(error)); }
  void on_pellow_response(const std::string& path) override { calls.push_back("pellow path " + path); }
  void on_ql_error(const zt::Error& error) override { calls.push_back("ql error " + describe(error)); }
  void on_ql_response(const std::string& path) override { calls.push_back("ql path " + path); }
  void on_appinfo(zt::AppInfo info) override
  {
    calls.push_back("appinfo " + std::to_string(info.app()) + " pid " + std::to_string(info.pid()));
  }
  void on_lindle_error(const zt::Error& error) override { calls.push_back("lindle error " + describe(error)); }
  void on_lindle_response(const std::string& path) override { calls.push_back("lindle path " + path); }
  void on_error(std::exception_ptr error) override
  {
    // The handlers run from the specific types to the general one; with std::exception first, the
    // parse and system errors would lose their own prefixes and last_code would stay unset.
    try {
      std::rethrow_exception(error);
    } catch (const vx::io::protobuf_parse_error_t& e) {
      calls.push_back(std::string("parse: ") + e.what());
    } catch (const boost::system::system_error& e) {
      calls.push_back("system: " + e.code().message());
      last_code = e.code();
    } catch (const std::exception& e) {
      calls.push_back(std::string("error: ") + e.what());
    }
    ++errors;
    // As the tie does: the codec goes away inside its own error report.
    if (owner)
      owner->reset();
  }

  // Writes the code as a number and adds the text only if the field is present, so an error
  // without text gives "119" and one with text "23 gone".
  static std::string describe(const zt::Error& error)
  {
    return std::to_string(error.code()) + (error.has_what() ? " " + error.what() : "");
  }

  std::vector<std::string> calls;
  int errors = 0;
  boost::system::error_code last_code;
  // Points at the test's own unique_ptr rather than at the codec, so that on_error can empty it
  // and the test can see that by comparing with null. While it is unset, an error is only
  // recorded.
  std::unique_ptr<vx::orsad::ipc_t>* owner = nullptr;
};

// A codec on one end of a socket pair, OrsaD's end left as raw bytes.
struct link_fixture_t {
  // The codec takes the daemon's end by move. The owner is set last, once there is a codec to
  // drop.
  link_fixture_t()
  {
    local_socket_t daemon_end(io);
    boost::asio::local::connect_pair(orsad_end, daemon_end);
    codec = std::make_unique<vx::orsad::ipc_t>(recorder,
                                               vx::io::make_length_prefixed_stream(std::move(daemon_end)));
    recorder.owner = &codec;
  }

  // Runs the loop until `done` holds; bounded, so a missing event fails the
  // test instead of hanging it.
  bool run_until(const std::function<bool()>& done)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and a further run would return at once
      // without handling anything; restart clears that state. The 10 ms slice bounds how long
      // `done` goes unchecked.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // The next `size` bytes that the daemon's side wrote.
  std::string read_bytes(std::size_t size)
  {
    // The buffer has its full size from the start, because async_read completes only when it is
    // filled or the link fails.
    std::string out(size, '\0');
    bool done = false;
    boost::system::error_code error;
    boost::asio::async_read(orsad_end, boost::asio::buffer(out), [&](auto ec, std::size_t) {
      error = ec;
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }));
    EXPECT_FALSE(error) << error.message();
    return out;
  }

  // Destruction goes in reverse: the codec goes first, while the recorder it reports to, the
  // socket and the loop still exist.
  boost::asio::io_context io;
  local_socket_t orsad_end{io};
  recorder_t recorder;
  std::unique_ptr<vx::orsad::ipc_t> codec;
};

// Puts the body's length in front as four bytes, lowest first: a body of 300 bytes (0x12c) gets 2c
// 01 00 00, and an empty body is sent as four zero bytes.
std::string frame(const std::string& body)
{
  std::string out;
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((size >> shift) & 0xff));
  return out + body;
}

// Takes int values so that tables can list bytes above 0x7f without a cast; each is narrowed to a
// char here.
std::string bytes(std::initializer_list<int> values)
{
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// Serialises without the check for required fields, since many cases need a message that is
// incomplete on purpose.
std::string body(const google::protobuf::MessageLite& message)
{
  return message.SerializePartialAsString();
}

// An argument of nullopt leaves the field absent, which differs from revision 0 or an empty
// configuration: those are set, and so are present on the wire.
from_orsad_t config_answer(std::optional<unsigned> revision, std::optional<zt::VexaDConfig> config)
{
  from_orsad_t m;
  m.set_tag(from_orsad_t::GET_CONFIG_RESPONSE);
  if (revision)
    m.set_config_revision(*revision);
  if (config)
    *m.mutable_config() = *config;
  return m;
}

// Path and error are independent, so the table can build answers with one of them, both or
// neither. The inner optional decides whether the error carries a text.
from_orsad_t path_answer(from_orsad_t::MessageTag tag, std::optional<std::string> path,
                         std::optional<std::pair<zt::ErrorCode, std::optional<std::string>>> error)
{
  from_orsad_t m;
  m.set_tag(tag);
  if (path)
    m.set_socket_path(*path);
  if (error) {
    m.mutable_error()->set_code(error->first);
    if (error->second)
      m.mutable_error()->set_what(*error->second);
  }
  return m;
}

from_orsad_t appinfo_notification(std::vector<zt::AppInfo> records)
{
  from_orsad_t m;
  m.set_tag(from_orsad_t::APPINFO_NOTIFICATION);
  for (auto& r : records)
    *m.add_appinfo() = r;
  return m;
}

// One message body without its length prefix, and the delegate calls it must cause in order. An
// empty list means that the message is accepted silently; a failure text as the last call marks a
// refusal.
struct inbound_case_t {
  std::string name;
  std::string body;
  std::vector<std::string> calls;
};

std::vector<inbound_case_t> inbound_cases()
{
  const std::string config_text = "{" + sample_config().ShortDebugString() + "}";
  std::vector<inbound_case_t> cases;

  cases.push_back({"config answer", body(config_answer(7, sample_config())), {"config 7 " + config_text}});
  cases.push_back({"config revision 0 is a revision", body(config_answer(0, sample_config())),
                   {"config 0 " + config_text}});
  cases.push_back({"empty config is a config", body(config_answer(3, zt::VexaDConfig())), {"config 3 {}"}});
  {
    // The error record is set beside a complete configuration and must not show up in the calls:
    // for this tag only revision and configuration count.
    auto m = config_answer(4, sample_config());
    m.mutable_error()->set_code(zt::EC_BAD_CONFIG);
    cases.push_back({"config answer with an error is still a config", body(m), {"config 4 " + config_text}});
  }
  cases.push_back({"config answer without revision", body(config_answer(std::nullopt, sample_config())),
                   {field_failure}});
  cases.push_back({"config answer without config", body(config_answer(5, std::nullopt)), {field_failure}});
  {
    // Required fields are checked through nested records too, so one gap deep inside makes the
    // whole message fail to parse although its revision and configuration are present.
    zt::VexaDConfig broken;
    broken.mutable_file_uplink()->mutable_dns();  // service_name missing
    cases.push_back({"config with an incomplete nested record", body(config_answer(1, broken)), {parse_failure}});
  }

  cases.push_back({"pellow path", body(path_answer(from_orsad_t::GET_PELLOW_RESPONSE, "/run/pellow", std::nullopt)),
                   {"pellow path /run/pellow"}});
  cases.push_back({"pellow error with text",
                   body(path_answer(from_orsad_t::GET_PELLOW_RESPONSE, std::nullopt,
                                    std::pair{zt::EC_NO_SUCH_ENTRY, std::optional<std::string>("gone")})),
                   {"pellow error 23 gone"}});
  // Presence of the error record decides, not its code: a zero code must not be taken for success.
  cases.push_back({"pellow error code 0 reaches the delegate as an error record",
                   body(path_answer(from_orsad_t::GET_PELLOW_RESPONSE, std::nullopt,
                                    std::pair{zt::EC_OK, std::optional<std::string>()})),
                   {"pellow error 0"}});
  cases.push_back({"pellow answer with neither field",
                   body(path_answer(from_orsad_t::GET_PELLOW_RESPONSE, std::nullopt, std::nullopt)),
                   {field_failure}});
  {
    // Field 100 holding an Error whose code is missing.
    cases.push_back({"pellow error without code", bytes({0x08, 0x02, 0xa2, 0x06, 0x02, 0x12, 0x00}),
                     {parse_failure}});
    // Field 100 holding an Error whose code 77 is no ErrorCode value.
    cases.push_back({"pellow error with an unlisted code", bytes({0x08, 0x02, 0xa2, 0x06, 0x02, 0x08, 0x4d}),
                     {parse_failure}});
  }
  cases.push_back({"ql path", body(path_answer(from_orsad_t::GET_QL_RESPONSE, "/run/ql", std::nullopt)),
                   {"ql path /run/ql"}});
  // With both present the error wins and the path is dropped without a call.
  cases.push_back({"ql answer with both fields is an error",
                   body(path_answer(from_orsad_t::GET_QL_RESPONSE, "/run/ql",
                                    std::pair{zt::EC_NO_QUILLON, std::optional<std::string>()})),
                   {"ql error 119"}});
  cases.push_back({"ql answer with neither field",
                   body(path_answer(from_orsad_t::GET_QL_RESPONSE, std::nullopt, std::nullopt)), {field_failure}});
  cases.push_back({"lindle path", body(path_answer(from_orsad_t::GET_LINDLE_RESPONSE, "/run/lindle", std::nullopt)),
                   {"lindle path /run/lindle"}});
  // An empty string that was set is still present, so it is delivered and not refused as a missing
  // field.
  cases.push_back({"lindle empty path is a path",
                   body(path_answer(from_orsad_t::GET_LINDLE_RESPONSE, "", std::nullopt)), {"lindle path "}});
  cases.push_back({"lindle error",
                   body(path_answer(from_orsad_t::GET_LINDLE_RESPONSE, std::nullopt,
                                    std::pair{zt::EC_NO_LINDLE, std::optional<std::string>("down")})),
                   {"lindle error 116 down"}});
  cases.push_back({"lindle answer with neither field",
                   body(path_answer(from_orsad_t::GET_LINDLE_RESPONSE, std::nullopt, std::nullopt)),
                   {field_failure}});

  cases.push_back({"three information records, in message order",
                   body(appinfo_notification({app_info(zt::APP_ZOVORER, 50), app_info(zt::APP_QUILLON, 20),
                                              app_info(zt::APP_HARRIMEL, 600)})),
                   {"appinfo 5 pid 50", "appinfo 2 pid 20", "appinfo 60 pid 600"}});
  cases.push_back({"no information records, no call", body(appinfo_notification({})), {}});
  {
    zt::AppInfo no_pid;
    no_pid.set_app(zt::APP_QUILLON);
    // The first record is valid, yet no call is expected for it: the message is parsed whole
    // before any record is handed out.
    cases.push_back({"information record without pid", body(appinfo_notification({app_info(zt::APP_ZOVORER, 1), no_pid})),
                     {parse_failure}});
  }
  {
    // An AppInfo whose app is 600, no Application value: its key c0 3e, then
    // the varint d8 04 in place of the 02 of APP_QUILLON.
    std::string record = body(app_info(zt::APP_QUILLON, 1));
    const std::string app_field = bytes({0xc0, 0x3e, 0x02});
    record.replace(record.find(app_field), app_field.size(), bytes({0xc0, 0x3e, 0xd8, 0x04}));
    // Here 08 04 is the tag and 3a the key of a record in the list. The length is written as a
    // single byte, which is valid only while the record stays below 128 bytes.
    cases.push_back({"information record of an unknown application",
                     bytes({0x08, 0x04, 0x3a, static_cast<int>(record.size())}) + record, {parse_failure}});
  }
  // Nothing but the required tag is needed to refuse an empty body; it parses to a message with no
  // fields.
  cases.push_back({"zero-length frame", "", {parse_failure}});
  cases.push_back({"tag that the schema does not list", bytes({0x08, 0x09}), {parse_failure}});
  cases.push_back({"tag missing", bytes({0x32, 0x01, 0x78}), {parse_failure}});
  // Each byte has its continuation bit set, so the first key never ends.
  cases.push_back({"malformed bytes", bytes({0xff, 0xff, 0xff}), {parse_failure}});
  return cases;
}

// Parsing and dispatch on their own: bytes in, delegate calls out. A
// refused message costs its short error, never protobuf's line of every
// missing field.
TEST(OrsadIpcInbound, TableOfMessages)
{
  vx::test::protobuf_log_capture_t protobuf_log;
  for (const auto& c : inbound_cases()) {
    SCOPED_TRACE(c.name);
    link_fixture_t f;
    // Calls the codec directly, without stream or loop, so the calls and a possible reset of
    // f.codec are complete when this returns.
    f.codec->on_message(c.body.data(), static_cast<std::uint32_t>(c.body.size()));
    EXPECT_EQ(f.recorder.calls, c.calls);
    // Derived from the expected calls, not the observed ones. A refusal means exactly one error
    // report and, through the recorder's owner pointer, a codec that is gone.
    const bool failed = !c.calls.empty() && (c.calls.back() == parse_failure || c.calls.back() == field_failure);
    EXPECT_EQ(f.recorder.errors, failed ? 1 : 0);
    EXPECT_EQ(f.codec == nullptr, failed);
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u);
  }
}

TEST(OrsadIpcInbound, ManyRecordsWithoutTheirFieldsAreRefusedInShort)
{
  // Default records lack their required fields. Each takes two bytes, a key and a zero length, so
  // about 40 KB of input has 20,000 records to complain about; the answer must still be one short
  // error and no log output.
  std::vector<zt::AppInfo> records(20000);
  const std::string message = body(appinfo_notification(records));
  vx::test::protobuf_log_capture_t protobuf_log;
  link_fixture_t f;
  f.codec->on_message(message.data(), static_cast<std::uint32_t>(message.size()));
  EXPECT_EQ(f.recorder.calls, std::vector<std::string>{parse_failure});
  EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u);
}

// The same table through the socket: the frames arrive one byte at a time
// and each message is handled whole; a rejected one ends the link.
TEST(OrsadIpcInbound, TableThroughTheSocketOneByteAtATime)
{
  for (const auto& c : inbound_cases()) {
    SCOPED_TRACE(c.name);
    link_fixture_t f;
    const std::string wire = frame(c.body);
    // Polling after each byte makes the codec's side see the frame in pieces, including a split
    // length prefix. The last byte completes the frame, so a refusal cannot close the link while
    // bytes are still to be written.
    for (char byte : wire) {
      boost::asio::write(f.orsad_end, boost::asio::buffer(&byte, 1));
      f.io.restart();
      f.io.poll();
    }
    const bool failed = !c.calls.empty() && (c.calls.back() == parse_failure || c.calls.back() == field_failure);
    ASSERT_TRUE(f.run_until([&] { return f.recorder.calls.size() >= c.calls.size(); }));
    // The wait above ends as soon as enough calls were made; this extra poll lets a surplus call
    // appear before the exact comparison. For a message without calls it is the poll that matters,
    // as the wait is over at once.
    f.io.restart();
    f.io.poll();
    EXPECT_EQ(f.recorder.calls, c.calls);
    if (failed) {
      // The link is gone: OrsaD's end reads end of file.
      char byte;
      boost::system::error_code ec;
      // Non-blocking, so that a link left open by mistake gives an error other than end of file
      // instead of hanging the test.
      f.orsad_end.non_blocking(true);
      f.orsad_end.read_some(boost::asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, boost::asio::error::eof);
    }
  }
}

TEST(OrsadIpcInbound, SeveralFramesInOneWriteAreHandledInOrder)
{
  link_fixture_t f;
  const std::string wire =
      frame(body(path_answer(from_orsad_t::GET_PELLOW_RESPONSE, "/a", std::nullopt))) +
      frame(body(appinfo_notification({app_info(zt::APP_QUILLON, 2)}))) +
      frame(body(path_answer(from_orsad_t::GET_LINDLE_RESPONSE, "/b", std::nullopt)));
  // A single write may put all three frames into one read, so the receiver has to split them by
  // their lengths and keep their order.
  boost::asio::write(f.orsad_end, boost::asio::buffer(wire));
  ASSERT_TRUE(f.run_until([&] { return f.recorder.calls.size() == 3; }));
  EXPECT_EQ(f.recorder.calls, (std::vector<std::string>{"pellow path /a", "appinfo 2 pid 2", "lindle path /b"}));
}

TEST(OrsadIpcInbound, MessageAfterARejectedOneIsNotHandled)
{
  link_fixture_t f;
  // The second frame is valid and may already be buffered when the first is refused. It must be
  // lost with the codec, so no path call may follow.
  const std::string wire = frame(bytes({0x08, 0x09})) +
                           frame(body(path_answer(from_orsad_t::GET_PELLOW_RESPONSE, "/a", std::nullopt)));
  boost::asio::write(f.orsad_end, boost::asio::buffer(wire));
  ASSERT_TRUE(f.run_until([&] { return f.recorder.errors == 1; }));
  f.io.restart();
  f.io.poll();
  EXPECT_EQ(f.recorder.calls, std::vector<std::string>{parse_failure});
}

TEST(OrsadIpcLink, OrsadClosingItsEndIsAnErrorOfTheLink)
{
  link_fixture_t f;
  // Closing between frames still counts as an error: the codec's pending read ends with end of
  // file, and the recorder drops the codec on that report.
  f.orsad_end.close();
  ASSERT_TRUE(f.run_until([&] { return f.recorder.errors == 1; }));
  EXPECT_EQ(f.recorder.last_code, boost::asio::error::eof);
  EXPECT_FALSE(f.codec);
}

TEST(OrsadIpcLink, OversizedFrameIsAnErrorOfTheLink)
{
  link_fixture_t f;
  // Lowest byte first this is 0x04000001, one more than 64 MiB. No body follows, so the refusal
  // has to come from the length alone.
  const std::string header = bytes({0x01, 0x00, 0x00, 0x04});  // 67,108,865
  boost::asio::write(f.orsad_end, boost::asio::buffer(header));
  ASSERT_TRUE(f.run_until([&] { return f.recorder.errors == 1; }));
  EXPECT_EQ(f.recorder.calls, std::vector<std::string>{"error: Received message size is too big: 67108865"});
}

// A delegate that throws from one of its operations.
class throwing_recorder_t : public recorder_t {
public:
  // Hooks that run after the base class has noted the call, so a call that throws is still listed
  // ahead of the error it causes. An empty hook does nothing.
  std::function<void()> on_path;
  std::function<void()> on_config;
  void on_pellow_response(const std::string& path) override
  {
    recorder_t::on_pellow_response(path);
    if (on_path)
      on_path();
  }
  void on_config_response(unsigned int revision, zt::VexaDConfig config) override
  {
    recorder_t::on_config_response(revision, std::move(config));
    if (on_config)
      on_config();
  }
};

TEST(OrsadIpcInbound, StandardExceptionOfTheDelegateEndsTheLink)
{
  boost::asio::io_context io;
  local_socket_t orsad_end(io), daemon_end(io);
  boost::asio::local::connect_pair(orsad_end, daemon_end);
  throwing_recorder_t recorder;
  auto codec = std::make_unique<vx::orsad::ipc_t>(recorder, vx::io::make_length_prefixed_stream(std::move(daemon_end)));
  recorder.owner = &codec;
  recorder.on_path = [] { throw std::runtime_error("Unexpected GET_PELLOW_RESPONSE"); };

  const std::string b = body(path_answer(from_orsad_t::GET_PELLOW_RESPONSE, "/p", std::nullopt));
  const std::string wire = frame(b) + frame(b);
  boost::asio::write(orsad_end, boost::asio::buffer(wire));
  // Until the link has ended, then whatever that left ready: the second frame must find no delegate.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Two lines are expected, the path call and the error report, and the reset of the codec follows
  // the second within on_error. Waiting for both conditions avoids comparing half-way.
  while ((codec || recorder.calls.size() < 2) && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  vx::test::run_ready(io);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"pellow path /p", "error: Unexpected GET_PELLOW_RESPONSE"}));
  EXPECT_FALSE(codec);
}

// A configuration that cannot be applied is thrown as a suite error code by
// value; it is no standard exception, so it leaves the codec and the loop.
TEST(OrsadIpcInbound, ErrorCodeThrownByValuePassesOutOfTheLoop)
{
  boost::asio::io_context io;
  local_socket_t orsad_end(io), daemon_end(io);
  boost::asio::local::connect_pair(orsad_end, daemon_end);
  throwing_recorder_t recorder;
  auto codec = std::make_unique<vx::orsad::ipc_t>(recorder, vx::io::make_length_prefixed_stream(std::move(daemon_end)));
  recorder.owner = &codec;
  // An enum value matches no handler for std::exception, which is what separates this case from
  // the runtime_error in the test before.
  recorder.on_config = [] { throw zt::EC_BAD_CONFIG; };

  const std::string wire = frame(body(config_answer(9, sample_config())));
  boost::asio::write(orsad_end, boost::asio::buffer(wire));
  bool thrown = false;
  try {
    // The exception leaves run_for itself. If none comes, the call returns after five seconds at
    // the latest and `thrown` stays false.
    io.run_for(std::chrono::seconds(5));
  } catch (zt::ErrorCode code) {
    thrown = true;
    EXPECT_EQ(code, zt::EC_BAD_CONFIG);
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(recorder.errors, 0);
  ASSERT_EQ(recorder.calls.size(), 1u);
  // No error was reported, so the recorder did not reset the codec; it is dropped by hand below
  // while the loop and the recorder still exist.
  EXPECT_TRUE(codec);
  codec.reset();
}

// The n-th stream operation fails, for n = 0, 1, 2, ... until the scenario
// runs through: the codec reports that one failure, drops its link and makes
// no delegate call after it.
TEST(OrsadIpcLink, NthStreamOperationFails)
{
  const std::vector<std::string> full = {"pellow path /a", "appinfo 2 pid 3", "lindle path /b"};
  // Starts each round with a fresh loop, stream and codec. The loop ends in the first round whose
  // failing operation is never reached; the limit of 50 stops it if that never happens.
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    ASSERT_LT(n, 50u);
    boost::asio::io_context io;
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io.get_executor());
    // Taken before the stream is moved into the codec, because the script is then the only way to
    // steer it and to see whether it was destroyed.
    auto script = stream->script();
    script->fail_operation(n, std::make_exception_ptr(std::runtime_error("injected")));
    recorder_t recorder;
    auto codec = std::make_unique<vx::orsad::ipc_t>(recorder, std::move(stream));
    recorder.owner = &codec;

    script->push_message(body(path_answer(from_orsad_t::GET_PELLOW_RESPONSE, "/a", std::nullopt)));
    // Calling through `codec` is valid here even if the very first operation fails: the failure is
    // posted, so the recorder cannot reset the pointer before the loop runs.
    codec->send_get_config_request();
    codec->send_get_pellow_request();
    script->push_message(body(appinfo_notification({app_info(zt::APP_QUILLON, 3)})));
    script->push_message(body(path_answer(from_orsad_t::GET_LINDLE_RESPONSE, "/b", std::nullopt)));
    // The fake stream only posts: once nothing is ready, the scenario has run through.
    vx::test::run_ready(io);

    if (!script->failed_operation()) {
      EXPECT_EQ(recorder.calls, full);
      EXPECT_EQ(recorder.errors, 0);
      // Both requests were written, the second one batched after the first.
      std::vector<std::string> frames;
      // Flattens the batches, so the check covers the bytes and order of the messages and not how
      // they were grouped. These are bare bodies; the fake stream adds no length prefix.
      for (const auto& send : script->sends())
        frames.insert(frames.end(), send.begin(), send.end());
      EXPECT_EQ(frames, (std::vector<std::string>{bytes({0x08, 0x01}), bytes({0x08, 0x04})}));
      break;
    }
    ASSERT_EQ(recorder.errors, 1);
    EXPECT_EQ(recorder.calls.back(), "error: injected");
    // All calls but the last, which is the error. They must be the opening part of the full run: a
    // failure may cut the sequence short but not reorder it or leave a gap.
    const std::vector<std::string> before(recorder.calls.begin(), recorder.calls.end() - 1);
    ASSERT_LE(before.size(), full.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), full.begin()));
    EXPECT_FALSE(codec);
    EXPECT_TRUE(script->destroyed());
  }
}

struct outbound_case_t {
  std::string name;
  std::function<void(vx::orsad::ipc_t&)> send;
  std::string wire;
};

// Zeros are set explicitly so that the fields are present: an unset counter would be left out of
// the wire bytes, while a set one is written as a key and a zero.
zt::VexaDAppStat idle_stat()
{
  zt::VexaDAppStat stat;
  for (auto* entry : {stat.mutable_update(), stat.mutable_file(), stat.mutable_engine(), stat.mutable_url(),
                      stat.mutable_ql_adaptor()}) {
    entry->set_base(0);
    entry->set_in(0);
    entry->set_out(0);
  }
  return stat;
}

TEST(OrsadIpcOutbound, BytesOfEachMessage)
{
  // One entry: length 6, then three keys each followed by 0. Four entries have a one-byte key (8
  // bytes each) and the last a two-byte key (9 bytes), giving 4 * 8 + 9 = 41.
  const std::string zero_counters = bytes({0x06, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00});
  const std::string stat_body = bytes({0x0a}) + zero_counters + bytes({0x12}) + zero_counters + bytes({0x1a}) +
                                zero_counters + bytes({0x22}) + zero_counters + bytes({0xa2, 0x01}) + zero_counters;
  ASSERT_EQ(stat_body.size(), 41u);

  // Each wire string starts with the four-byte length. For the statistics that is 0x2d = 45: two
  // bytes of tag, the key 22 with its length 0x29, and the 41 bytes of the body.
  const std::vector<outbound_case_t> cases = {
      {"configuration request", [](auto& c) { c.send_get_config_request(); },
       bytes({0x02, 0, 0, 0, 0x08, 0x01})},
      {"Pellow request carries no app", [](auto& c) { c.send_get_pellow_request(); },
       bytes({0x02, 0, 0, 0, 0x08, 0x04})},
      {"Quillon request carries APP_QUILLON", [](auto& c) { c.send_get_ql_request(); },
       bytes({0x04, 0, 0, 0, 0x08, 0x05, 0x28, 0x02})},
      {"subscription", [](auto& c) { c.send_subscribe_to_appinfo(); }, bytes({0x02, 0, 0, 0, 0x08, 0x06})},
      {"Lindle request carries APP_LINDLE", [](auto& c) { c.send_get_lindle_request(); },
       bytes({0x04, 0, 0, 0, 0x08, 0x07, 0x28, 0x2d})},
      {"information with revision 7 and an empty record",
       [](auto& c) { c.send_my_info(7, zt::VexaDAppInfo()); },
       bytes({0x06, 0, 0, 0, 0x08, 0x02, 0x10, 0x07, 0x1a, 0x00})},
      {"information with revision 0 is sent with the revision",
       [](auto& c) {
         zt::VexaDAppInfo info;
         info.set_engine_kv_id("k");
         c.send_my_info(0, info);
       },
       bytes({0x09, 0, 0, 0, 0x08, 0x02, 0x10, 0x00, 0x1a, 0x03, 0x12, 0x01, 'k'})},
      {"statistics", [](auto& c) { c.send_my_stat(idle_stat()); },
       bytes({0x2d, 0, 0, 0, 0x08, 0x03, 0x22, 0x29}) + stat_body},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_fixture_t f;
    c.send(*f.codec);
    EXPECT_EQ(f.read_bytes(c.wire.size()), c.wire);
  }

  // All of them in a row: the same bytes, in send order.
  link_fixture_t f;
  std::string all;
  for (const auto& c : cases) {
    c.send(*f.codec);
    all += c.wire;
  }
  EXPECT_EQ(f.read_bytes(all.size()), all);
}

TEST(OrsadIpcOutbound, InformationIsCopiedAndStatisticsAreMoved)
{
  link_fixture_t f;
  zt::VexaDAppInfo info;
  info.set_engine_kv_id("station");
  f.codec->send_my_info(3, info);
  EXPECT_EQ(info.engine_kv_id(), "station");

  // One counter differs from the idle record, so the check at the end shows that the values
  // reached the wire before the caller's record was emptied.
  auto stat = idle_stat();
  stat.mutable_file()->set_in(2);
  f.codec->send_my_stat(std::move(stat));
  EXPECT_FALSE(stat.has_file());  // NOLINT(bugprone-use-after-move): the record is left empty by contract
  EXPECT_EQ(stat.ByteSizeLong(), 0u);

  const std::string first = f.read_bytes(4);
  // The first length byte is enough because the message is short: tag 2, revision 2, and 11 for
  // the record holding "station", 15 in all. The cast avoids a negative size for bytes above 0x7f.
  const std::uint32_t size1 = static_cast<std::uint8_t>(first[0]);
  to_orsad_t m1;
  ASSERT_TRUE(m1.ParseFromString(f.read_bytes(size1)));
  EXPECT_EQ(m1.config_revision(), 3u);
  EXPECT_EQ(m1.info().engine_kv_id(), "station");

  const std::string second = f.read_bytes(4);
  to_orsad_t m2;
  ASSERT_TRUE(m2.ParseFromString(f.read_bytes(static_cast<std::uint8_t>(second[0]))));
  EXPECT_EQ(m2.stat().file().in(), 2u);
}

}  // namespace
