// The stand-in Quillon's report never makes its connections wait for the
// reader: the lines wait for it instead.
#include "report_writer/report_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "ql_client_ipc.pb.h"

namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe. An end set to -1 counts as closed already, and the destructor passes
// it by.
struct pipe_t {
  pipe_t()
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end = fds[0];
    write_end = fds[1];
  }
  ~pipe_t()
  {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Whatever the pipe holds now.
  std::string take() const
  {
    std::string all;
    char buffer[65536];
    for (;;) {
      pollfd fd{read_end, POLLIN, 0};
      // The zero timeout makes this a mere look: the read end is blocking, so a read on an empty
      // pipe would hang the test while the writer still has its end open.
      if (::poll(&fd, 1, 0) <= 0) return all;
      const ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }
  int read_end = -1;
  int write_end = -1;
};

// Has to match what the test below passes to write, plus the newline that the writer adds to each
// line.
std::string numbered_lines(std::size_t count)
{
  std::string all;
  for (std::size_t n = 0; n < count; ++n) all += "line " + std::to_string(n) + " of a report that runs on\n";
  return all;
}

// Far more than a pipe holds: the writer returns at once every time, and the
// reader gets every line, in order, as it reads.
TEST(quillon_report_writer, lines_past_what_the_pipe_holds_wait_for_the_reader_in_order)
{
  pipe_t pipe;
  boost::asio::io_context io;
  vx::testbed::report_writer_t report(io, pipe.write_end);
  // About 709 kB in all, where a Linux pipe holds 64 KiB by default. Nothing reads or runs the
  // io_context during the write loop, so what does not fit has to be queued.
  constexpr std::size_t lines = 20000;
  const std::string expected = numbered_lines(lines);
  for (std::size_t n = 0; n < lines; ++n) report.write("line " + std::to_string(n) + " of a report that runs on");
  EXPECT_GT(report.waiting(), 0u) << "the pipe took it all";

  std::string got;
  // Draining and running take turns: take makes room in the pipe, and run_for lets the writer see
  // that and send more of its queue.
  while (got.size() < expected.size()) {
    got += pipe.take();
    io.run_for(10ms);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(report.waiting(), 0u);
}

// At the end what waits is written, and the descriptor is blocking again.
TEST(quillon_report_writer, flush_writes_what_waits_and_leaves_the_descriptor_blocking)
{
  pipe_t pipe;
  boost::asio::io_context io;
  const std::string expected = "quillon: a\nquillon: stopped\n";
  {
    vx::testbed::report_writer_t report(io, pipe.write_end);
    report.write("quillon: a");
    // The flag belongs to the open file description, which duplicates of the descriptor share, so
    // leaving it set would change how other holders of the same pipe write.
    EXPECT_NE(::fcntl(pipe.write_end, F_GETFL) & O_NONBLOCK, 0);
    report.write("quillon: stopped");
    report.flush();
    EXPECT_EQ(::fcntl(pipe.write_end, F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(pipe.take(), expected);
}

// A reader that has gone drops the report; the writer goes on.
TEST(quillon_report_writer, a_reader_that_has_gone_drops_the_report)
{
  pipe_t pipe;
  ::close(pipe.read_end);
  // Keeps the destructor from closing this number again, when it might already belong to another
  // descriptor.
  pipe.read_end = -1;
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // it leaves the write to fail with EPIPE, which the writer can handle. The old handler goes back
  // at the end for the tests that follow.
  const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  vx::testbed::report_writer_t report(io, pipe.write_end);
  report.write("quillon: to no one");
  report.write("quillon: nor this");
  EXPECT_EQ(report.waiting(), 0u);
  report.flush();
  std::signal(SIGPIPE, old_handler);
}

std::string ql_frame(const std::string& body)
{
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((body.size() >> shift) & 0xff));
  return out + body;
}

// Wraps a session's envelope in the outer client message; the session id travels inside the
// envelope, so many sessions share one connection.
std::string shell_frame(const zt::ShellToEngine& envelope)
{
  ::ql::ClientMessage message;
  message.set_tag(::ql::ClientMessage::REMOTE_SHELL_MESSAGE);
  *message.mutable_shell_message() = envelope;
  return ql_frame(message.SerializeAsString());
}

// The program, its report never read while it serves: it reports a few
// lines for each session, far more in all than the pipe holds, and answers
// every call all the same.
TEST(quillon_stand_in_program, answers_every_call_while_no_one_reads_its_report)
{
  vx::test::temp_dir_t dir;
  const std::string path = dir.path() + "/quillon.sock";
  vx::test::process_t quillon({vx::test::build_dir() + "/testbed/quillon/quillon", "--socket", path});
  ASSERT_TRUE(quillon.wait_for_out("quillon: listening at " + path + "\n")) << quillon.out() << quillon.err();

  // Each session sends three frames, start, call and close, so 9000 frames go out and 3000 call
  // results are due.
  constexpr std::uint32_t sessions = 3000;
  std::string frames;
  for (std::uint32_t id = 0; id < sessions; ++id) {
    zt::ShellToEngine start;
    start.set_session_id(id);
    auto* environment = start.mutable_start_session()->mutable_environment();
    environment->set_host_system(7);
    environment->set_shell_version(600);
    environment->set_os_type(0);
    zt::ShellToEngine call;
    call.set_session_id(id);
    call.mutable_call()->mutable_get_api_version();
    zt::ShellToEngine close;
    close.set_session_id(id);
    // An alarm from the shell's side ends the session; the report calls it closed by the shell.
    close.mutable_alarm();
    frames += shell_frame(start) + shell_frame(call) + shell_frame(close);
  }

  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket(io);
  socket.connect(boost::asio::local::stream_protocol::endpoint(path));
  // Written asynchronously so that reading goes on meanwhile. A blocking write of all the frames
  // could stall for good once both directions' socket buffers were full. The buffer only refers to
  // frames, which must stay unchanged until the write is done.
  boost::asio::async_write(socket, boost::asio::buffer(frames), [](const boost::system::error_code&, std::size_t) {});
  std::uint32_t results = 0;
  std::uint8_t header[4];
  std::string body;
  // Reads a header, then a body, then starts itself again. The handlers refer to these locals and
  // run only inside run_for below, while the locals are alive. An error ends the chain, and the
  // count then falls short.
  std::function<void()> read_next = [&] {
    boost::asio::async_read(socket, boost::asio::buffer(header), [&](const boost::system::error_code& ec, std::size_t) {
      if (ec) return;
      // The top byte is cast first because shifting a promoted int by 24 could reach its sign bit.
      body.assign(header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24, '\0');
      boost::asio::async_read(socket, boost::asio::buffer(body), [&](const boost::system::error_code& ec, std::size_t) {
        if (ec) return;
        ::ql::ServerMessage answer;
        // Other messages may come between the results; they are read and passed over without being
        // counted.
        if (answer.ParseFromString(body) && answer.engine_message().has_call_result()) ++results;
        if (results < sessions) read_next();
      });
    });
  };
  read_next();
  // Quillon's output is not read meanwhile.
  const auto give_up = std::chrono::steady_clock::now() + vx::test::patience;
  while (results < sessions && std::chrono::steady_clock::now() < give_up) io.run_for(100ms);
  EXPECT_EQ(results, sessions);

  // Sessions count from 0, so the last is 2999. Its closing line arrives only after the output
  // that piled up before it has been read.
  EXPECT_TRUE(quillon.wait_for_out("session " + std::to_string(sessions - 1) + ": closed by the shell\n"))
      << quillon.out().substr(quillon.out().size() > 2000 ? quillon.out().size() - 2000 : 0);
  quillon.signal(SIGTERM);
  EXPECT_EQ(quillon.wait_exit(), 0);
  EXPECT_EQ(vx::test::last_line(quillon.out()), "quillon: stopped");
}

}  // namespace
