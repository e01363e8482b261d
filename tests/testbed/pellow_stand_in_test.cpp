#include "pellow/stand_in.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cf/exception.hpp"
#include "integration/process.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "pellow/ipc.hpp"

namespace {

using namespace std::chrono_literals;
using strings_t = std::vector<std::string>;
using vx::testbed::pellow_fault_t;

// Turns each callback into one line of text in order of arrival, so a whole exchange compares with
// a single list. The ipc_t calls back into this object, so it has to be declared before the codec
// and outlive it.
struct calls_t : vx::pellow::ipc_t::delegate_t {
  void on_scan_response(std::uint32_t id, zt::ScanReport report) override
  {
    calls.push_back("report " + std::to_string(id) + " " + report.ShortDebugString());
  }
  void on_get_data_response(std::uint32_t id, std::uint64_t size) override
  {
    calls.push_back("data size " + std::to_string(id) + " " + std::to_string(size));
  }
  void on_data_chunk(std::uint32_t id, std::string data) override
  {
    calls.push_back("data " + std::to_string(id) + " " + data);
  }
  void on_alarm(std::uint32_t id, zt::Error error) override
  {
    calls.push_back("alarm " + std::to_string(id) + " " + error.ShortDebugString());
  }
  // Recorded although the test expects none: HELLO turns flow control off, and a stray window call
  // would spoil the comparison.
  void on_adjust_window(std::int32_t) override { calls.push_back("window"); }
  void on_error(std::exception_ptr error) override { calls.push_back("error " + vx::util::exception_text(error)); }
  strings_t calls;
};

// Returns whether done became true within ten seconds. The condition is tested before any handler
// runs and once more at the end, so one met by the last handler still counts.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // An io_context that has run out of work stays stopped, and later runs would return at once
    // without this restart. The 10 ms bound brings control back to the deadline check when no
    // handler is ready.
    io.restart();
    io.run_one_for(10ms);
  }
  return done();
}

TEST(pellow_stand_in, reports_what_it_sees_and_answers_by_the_markers)
{
  boost::asio::io_context io;
  vx::testbed::pellow_stand_in_t stand_in(io, {});
  boost::asio::local::stream_protocol::socket ours(io), theirs(io);
  boost::asio::local::connect_pair(ours, theirs);
  stand_in.serve(vx::io::make_length_prefixed_stream(std::move(theirs)));
  calls_t calls;
  auto codec = std::make_unique<vx::pellow::ipc_t>(calls, vx::io::make_length_prefixed_stream(std::move(ours)));
  codec->send_hello(zt::APP_VEXAD, 99, false);
  codec->send_init(0);
  // The marker's value ends at the newline, so the reported name is Test.One without the y. The 26
  // bytes are 2 before the marker, 14 for PELLOW-DETECT:, 8 for the name, then the newline and y.
  codec->send_data_chunk(0, "x PELLOW-DETECT:Test.One\ny");
  codec->send_scan_request(0, pw::ScanOptions());
  codec->send_init(1);
  codec->send_data_chunk(1, "PELLOW-FAULT:alarm");
  codec->send_scan_request(1, pw::ScanOptions());
  // An alarm does not end the job: its 18 bytes are still held and can be fetched until the RESET.
  codec->send_get_data_request(1);
  codec->send_reset(1);
  codec->send_reset(5);
  // Ten messages give one report line each; the opening and the two scan answers make 13. The
  // sizes must match exactly, so waiting for "at least" would be a weaker test.
  ASSERT_TRUE(run_until(io, [&] { return calls.calls.size() == 4 && stand_in.report().size() == 13; }));
  codec.reset();
  ASSERT_TRUE(run_until(io, [&] { return stand_in.open_connections() == 0; }));
  EXPECT_EQ(calls.calls, (strings_t{"report 0 object: \"stream\" size: 26 virus { type: QL_KNOWN_VIRUS name: \"Test.One\" }",
                                    "alarm 1 code: EC_IO_ERROR what: \"Stand-in alarm\"", "data size 1 18",
                                    "data 1 PELLOW-FAULT:alarm"}));
  EXPECT_EQ(stand_in.report(), (strings_t{
                                   "connection 1: opened",
                                   "connection 1: HELLO from VexaD (52), pid 99, flow control off",
                                   "connection 1: job 0: INIT",
                                   "connection 1: job 0: DATA_CHUNK of 26 bytes",
                                   "connection 1: job 0: SCAN_REQUEST after 1 chunks, 26 bytes, options {}",
                                   "connection 1: job 0: answered detect Test.One",
                                   "connection 1: job 1: INIT",
                                   "connection 1: job 1: DATA_CHUNK of 18 bytes",
                                   "connection 1: job 1: SCAN_REQUEST after 1 chunks, 18 bytes, options {}",
                                   "connection 1: job 1: sent ALARM (code 22, Stand-in alarm)",
                                   "connection 1: job 1: GET_DATA_REQUEST; sent 18 bytes",
                                   "connection 1: job 1: RESET",
                                   "connection 1: job 5: RESET for a job not open",
                                   "connection 1: closed by the client",
                               }));
  EXPECT_EQ(stand_in.open_connections(), 0u);
  ASSERT_EQ(stand_in.connections().size(), 1u);
  EXPECT_EQ(stand_in.connections().front().received.size(), 10u);
  EXPECT_FALSE(stand_in.connections().front().open);
}

