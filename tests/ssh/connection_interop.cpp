// The connection layer against OpenSSH 9.2, for every key exchange, cipher,
// MAC and host-key kind both speak:
//  - OpenSSH's ssh client opens a channel to a server on this library with
//    `ssh -W` (a "direct-tcpip" channel, no channel request) and the server
//    echoes 16 MiB back;
//  - this library's client runs `cat` through a session channel on an sshd
//    started here with its own configuration, and gets 16 MiB back.
// Both compare SHA-256 digests of what went out and what came back.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ssh/connection.hpp"
#include "ssh/connection_stack_util.hpp"  // tests/ssh
#include "ssh/connection_test_util.hpp"   // tests/ssh
#include "ssh/default_algo_factories.hpp"
#include "ssh/key_loader.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/test_keys.hpp"  // tests/ssh
#include "support/unused_port.hpp"

// POSIX leaves this declaration to the program. process_t passes it on, so a child inherits the
// environment of the test, PATH included.
extern char** environ;

namespace zt::ssh::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Exactly 64 chunks of the 256 KiB that data_file() writes at a time. A size that is no multiple
// of the chunk would make the file longer than the tests expect.
constexpr std::uint64_t echo_size = 16 * 1024 * 1024;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that can't be opened gives an empty string, so a log can be polled before the child has
// created it.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The data every case sends: one file per process.
const fs::path& data_file() {
  // The initializer of a function-local static runs once, on the first call, so later cases reuse
  // the file. The pid in the name keeps test processes running side by side apart.
  static const fs::path path = [] {
    const fs::path file = fs::temp_directory_path() / ("vx-interop-data-" + std::to_string(getpid()));
    std::ofstream out(file, std::ios::binary);
    pattern_t pattern(42);
    std::string chunk(256 * 1024, '\0');
    for (std::uint64_t done = 0; done < echo_size; done += chunk.size()) {
      pattern.fill(chunk.data(), chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    return file;
  }();
  return path;
}

// Deletes the data file at process exit. The path is built again instead of calling data_file():
// that call would write 16 MiB in a run that never needed the file, and its static, constructed
// later than this object, is already destroyed by now. Both places must build the same name.
struct data_file_remover_t {
  ~data_file_remover_t() {
    std::error_code ignored;
    fs::remove(fs::temp_directory_path() / ("vx-interop-data-" + std::to_string(getpid())), ignored);
  }
} data_file_remover;

// A child process with its standard streams on files; killed when still running at the end.
class process_t {
public:
  // The streams are opened in the child before the program starts, so the parent's own descriptors
  // stay as they are. argv needs at least the program name, which is looked up in PATH when it has
  // no slash.
  process_t(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    // posix_spawnp takes pointers to non-const char but does not change the strings. They still
    // belong to argv, which outlives the call, and the list has to end with a null pointer.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // After a failed spawn the stored pid is unspecified. Setting it to -1 makes started() return
    // false and keeps stop() from signalling some other process.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Also runs when an ASSERT leaves the test early. SIGKILL can't be caught or ignored, so the
  // wait in stop() isn't held up by a child that handles signals.
  ~process_t() { stop(SIGKILL); }

  // A child that has already been reaped has pid_ back at -1, so a recorded status counts as
  // started too.
  bool started() const { return pid_ > 0 || status_ >= 0; }
  // Polls without blocking: with WNOHANG, waitpid returns 0 while the child is alive. The call
  // that sees the exit also reaps the child and records its status; clearing pid_ then matters
  // because the system may give that number to another process.
  bool running() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      // Follows the shell convention for a child ended by a signal: SIGKILL, number 9, is recorded
      // as 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return pid_ > 0;
  }
  // Blocks until the child is gone, so the signal has to be one that ends it. Does nothing after
  // running() has reaped the child, which leaves the recorded status intact.
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  int exit_status() const { return status_; }

private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// GoogleTest accepts only ASCII letters, digits and underscores in parameter names, so
// "hmac-sha1-96" becomes "hmac_sha1_96".
std::string name_of(std::string text) {
  for (char& c : text) {
    if (c == '-' || c == '.' || c == '@') c = '_';
  }
  return text;
}

const std::vector<std::string> kexes = {"diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256",
                                        "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"};
const std::vector<std::string> ciphers = {"aes128-ctr", "aes192-ctr", "aes256-ctr", "3des-cbc"};
const std::vector<std::string> macs = {"hmac-sha1", "hmac-sha1-96"};

// Both programs are required, so the two suites are skipped together when either one is absent.
bool have_openssh() { return access("/usr/sbin/sshd", X_OK) == 0 && std::system("ssh -V >/dev/null 2>&1") == 0; }

// Echoes a channel's data back until the peer's EOF, then closes the channel.
class echo_t {
public:
  // Reading starts at once, so the channel must not be null.
  explicit echo_t(std::unique_ptr<connection::channel_t> channel) : channel_(std::move(channel)) { read(); }
  // Each handler holds its own copy of the shared flag. One that runs after this point sees false
  // and returns before it touches a member, even if the object is already gone.
  ~echo_t() { *alive_ = false; }

  bool closed() const { return !channel_; }
  std::uint64_t echoed() const { return echoed_; }
  const boost::system::error_code& end() const { return end_; }

private:
  // Bounds the memory used when the peer sends faster than it reads. The check comes before a
  // read, so the queue can overshoot by one buffer: with 1048575 bytes queued, another 65536 may
  // still arrive, giving 1114111.
  static constexpr std::size_t max_queued = 1024 * 1024;

  void read() {
    // One read at a time, since all reads share buffer_. A read held back by the limit is taken up
    // again by the write handler, once it has lowered queued_.
    if (reading_ || end_ || queued_ >= max_queued) return;
    reading_ = true;
    buffer_.resize(64 * 1024);
    channel_->async_read_some(buffer_.data(), buffer_.size(),
                              [this, alive = alive_](boost::system::error_code error, std::size_t count) {
                                if (!*alive) return;
                                reading_ = false;
                                // The end of data arrives here as an error. Chunks may still be
                                // waiting then, so the channel is closed only if nothing is left
                                // to write; otherwise the last write handler closes it.
                                if (error) {
                                  end_ = error;
                                  maybe_close();
                                  return;
                                }
                                // The chunk is copied out because the read() below reuses buffer_
                                // while this data may still be waiting to be written.
                                queue_.emplace_back(buffer_.data(), count);
                                queued_ += count;
                                write();
                                read();
                              });
  }

  void write() {
    // One write at a time keeps the bytes in order. The pending write points into the front
    // string, which stays put while reads append, because adding at the end of a deque does not
    // move its elements.
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    channel_->async_write_some({boost::asio::buffer(queue_.front().data() + offset_, queue_.front().size() - offset_)},
                               [this, alive = alive_](boost::system::error_code error, std::size_t count) {
                                 if (!*alive) return;
                                 writing_ = false;
                                 if (error) {
                                   end_ = error;
                                   // Nothing more can be delivered, so the channel goes at once,
                                   // without waiting for the queue to drain.
                                   channel_.reset();
                                   return;
                                 }
                                 // A write may take only part of the chunk. If 32768 of 65536
                                 // bytes go out, the chunk stays in front and the next write
                                 // starts at offset 32768; it is popped once offset_ reaches
                                 // 65536.
                                 offset_ += count;
                                 echoed_ += count;
                                 queued_ -= count;
                                 if (offset_ == queue_.front().size()) {
                                   queue_.pop_front();
                                   offset_ = 0;
                                 }
                                 write();
                                 read();
                                 // Needed when the end of data came in during this write: the read
                                 // handler's own call then left the channel open because writing_
                                 // was set.
                                 maybe_close();
                               });
  }

  // Closing with chunks still queued would cut off the tail of the echo, so both the queue and the
  // pending write must be finished.
  void maybe_close() {
    if (end_ && queue_.empty() && !writing_) channel_.reset();
  }

  std::unique_ptr<connection::channel_t> channel_;
  std::string buffer_;
  std::deque<std::string> queue_;
  std::size_t offset_ = 0;
  std::size_t queued_ = 0;
  std::uint64_t echoed_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  boost::system::error_code end_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// OpenSSH's client to a server on this library.

using client_case_t = std::tuple<std::string, std::string, std::string, std::string>;

// The tuple holds key exchange, cipher, MAC and host-key kind, in the order of the Combine()
// arguments below. All four are strings, so a swapped pair would still compile.
class openssh_client : public ::testing::TestWithParam<client_case_t> {};

// The server runs on this thread's io_context while ssh is a separate process fed from
// data_file(). The wait for ssh to exit is also what drives the accept, the handshake and the
// echo.
TEST_P(openssh_client, echoes_sixteen_mib_through_ssh_w) {
  if (!have_openssh()) GTEST_SKIP() << "OpenSSH is not installed";
  const auto& [kex, cipher, mac, hostkey] = GetParam();
  const fs::path& keys = test_keys_dir();
  temp_dir_t work;

  boost::asio::io_context io;
  transport::hostkeys_t hostkeys;
  hostkeys.set_ssh_rsa((keys / "rsa-host.key").string());
  hostkeys.set_ssh_dss((keys / "dsa-host.key").string());
  std::shared_ptr<transport::algo_factory_t> factory =
      transport::make_default_algo_factory_server(io, std::move(hostkeys));
  server_handshake_t handshake(io, factory, server_handshake_t::method_t::none);
  endpoint_t server;
  std::unique_ptr<echo_t> echo;
  std::string channel_type;
  // The channel that reply() returns is owned by the echo from here on; the test keeps the echo to
  // read its count and end reason after ssh has exited.
  server.delegate.on_channel = [&](recording_delegate_t::channel_request_t& request) {
    channel_type = request.type;
    echo = std::make_unique<echo_t>(request.reply(0, "", "", {}));
  };
  // Port 0 lets the system pick a free port, which is read back for ssh's -p option. The
  // constructor already binds and listens, so ssh may connect before io runs.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  acceptor.async_accept([&](boost::system::error_code error, tcp::socket socket) {
    if (error) return;
    handshake.start(std::move(socket), [&](const boost::system::error_code& error, transport_ptr_t t) {
      if (error) {
        server.handshake_error = error;
        return;
      }
      server.start(io, std::move(t), 1000ms, 3);
    });
  });

  const fs::path out = work.path() / "out", log = work.path() / "ssh.log";
  process_t ssh({"ssh", "-F", "/dev/null", "-o", "LogLevel=DEBUG1", "-o", "BatchMode=yes", "-o",
                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                 "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "-o", "KexAlgorithms=" + kex, "-o",
                 "Ciphers=" + cipher, "-o", "MACs=" + mac, "-o", "HostKeyAlgorithms=" + hostkey, "-p",
                 std::to_string(acceptor.local_endpoint().port()), "-W", "127.0.0.1:9", "vexad@127.0.0.1"},
                data_file(), out, log);
  ASSERT_TRUE(ssh.started());
  const bool exited = run_until(io, [&] { return !ssh.running(); }, 240s);
  const std::string ssh_log = slurp(log);
  // A failure shows at most the last 4000 characters of the log.
  SCOPED_TRACE(ssh_log.substr(ssh_log.size() > 4000 ? ssh_log.size() - 4000 : 0));
  ASSERT_TRUE(exited);
  EXPECT_EQ(ssh.exit_status(), 0);
  EXPECT_TRUE(contains(ssh_log, "kex: algorithm: " + kex));
  EXPECT_TRUE(contains(ssh_log, "kex: host key algorithm: " + hostkey));
  EXPECT_TRUE(contains(ssh_log, "kex: server->client cipher: " + cipher + " MAC: " + mac));
  EXPECT_EQ(channel_type, "direct-tcpip");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->echoed(), echo_size);
  // A failed write is stored in end_ as well, so the message tells a normal end of data from a
  // broken channel.
  EXPECT_EQ(echo->end().message(), "End of channel data");
  EXPECT_EQ(fs::file_size(out), echo_size);
  // Comparing digests keeps a mismatch from printing two strings of 16 MiB.
  sha256_t sent, received;
  const std::string expected = slurp(data_file()), got = slurp(out);
  sent.update(expected.data(), expected.size());
  received.update(got.data(), got.size());
  EXPECT_EQ(received.final(), sent.final());
  // ssh leaves by closing its socket: the connection ends once, with the end of the stream, or with a reset
  // when our last packets were still unread in ssh's socket as it closed.
  run_until(io, [&] { return !server.delegate.errors.empty(); }, 10s);
  ASSERT_EQ(server.delegate.errors.size(), 1u);
  const auto end = server.delegate.errors[0];
  EXPECT_TRUE(end == boost::asio::error::eof || end == boost::asio::error::connection_reset) << end.message();
}

// Four key exchanges, four ciphers, two MACs and two host-key kinds give 64 cases.
INSTANTIATE_TEST_SUITE_P(matrix, openssh_client,
                         ::testing::Combine(::testing::ValuesIn(kexes), ::testing::ValuesIn(ciphers),
                                            ::testing::ValuesIn(macs), ::testing::Values("ssh-rsa", "ssh-dss")),
                         [](const auto& info) {
                           return name_of(std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                          std::get<2>(info.param) + "_" + std::get<3>(info.param));
                         });

// This library's client to OpenSSH's sshd. The library verifies "ssh-rsa"
// host keys only, so that is the one host-key kind here.

std::string base64(const std::string& bytes) {
  // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL.
  // For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, without the NUL, and the resize drops
  // it.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

unsigned short free_port() { return vx::test::unused_port(); }

using server_case_t = std::tuple<std::string, std::string, std::string>;

class openssh_server : public ::testing::TestWithParam<server_case_t> {};

TEST_P(openssh_server, cat_returns_sixteen_mib_through_a_session_channel) {
  if (!have_openssh()) GTEST_SKIP() << "OpenSSH is not installed";
  const auto& [kex, cipher, mac] = GetParam();
  const fs::path& keys = test_keys_dir();
  temp_dir_t work;
  // The user key: an RSA key other than the host key.
  const std::string user_pem = slurp(keys / "rsa-other.key");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before sshd reads it. The config below relies on the same.
  std::ofstream(work.path() / "authorized_keys") << "ssh-rsa " << base64(rsa_blob(user_pem)) << " vexad-test\n";
  std::error_code ignored;
  // On Debian-based systems sshd won't start without this directory. Failure is ignored here
  // because an unprivileged run may not be allowed to create it.
  fs::create_directories("/run/sshd", ignored);

  const unsigned short port = free_port();
  const fs::path config = work.path() / "sshd_config";
  // Current OpenSSH leaves ssh-rsa signatures off by default, so they are enabled by name for both
  // the host key and the user key. StrictModes would check owner and mode of the directories above
  // authorized_keys, which here lie in a temporary place. DEBUG1 puts the negotiated algorithms in
  // the log.
  std::ofstream(config) << "ListenAddress 127.0.0.1:" << port << "\n"
                        << "HostKey " << (keys / "rsa-host.key").string() << "\n"
                        << "HostKeyAlgorithms ssh-rsa\n"
                        << "KexAlgorithms " << kex << "\n"
                        << "Ciphers " << cipher << "\n"
                        << "MACs " << mac << "\n"
                        << "PubkeyAcceptedAlgorithms ssh-rsa\n"
                        << "AuthorizedKeysFile " << (work.path() / "authorized_keys").string() << "\n"
                        << "AuthenticationMethods publickey\n"
                        << "PasswordAuthentication no\n"
                        << "KbdInteractiveAuthentication no\n"
                        << "PermitRootLogin yes\n"
                        << "UsePAM no\n"
                        << "StrictModes no\n"
                        << "PidFile none\n"
                        // bash reads the account's ~/.bashrc for a command sshd runs unless it
                        // is a nested shell; a developer's rc may take long or wait on a lock
                        // every login shares, which would stall `cat` behind it.
                        << "SetEnv SHLVL=1\n"
                        << "LogLevel DEBUG1\n";
  const fs::path log = work.path() / "sshd.log";
  // With -D sshd stays in the foreground, so the spawned pid is the daemon that stop() signals; -e
  // sends its log to standard error and so into the file. sshd must be started by absolute path
  // because it executes itself again.
  process_t sshd({"/usr/sbin/sshd", "-f", config.string(), "-D", "-e"}, "/dev/null", "/dev/null", log);
  ASSERT_TRUE(sshd.started());
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port);
  const auto ready_by = std::chrono::steady_clock::now() + 20s;
  // Connecting too early would be refused. The loop also ends when sshd exits, for example over a
  // bad option, and the two assertions after it tell that case from a timeout.
  while (!contains(slurp(log), listening) && sshd.running() && std::chrono::steady_clock::now() < ready_by) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sshd.running()) << slurp(log);
  ASSERT_TRUE(contains(slurp(log), listening)) << slurp(log);

  boost::asio::io_context io;
  // An sshd without root rights can log in only the account it runs as, so the test uses its own.
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  client_handshake_t handshake(io, client_factory(io), account->pw_name, user_pem);
  endpoint_t client;
  tcp::socket socket(io);
  // A blocking connect is fine here: sshd is another process and already listening, so it doesn't
  // depend on io being run.
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  handshake.start(std::move(socket), [&](const boost::system::error_code& error, transport_ptr_t t) {
    if (error) {
      client.handshake_error = error;
      return;
    }
    client.start(io, std::move(t), 1000ms, 3);
  });
  // Waiting for either outcome lets a failed handshake end the test at once, without using up the
  // 60 seconds.
  const bool connected = run_until(io, [&] { return client.connection || client.handshake_error; }, 60s);
  SCOPED_TRACE(slurp(log));
  ASSERT_TRUE(connected);
  ASSERT_TRUE(client.connection) << client.handshake_error.message();

  std::unique_ptr<connection::channel_t> channel;
  bool opened = false;
  client.open("session", channel, opened);
  ASSERT_TRUE(run_until(io, [&] { return opened; }, 30s));
  ASSERT_NE(channel, nullptr);
  // The data of an exec request is the command as a length-prefixed string, here a length of 3
  // followed by "cat".
  util::out_payload_t command;
  command.put_string("cat");
  // Stays empty until the reply comes, which keeps a refusal, false, apart from no answer yet.
  std::optional<bool> started;
  channel->send_request("exec", command.str(), [&](bool ok) { started = ok; });
  ASSERT_TRUE(run_until(io, [&] { return started.has_value(); }, 30s));
  ASSERT_TRUE(*started);

  stream_writer_t writer(*channel, echo_size, 42);
  stream_reader_t reader(*channel, echo_size);
  // Both directions have to run together. cat returns data while it is still reading, so if nobody
  // took its output, full windows and pipes could stall the writer before it finished.
  writer.start();
  reader.start();
  ASSERT_TRUE(run_until(io, [&] { return writer.finished() && reader.finished(); }, 240s))
      << writer.sent() << " sent, " << reader.received() << " received";
  EXPECT_FALSE(reader.error());
  EXPECT_EQ(reader.received(), echo_size);
  EXPECT_EQ(reader.digest(), writer.digest());
  // Checked before the disconnect below, so it covers only the transfer.
  EXPECT_TRUE(client.delegate.errors.empty());
  channel.reset();
  client.connection->disconnect(11, "done");
  // The condition is never true, so this just drives io for 20 ms to let the disconnect message go
  // out.
  run_until(io, [] { return false; }, 20ms);

  const std::string sshd_log = slurp(log);
  EXPECT_TRUE(contains(sshd_log, "kex: algorithm: " + kex));
  EXPECT_TRUE(contains(sshd_log, "kex: host key algorithm: ssh-rsa"));
  EXPECT_TRUE(contains(sshd_log, "kex: client->server cipher: " + cipher + " MAC: " + mac));
  EXPECT_TRUE(contains(sshd_log, "Accepted publickey for " + std::string(account->pw_name)));
  // SIGTERM lets sshd shut down by itself; a test that fails earlier leaves this to the SIGKILL in
  // the destructor.
  sshd.stop(SIGTERM);
}

// Four key exchanges, four ciphers and two MACs give 32 cases.
INSTANTIATE_TEST_SUITE_P(matrix, openssh_server,
                         ::testing::Combine(::testing::ValuesIn(kexes), ::testing::ValuesIn(ciphers),
                                            ::testing::ValuesIn(macs)),
                         [](const auto& info) {
                           return name_of(std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                          std::get<2>(info.param));
                         });

}  // namespace
}  // namespace zt::ssh::test
