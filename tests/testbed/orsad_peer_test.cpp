/*
 * Tests the peer that plays OrsaD towards the daemon, together with its framing and its reader of
 * configuration text. In the fixture the peer holds one end of a socket pair and the test writes
 * and reads raw frames on the other, all on one thread, so the peer acts only while run_until()
 * turns the io_context. A request is met by a scripted answer, used once, or by a standing one,
 * and is held while there is neither. The later tests cover failure and closing, then the wire and
 * text functions without a peer.
 */
#include "orsad_peer/orsad_peer.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "io/protobuf_parse_error.hpp"
#include "orsad_peer/config_text.hpp"
#include "orsad_peer/orsad_wire.hpp"

namespace {

using vx::testbed::path_answer_t;
using vx::testbed::request_t;
using from_daemon_t = zt::VexaD2OrsadMessage;
using to_daemon_t = zt::Orsad2VexaDMessage;

// The peer on OrsaD's end; the test plays the daemon with raw frames.
class OrsadPeer : public ::testing::Test {
protected:
  OrsadPeer() : pair_(vx::testbed::make_socket_pair(io_)), peer_(std::move(pair_.orsad_end)) {}

  // Restarts the context on each turn because it stops when it runs out of work. The 10 ms steps
  // let done() and the deadline be looked at even when no handler is ready.
  bool run_until(const std::function<bool()>& done)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // For requests that need nothing but their tag.
  void daemon_sends(from_daemon_t::MessageTag tag)
  {
    from_daemon_t m;
    m.set_tag(tag);
    daemon_sends(m);
  }

  void daemon_sends(const from_daemon_t& m)
  {
    const std::string wire = vx::testbed::frame(m);
    // The frame just lands in the socket's buffer; the peer sees it at the next run_until(), often
    // the one inside daemon_reads().
    boost::asio::write(pair_.daemon_end, boost::asio::buffer(wire));
  }

  // The next message the peer sent to the daemon.
  to_daemon_t daemon_reads()
  {
    std::string header(4, '\0');
    read_exactly(header);
    std::uint32_t size = 0;
    // The length is little-endian, so it is built from the last byte down: 2c 01 00 00 gives 0, 0,
    // 1, then 0x12c = 300. The cast keeps bytes from 0x80 up from being sign-extended.
    for (int i = 3; i >= 0; --i)
      size = (size << 8) | static_cast<std::uint8_t>(header[i]);
    std::string body(size, '\0');
    read_exactly(body);
    return vx::testbed::parse_to_daemon(body);
  }

  // Reads asynchronously because the peer runs on this same thread: a blocking read would keep it
  // from ever sending the answer. ASSERT macros need a function returning void, hence the out
  // parameter, and they leave this function only, so a caller carries on with the zeros it passed
  // in.
  void read_exactly(std::string& out)
  {
    // A message may have an empty body, for which there is nothing to wait.
    if (out.empty())
      return;
    bool done = false;
    boost::system::error_code error;
    boost::asio::async_read(pair_.daemon_end, boost::asio::buffer(out), [&](auto ec, std::size_t) {
      error = ec;
      done = true;
    });
    ASSERT_TRUE(run_until([&] { return done; }));
    ASSERT_FALSE(error) << error.message();
  }