TEST(pellow_stand_in, a_message_that_does_not_parse_closes_the_connection)
{
  boost::asio::io_context io;
  vx::testbed::pellow_stand_in_t stand_in(io, {});
  boost::asio::local::stream_protocol::socket ours(io), theirs(io);
  boost::asio::local::connect_pair(ours, theirs);
  stand_in.serve(vx::io::make_length_prefixed_stream(std::move(theirs)));
  boost::asio::write(ours, boost::asio::buffer(std::string("\x02\x00\x00\x00\x20\x01", 6)));  // no tag
  ASSERT_TRUE(run_until(io, [&] { return stand_in.open_connections() == 0; }));
  EXPECT_EQ(stand_in.report().back(), "connection 1: a message that does not parse (2 bytes); closing");
  EXPECT_EQ(stand_in.open_connections(), 0u);
}

TEST(pellow_stand_in, every_fault_has_a_name)
{
  for (const auto& name : vx::testbed::pellow_fault_names()) {
    const auto fault = vx::testbed::pellow_fault_from_name(name);
    ASSERT_TRUE(fault) << name;
  }
  EXPECT_EQ(vx::testbed::pellow_fault_from_name("silence"), pellow_fault_t::silence);
  EXPECT_FALSE(vx::testbed::pellow_fault_from_name("loud"));
}

std::string pellow_file() { return vx::test::build_dir() + "/testbed/pellow/pellow"; }

// Puts a four-byte little-endian length before the body: 300 bytes, 0x12c, give 2c 01 00 00.
std::string frame(const std::string& body)
{
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((body.size() >> shift) & 0xff));
  return out + body;
}

// A job's INIT, one chunk and its SCAN_REQUEST, framed as a client sends them.
std::string scan_request_frames(std::uint32_t job, const std::string& data)
{
  pw::ClientMessage message;
  message.set_tag(pw::ClientMessage::INIT);
  message.set_job_id(job);
  std::string bytes = frame(message.SerializeAsString());
  message.set_tag(pw::ClientMessage::DATA_CHUNK);
  message.set_data(data);
  bytes += frame(message.SerializeAsString());
  // The one message object is reused for all three frames, so the chunk's data must go or the
  // SCAN_REQUEST would carry it again.
  message.clear_data();
  message.set_tag(pw::ClientMessage::SCAN_REQUEST);
  // Calling the mutable accessor is enough to make the empty options present on the wire.
  message.mutable_scan_options();
  return bytes + frame(message.SerializeAsString());
}

