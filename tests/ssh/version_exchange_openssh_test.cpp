// The version exchange against OpenSSH, both ways, over loopback.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ssh/buffered_io.hpp"
#include "ssh/openssl_test_util.hpp"
#include "ssh/socket_impl.hpp"
#include "ssh/version_exchange.hpp"
#include "support/unused_port.hpp"

// posix_spawn takes the environment as an argument, so the children are handed this process's own.
extern char** environ;

namespace zt::ssh::transport {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A child process with its standard output and error in a file; killed if still running at the end.
class child_t {
 public:
  // posix_spawn does not search PATH, so argv[0] must be a full path. A failed spawn leaves pid_
  // at -1, which started() reports as false.
  child_t(const std::vector<std::string>& argv, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added, so this copy of descriptor 1 must follow the
    // one that opens the file there.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~child_t() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_for(5s);
      // wait_for() sets pid_ to -1 once it has reaped the child, so a positive value here means
      // that SIGTERM did not end it within five seconds.
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  bool started() const { return pid_ > 0; }
  // True when the child ended within the time.
  bool wait_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      // Reaping frees the process id for reuse, so pid_ is cleared with it and no later kill() can
      // hit an unrelated process.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      else std::this_thread::sleep_for(20ms);
    }
    // Also true when nothing was started. The exit status is not looked at.
    return pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
};

unsigned short free_port() { return vx::test::unused_port(); }

struct result_t {
  boost::system::error_code error;
  std::string local;
  std::string remote;
  // Tells a finished exchange from one that ran out of time: a default error_code already means
  // success.
  bool done = false;
};

// Runs the exchange on `socket` and closes the connection after it.
void exchange(boost::asio::io_context& io_context, std::unique_ptr<tcp::socket> socket, bool is_server,
              result_t& result) {
  auto io = std::make_shared<io::buffered_io_t>(io_context, std::make_unique<io::socket_impl_t>(std::move(socket)),
                                                65536);
  auto exchange = std::make_shared<version_exchange_t>();
  exchange->start(io, is_server,
                  [&result, io, exchange](const boost::system::error_code& error, std::string local, std::string remote) {
                    result = {error, std::move(local), std::move(remote), true};
                    // Closing our end is what makes the peer give up; the ssh client test then
                    // waits for that process to end.
                    io->stop();
                  });
  // The exchange and the I/O live in the completion until it runs.
  io_context.run_for(10s);
  exchange.reset();
}

TEST(version_exchange_openssh, ssh_client_reads_our_software_version) {
  test::temp_dir_t dir;
  boost::asio::io_context io_context;
  tcp::acceptor acceptor(io_context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::string log = (dir.path() / "ssh.log").string();
  // The acceptor is already listening, so ssh can connect before async_accept is called. BatchMode
  // keeps it from prompting, and -vvv makes it log the version line that the test looks for at the
  // end.
  child_t ssh({"/usr/bin/ssh", "-vvv", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
               "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "-p",
               std::to_string(acceptor.local_endpoint().port()), "nobody@127.0.0.1", "true"},
              log);
  ASSERT_TRUE(ssh.started());

  auto socket = std::make_unique<tcp::socket>(io_context);
  // Preset to a failure, so that a run_for() that expires without a connection fails the assertion
  // below.
  boost::system::error_code accept_error = boost::asio::error::timed_out;
  acceptor.async_accept(*socket, [&](const boost::system::error_code& error) { accept_error = error; });
  io_context.run_for(10s);
  ASSERT_FALSE(accept_error) << accept_error.message();
  // The accept used up the context's work and left it stopped; without a restart the run_for() in
  // exchange() would return at once.
  io_context.restart();
  result_t result;
  exchange(io_context, std::move(socket), true, result);

  ASSERT_TRUE(result.done);
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.remote.rfind("SSH-2.0-OpenSSH_", 0), 0u) << result.remote;
  // The log is read only after ssh has ended, when its output is complete.
  EXPECT_TRUE(ssh.wait_for(10s));
  const std::string output = test::read_file(log);
  EXPECT_NE(output.find("Remote protocol version 2.0, remote software version OLMA_11.0"), std::string::npos)
      << output;
}

TEST(version_exchange_openssh, our_client_reads_the_sshd_line) {
  if (geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  test::temp_dir_t dir;
  // The result is ignored, since the directory may exist already.
  mkdir("/run/sshd", 0755);  // privilege separation directory
  const auto key = dir.path() / "host_key";
  test::run_command("ssh-keygen -q -t ed25519 -N '' -f '" + key.string() + "'");
  const unsigned short port = free_port();
  const auto config = dir.path() / "sshd_config";
  // The stream is a temporary, closed at the end of this statement, so the configuration is on
  // disk before sshd starts.
  std::ofstream(config) << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << key.string()
                        << "\nUsePAM no\nPidFile none\nStrictModes no\n";
  // With -D sshd stays in the foreground, so the process that child_t stops is the daemon itself;
  // -e sends its log to standard error and so into the file.
  child_t sshd({"/usr/sbin/sshd", "-f", config.string(), "-D", "-e"}, (dir.path() / "sshd.log").string());
  ASSERT_TRUE(sshd.started());

  boost::asio::io_context io_context;
  auto socket = std::make_unique<tcp::socket>(io_context);
  boost::system::error_code error = boost::asio::error::not_connected;
  // sshd needs a moment to listen: up to 100 attempts with pauses of 50 ms, about five seconds.
  for (int attempt = 0; attempt < 100 && error; ++attempt) {
    // A socket is not reused after a failed connect; connect() opens a closed one again.
    socket->close();
    socket->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
    if (error) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(error) << error.message() << "\n" << test::read_file(dir.path() / "sshd.log");

  result_t result;
  exchange(io_context, std::move(socket), false, result);
  ASSERT_TRUE(result.done);
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.local, "SSH-2.0-OLMA_11.0");
  EXPECT_EQ(result.remote.rfind("SSH-2.0-OpenSSH_", 0), 0u) << result.remote;
  // The identification is reported without its line ending.
  EXPECT_EQ(result.remote.find('\r'), std::string::npos);
  EXPECT_EQ(result.remote.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace zt::ssh::transport