  // The order matters: pair_ is built on io_ and peer_ takes over one end of pair_. Destruction
  // runs in reverse, so the peer and the sockets go before their context.
  boost::asio::io_context io_;
  vx::testbed::socket_pair_t pair_;
  vx::testbed::orsad_peer_t peer_;
};

// The path serves as a label that tells one configuration from another in the answers.
zt::VexaDConfig config_with_path(const std::string& path)
{
  zt::VexaDConfig config;
  config.set_file_channel_socket_path(path);
  return config;
}

zt::AppInfo app_info(zt::Application app, int pid)
{
  zt::AppInfo info;
  info.set_app(app);
  info.set_pid(pid);
  return info;
}

TEST_F(OrsadPeer, ConfigurationRequestsGetScriptedThenStandingAnswers)
{
  peer_.serve_config(config_with_path("/standing"));
  // The scripted answer brings its own revision, 40, and leaves the counter alone: the two
  // standing answers get 1 and 2, and 3 is next.
  peer_.script_config({config_with_path("/once"), 40});
  for (int i = 0; i < 3; ++i)
    daemon_sends(from_daemon_t::GET_CONFIG_REQUEST);

  auto a = daemon_reads();
  EXPECT_EQ(a.tag(), to_daemon_t::GET_CONFIG_RESPONSE);
  EXPECT_EQ(a.config_revision(), 40u);
  EXPECT_EQ(a.config().file_channel_socket_path(), "/once");
  auto b = daemon_reads();
  EXPECT_EQ(b.config_revision(), 1u);
  EXPECT_EQ(b.config().file_channel_socket_path(), "/standing");
  auto c = daemon_reads();
  EXPECT_EQ(c.config_revision(), 2u);
  EXPECT_EQ(peer_.next_revision(), 3u);
  EXPECT_EQ(peer_.count(from_daemon_t::GET_CONFIG_REQUEST), 3u);
}

TEST_F(OrsadPeer, ConfigurationSourceIsAskedForEachRequest)
{
  int asked = 0;
  // Given a function instead of a fixed value, the peer calls it per request, so the path shows
  // how often it was asked.
  peer_.serve_config([&] { return config_with_path("/v" + std::to_string(++asked)); });
  daemon_sends(from_daemon_t::GET_CONFIG_REQUEST);
  EXPECT_EQ(daemon_reads().config().file_channel_socket_path(), "/v1");
  daemon_sends(from_daemon_t::GET_CONFIG_REQUEST);
  EXPECT_EQ(daemon_reads().config().file_channel_socket_path(), "/v2");
}

TEST_F(OrsadPeer, HeldRequestsAreAnsweredWhenAnAnswerIsScripted)
{
  daemon_sends(from_daemon_t::GET_PELLOW_REQUEST);
  daemon_sends(from_daemon_t::GET_PELLOW_REQUEST);
  daemon_sends(from_daemon_t::GET_CONFIG_REQUEST);
  // Nothing is scripted yet, so the requests have to wait, counted by kind.
  ASSERT_TRUE(run_until([&] { return peer_.held(request_t::pellow) == 2 && peer_.held(request_t::config) == 1; }));

  // One scripted answer releases one held request and leaves the other waiting.
  peer_.script_path(request_t::pellow, path_answer_t::error(zt::EC_NO_PELLOW, "down"));
  auto first = daemon_reads();
  EXPECT_EQ(first.tag(), to_daemon_t::GET_PELLOW_RESPONSE);
  EXPECT_EQ(first.error().code(), zt::EC_NO_PELLOW);
  EXPECT_EQ(first.error().what(), "down");
  EXPECT_FALSE(first.has_socket_path());
  EXPECT_EQ(peer_.held(request_t::pellow), 1u);

  // A standing answer also serves a request that is already held, but only of its own kind: the
  // configuration request stays.
  peer_.serve_path(request_t::pellow, path_answer_t::path("/run/pellow"));
  auto second = daemon_reads();
  EXPECT_EQ(second.socket_path(), "/run/pellow");
  EXPECT_FALSE(second.has_error());
  EXPECT_EQ(peer_.held(request_t::pellow), 0u);
  EXPECT_EQ(peer_.held(request_t::config), 1u);
}

TEST_F(OrsadPeer, EachSocketPathKindHasItsOwnScript)
{
  peer_.serve_path(request_t::ql, path_answer_t::path("/run/ql"));
  // An error answer with EC_OK still fills the error field, so has_error() is true although the
  // code reports success.
  peer_.serve_path(request_t::lindle, path_answer_t::error(zt::EC_OK));
  daemon_sends(from_daemon_t::GET_LINDLE_REQUEST);
  daemon_sends(from_daemon_t::GET_QL_REQUEST);
  daemon_sends(from_daemon_t::GET_QL_REQUEST);
  // Answers follow the order of the requests, LINDLE before QL, not the order in which the answers
  // were set up.
  auto a = daemon_reads();
  EXPECT_EQ(a.tag(), to_daemon_t::GET_LINDLE_RESPONSE);
  EXPECT_TRUE(a.has_error());
  EXPECT_EQ(a.error().code(), zt::EC_OK);
  for (int i = 0; i < 2; ++i) {
    auto b = daemon_reads();
    EXPECT_EQ(b.tag(), to_daemon_t::GET_QL_RESPONSE);
    EXPECT_EQ(b.socket_path(), "/run/ql");
  }
  EXPECT_EQ(peer_.held(request_t::pellow), 0u);
}

TEST_F(OrsadPeer, SubscriptionGetsTheKeptRecordsThenUpdates)
{
  // Published before anyone subscribes, these records are kept, one per application: pid 6
  // replaces pid 5. The subscriber gets QUILLON first although ZOVORER was published first.
  peer_.publish_appinfo({app_info(zt::APP_ZOVORER, 5), app_info(zt::APP_QUILLON, 2)});
  peer_.publish_appinfo({app_info(zt::APP_ZOVORER, 6)});
  EXPECT_FALSE(peer_.subscribed());
  daemon_sends(from_daemon_t::SUBSCRIBE_TO_APPINFO);
  auto all = daemon_reads();
  EXPECT_TRUE(peer_.subscribed());
  EXPECT_EQ(all.tag(), to_daemon_t::APPINFO_NOTIFICATION);
  ASSERT_EQ(all.appinfo_size(), 2);
  EXPECT_EQ(all.appinfo(0).app(), zt::APP_QUILLON);
  EXPECT_EQ(all.appinfo(1).app(), zt::APP_ZOVORER);
  EXPECT_EQ(all.appinfo(1).pid(), 6);

  // Once subscribed, the daemon gets just the records of this call, in the order given; ZOVORER is
  // not repeated.
  peer_.publish_appinfo({app_info(zt::APP_PELLOW, 7), app_info(zt::APP_QUILLON, 3)});
  auto update = daemon_reads();
  ASSERT_EQ(update.appinfo_size(), 2);
  EXPECT_EQ(update.appinfo(0).app(), zt::APP_PELLOW);
  EXPECT_EQ(update.appinfo(1).pid(), 3);
}

TEST_F(OrsadPeer, RecordsEverythingAndCallsTheHookAfterAnswering)
{
  std::vector<int> seen;
  peer_.on_received = [&](const from_daemon_t& m) { seen.push_back(m.tag()); };
  from_daemon_t info;
  info.set_tag(from_daemon_t::MY_INFO_NOTIFICATION);
  info.set_config_revision(4);
  info.mutable_info()->set_engine_kv_id("kv");
  daemon_sends(info);
  daemon_sends(from_daemon_t::GET_QL_REQUEST);
  // Nothing is sent back for either message, so the test waits on the hook instead of on
  // daemon_reads().
  ASSERT_TRUE(run_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<int>{from_daemon_t::MY_INFO_NOTIFICATION, from_daemon_t::GET_QL_REQUEST}));
  ASSERT_EQ(peer_.received().size(), 2u);
  EXPECT_EQ(peer_.last(from_daemon_t::MY_INFO_NOTIFICATION)->info().engine_kv_id(), "kv");
  // A tag that never arrived yields a null pointer, so a caller has to check before using the
  // result.
  EXPECT_EQ(peer_.last(from_daemon_t::MY_STAT_NOTIFICATION), nullptr);
  EXPECT_EQ(peer_.held(request_t::ql), 1u);
}