// The next message from the stand-in; a short one, as answers are.
pw::ServerMessage read_answer(boost::asio::local::stream_protocol::socket& socket)
{
  std::uint8_t header[4];
  boost::asio::read(socket, boost::asio::buffer(header));
  // Uses only the two low length bytes, so an answer must stay below 65536 bytes; a longer one
  // would be cut and leave the stream out of step.
  std::string body(header[0] | header[1] << 8, '\0');
  boost::asio::read(socket, boost::asio::buffer(body.data(), body.size()));
  pw::ServerMessage answer;
  EXPECT_TRUE(answer.ParseFromString(body));
  return answer;
}

// The program on a socket file, as the demo and the daemon's tests run it.
TEST(pellow_stand_in_program, serves_on_its_socket_prints_its_report_and_removes_the_socket_at_the_end)
{
  vx::test::temp_dir_t dir;
  const std::string path = dir.path() + "/pellow.sock";
  // The program is started silent, yet the data sent below carries PELLOW-FAULT:none, which
  // overrides that for the job. Without the marker the blocking read_answer would have nothing to
  // read.
  vx::test::process_t pellow({pellow_file(), "--socket", path, "--fault", "silence"});
  ASSERT_TRUE(pellow.wait_for_out("pellow: listening at " + path + "\n")) << pellow.out() << pellow.err();

  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket(io);
  socket.connect(boost::asio::local::stream_protocol::endpoint(path));
  boost::asio::write(socket, boost::asio::buffer(scan_request_frames(3, "PELLOW-FAULT:none PELLOW-UNKNOWN")));

  const pw::ServerMessage answer = read_answer(socket);
  EXPECT_EQ(answer.tag(), pw::ServerMessage::SCAN_RESPONSE);
  EXPECT_EQ(answer.job_id(), 3u);
  EXPECT_TRUE(answer.scan_report().has_error());
  socket.close();

  // The program notices the close in its own time, so both lines are awaited before SIGTERM can
  // cut the report short.
  EXPECT_TRUE(pellow.wait_for_out("pellow: connection 1: job 3: answered unknown\n")) << pellow.out();
  EXPECT_TRUE(pellow.wait_for_out("pellow: connection 1: closed by the client\n")) << pellow.out();
  pellow.signal(SIGTERM);
  EXPECT_EQ(pellow.wait_exit(), 0);
  EXPECT_EQ(vx::test::last_line(pellow.out()), "pellow: stopped");
  struct stat st;
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

// A Pellow slower than its clients: each message waits the pause before it is
// read, and is then served as ever.
TEST(pellow_stand_in_program, a_read_pause_delays_each_message_and_changes_no_answer)
{
  vx::test::temp_dir_t dir;
  const std::string path = dir.path() + "/pellow.sock";
  vx::test::process_t pellow({pellow_file(), "--socket", path, "--read-pause-ms", "100"});
  ASSERT_TRUE(pellow.wait_for_out("pellow: listening at " + path + "\n")) << pellow.out() << pellow.err();

  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket(io);
  socket.connect(boost::asio::local::stream_protocol::endpoint(path));
  // Taken before the write, so the measured span takes in all three pauses of 100 ms.
  const auto sent = std::chrono::steady_clock::now();
  boost::asio::write(socket, boost::asio::buffer(scan_request_frames(4, "nothing here")));

  const pw::ServerMessage answer = read_answer(socket);
  // Three messages, each read after its pause: a floor, whatever the load.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  EXPECT_EQ(answer.tag(), pw::ServerMessage::SCAN_RESPONSE);
  EXPECT_EQ(answer.job_id(), 4u);
  EXPECT_FALSE(answer.scan_report().has_error());
  EXPECT_EQ(answer.scan_report().virus_size(), 0);
  socket.close();
  pellow.signal(SIGTERM);
  EXPECT_EQ(pellow.wait_exit(), 0);
}

TEST(pellow_stand_in_program, an_unknown_fault_is_refused)
{
  vx::test::process_t pellow({pellow_file(), "--socket", "/tmp/unused.sock", "--fault", "loud"});
  // No signal is sent: the program has to exit by itself, with status 2.
  EXPECT_EQ(pellow.wait_exit(), 2);
  EXPECT_NE(pellow.err().find("pellow: unknown fault loud; one of: none, alarm, silence"), std::string::npos)
      << pellow.err();
}

}  // namespace