TEST_F(OrsadPeer, IncompleteStatisticsFailTheLink)
{
  std::exception_ptr failure;
  peer_.on_failed = [&](std::exception_ptr e) { failure = e; };
  from_daemon_t stat;
  stat.set_tag(from_daemon_t::MY_STAT_NOTIFICATION);
  // The frame itself is sound; it is the missing required fields that make the peer's parse fail.
  stat.mutable_stat()->mutable_file()->set_base(1);  // four entries and two counters missing
  daemon_sends(stat);
  ASSERT_TRUE(run_until([&] { return failure != nullptr; }));
  EXPECT_EQ(vx::util::exception_text(failure), "zt.VexaD2OrsadMessage: invalid message format");
  EXPECT_FALSE(peer_.is_open());
  // A message that fails to parse is not recorded.
  EXPECT_TRUE(peer_.received().empty());
  char byte;
  boost::system::error_code ec;
  // Non-blocking, so that the read cannot hang: it would report would_block if the peer still held
  // its socket open, and gives end of file once that is closed.
  pair_.daemon_end.non_blocking(true);
  pair_.daemon_end.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST_F(OrsadPeer, DaemonClosingItsEndIsReported)
{
  std::exception_ptr failure;
  peer_.on_failed = [&](std::exception_ptr e) { failure = e; };
  pair_.daemon_end.close();
  ASSERT_TRUE(run_until([&] { return failure != nullptr; }));
  auto code = vx::util::error_code_of(failure);
  ASSERT_TRUE(code.has_value());
  // The original error code survives inside the exception, so a caller can tell an orderly end
  // from other failures.
  EXPECT_EQ(*code, boost::asio::error::eof);
  // Exception pointers are equal when they refer to the same exception object, so the hook and
  // failure() share one.
  EXPECT_EQ(peer_.failure(), failure);
}

TEST_F(OrsadPeer, RawMessagesAndBytesGoOutAsGiven)
{
  to_daemon_t broken;
  broken.set_tag(to_daemon_t::GET_CONFIG_RESPONSE);  // no revision, no config
  // send() must pass on a message without its required fields, which lets a test show the daemon a
  // malformed answer.
  peer_.send(broken);
  peer_.send_bytes("\xff\x01");
  // Two frames, each a 4-byte header and a 2-byte body.
  std::string wire(4 + 2 + 4 + 2, '\0');
  read_exactly(wire);
  EXPECT_EQ(wire, vx::testbed::frame(std::string("\x08\x01", 2)) + vx::testbed::frame(std::string("\xff\x01", 2)));

  peer_.close();
  EXPECT_FALSE(peer_.is_open());
  // Closing from this side is not a failure, so none is recorded.
  EXPECT_EQ(peer_.failure(), nullptr);
  peer_.send_bytes("after close");  // dropped
}

TEST(OrsadWire, FramesAndStrictParses)
{
  // 10000 is 0x2710, sent lowest byte first. The explicit length 4 keeps the zero bytes in the
  // expected string.
  EXPECT_EQ(vx::testbed::frame(std::string(10000, 'x')).substr(0, 4), std::string("\x10\x27\x00\x00", 4));
  EXPECT_EQ(vx::testbed::frame(""), std::string(4, '\0'));

  from_daemon_t request;
  request.set_tag(from_daemon_t::GET_LINDLE_REQUEST);
  request.set_app(zt::APP_LINDLE);
  EXPECT_EQ(vx::testbed::parse_from_daemon(request.SerializeAsString()).app(), zt::APP_LINDLE);
  try {
    // No bytes at all must be refused rather than read as a message full of defaults.
    vx::testbed::parse_from_daemon("");
    ADD_FAILURE() << "an empty body parsed";
  } catch (const vx::io::protobuf_parse_error_t& e) {
    EXPECT_STREQ(e.what(), "zt.VexaD2OrsadMessage: invalid message format");
  }
  // Field 1 with the value 9 is well-formed wire data, yet the strict parse has to reject it.
  EXPECT_THROW(vx::testbed::parse_to_daemon(std::string("\x08\x09", 2)), vx::io::protobuf_parse_error_t);
}

// Gives each test a configuration file to write, at one fixed path in the temporary directory, and
// removes it afterwards; a test that wrote none is fine, as the result of remove() is ignored.
class ConfigText : public ::testing::Test {
protected:
  ~ConfigText() override { std::remove(path_.c_str()); }

  std::string write(const std::string& text)
  {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the reader opens it.
    std::ofstream(path_) << text;
    return path_;
  }

  std::string path_ = ::testing::TempDir() + "orsad_peer_config_text_test.conf";
};

TEST_F(ConfigText, ReadsAConfiguration)
{
  const auto config = vx::testbed::read_config_text(write(
      "log_level: LOG_LEVEL_INFO\n"
      "file_channel: true\n"
      "file_channel_socket_path: \"/tmp/vexad/file.sock\"\n"
      "file_uplink { dns { service_name: \"_vexad._tcp\" } }\n"));
  EXPECT_TRUE(config.file_channel());
  EXPECT_EQ(config.file_channel_socket_path(), "/tmp/vexad/file.sock");
  EXPECT_EQ(config.file_uplink().dns().service_name(), "_vexad._tcp");
}

TEST_F(ConfigText, ErrorsNameTheFile)
{
  struct case_t {
    std::string name;
    std::string text;
    std::string error;  // how the text begins
  };
  // The unknown field stands on the second line, hence ":2:". The other text is valid syntax but
  // lacks a required field, so its error gives the full path to that field instead of a position.
  const std::vector<case_t> cases = {
      {"unknown field", "file_channel: true\nno_such_field: 1\n",
       path_ + ":2:"},
      {"required field missing inside", "file_uplink { dns { } }\n",
       path_ + ": incomplete configuration: file_uplink.dns.service_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      vx::testbed::read_config_text(write(c.text));
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // Syntax errors carry protobuf's own text after the line and column.
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
    }
  }
  // A file that cannot be opened is an error too, not an empty configuration.
  EXPECT_THROW(vx::testbed::read_config_text(path_ + ".missing"), std::runtime_error);
}

}  // namespace
