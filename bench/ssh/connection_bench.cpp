// Bulk throughput of one channel between two endpoints on loopback, with
// aes128-ctr + hmac-sha1, beside OpenSSH on the same machine in the same run.
//
//  library: a client on this library writes N bytes into a channel to a
//    server on this library in a child process, which reads them and closes
//    the channel once all have arrived;
//  openssh: `ssh -c aes128-ctr -m hmac-sha1 ... 'cat > /dev/null'` with the
//    same N bytes on its standard input, to an sshd started here.
//
// Each side runs once with 1 byte and once with N bytes, connection set-up
// included; the difference of the two is the bulk rate, printed with its
// ratio to OpenSSH's (target >= 1.0).

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/evp.h>

#include "ssh/connection.hpp"
#include "ssh/connection_stack_util.hpp"  // tests/ssh
#include "ssh/default_algo_factories.hpp"
#include "support/ratio_reporter.hpp"  // bench/support
#include "support/small_run.hpp"      // bench/support

// Measures bulk channel throughput by timing whole connections of two sizes and dividing the extra
// bytes by the extra time. start_servers must run first: it fills the single setup_t that both
// benchmarks read for keys, ports and the reason a server is absent. The library's side runs its
// client on an io_context in this process against a forked sink_server_t, while the OpenSSH side
// spawns one ssh per iteration. The reporter collects seconds per iteration by family and byte
// count, main turns them into rates, and stop_servers ends both children last.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace zt::ssh;
using zt::ssh::test::tcp;
namespace fs = std::filesystem;

// Also the benchmark argument, and so a key in the reporter's map. It must differ from 1, or the
// small and the bulk run would share one entry and bulk_rate would return 0.
const std::int64_t bulk_size = vx::bench::sized<std::int64_t>(256 * 1024 * 1024, 1024 * 1024);

struct setup_t {
  zt::ssh::test::temp_dir_t dir;
  std::string host_pem;
  std::string user_pem;
  std::string user;
  // Stays 0 when listening failed, which is how library() tells that its own server is absent.
  unsigned short library_port = 0;
  pid_t library_server = -1;
  unsigned short sshd_port = 0;
  pid_t sshd = -1;
  // Empty while both servers are usable. The first failure in start_servers sets it and returns,
  // so it names one reason.
  std::string problem;
};

setup_t& setup() {
  static setup_t instance;
  return instance;
}

std::string base64(const std::string& bytes) {
  // Four characters for each group of three bytes, begun or full, plus the NUL that
  // EVP_EncodeBlock appends. Four bytes give 4 * (6 / 3) + 1 = 9; the call returns 8, and the
  // resize below drops the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

void write_private(const fs::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before its mode changes. The mode matters because ssh ignores a private key that
  // others can read.
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// The library's sink server: reads what each channel brings, and closes the
// channel once the number of bytes named in its open request has arrived.
class sink_server_t {
public:
  sink_server_t(boost::asio::io_context& io, int listener, const std::string& host_pem)
      : io_(io), acceptor_(io, tcp::v4(), listener), host_pem_(host_pem) {
    accept();
  }

private:
  struct channel_sink_t {
    std::unique_ptr<connection::channel_t> channel;
    // Bytes still to come before the channel is closed. Unsigned, so drain caps what it subtracts.
    std::uint64_t left = 0;
    std::vector<char> buffer = std::vector<char>(256 * 1024);
  };
  struct session_t {
    std::unique_ptr<test::server_handshake_t> handshake;
    test::endpoint_t endpoint;
    std::list<channel_sink_t> sinks;
  };

  // Takes one connection and then calls itself for the next; an accept error ends the chain.
  // Handlers keep references to the session and its sinks, which holds because both sit in
  // std::list, where adding an element moves no other.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error) return;
      auto& session = sessions_.emplace_back();
      session.handshake = std::make_unique<test::server_handshake_t>(
          io_, test::server_factory(io_, host_pem_), test::server_handshake_t::method_t::publickey);
      // Set before the handshake starts, so that it is in place when the endpoint begins to serve
      // channels. The open request's data is the byte count in decimal, as library_transfer writes
      // it.
      session.endpoint.delegate.on_channel = [this, &session](test::recording_delegate_t::channel_request_t& request) {
        auto& sink = session.sinks.emplace_back();
        sink.left = std::stoull(request.data);
        sink.channel = request.reply(0, "", "", connection::channel_params_t());
        drain(session, sink);
      };
      session.handshake->start(std::move(socket), [this, &session](const boost::system::error_code& error,
                                                                   test::transport_ptr_t transport) {
        if (!error) session.endpoint.start(io_, std::move(transport), 1000ms, 3);
      });
      accept();
    });
  }

  void drain(session_t& session, channel_sink_t& sink) {
    // Destroying the channel is how the server closes it, and the client's pending read waits for
    // that. A request for 0 bytes comes here at once, without a read.
    if (sink.left == 0) {
      sink.channel.reset();
      return;
    }
    sink.channel->async_read_some(sink.buffer.data(), sink.buffer.size(),
                                  [this, &session, &sink](boost::system::error_code error, std::size_t count) {
                                    if (error) return;
                                    // Capped so that surplus bytes cannot wrap the counter: with
                                    // 10 left and 16 read, 10 are subtracted and the next call
                                    // closes the channel.
                                    sink.left -= std::min<std::uint64_t>(count, sink.left);
                                    drain(session, sink);
                                  });
  }

  boost::asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::string host_pem_;
  // Sessions live as long as the server; a benchmark makes only a few.
  std::list<session_t> sessions_;
};

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname. On
// failure it returns -1 and leaves `port` as it was.
int listen_loopback(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) return -1;
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Both servers, before anything else runs: the library's in a child process
// of its own, so that each end has a process as with OpenSSH.
void start_servers() {
  setup_t& s = setup();
  s.host_pem = test::rsa_pem(2048, 0);
  s.user_pem = test::rsa_pem(2048, 1);
  const passwd* account = getpwuid(getuid());
  s.user = account != nullptr ? account->pw_name : "root";

  const int listener = listen_loopback(s.library_port);
  if (listener < 0) {
    s.problem = "cannot listen";
    return;
  }
  // The socket already listens before the fork, so a client can connect even before the child
  // reaches its accept. The child serves the inherited descriptor; the parent closes its own copy.
  s.library_server = ::fork();
  if (s.library_server == 0) {
    boost::asio::io_context io;
    sink_server_t server(io, listener, s.host_pem);
    io.run();
    ::_exit(0);
  }
  ::close(listener);

  // From here on a failure concerns only the OpenSSH side: library_port is already set, so the
  // library's runs still take place.
  if (::access("/usr/sbin/sshd", X_OK) != 0) {
    s.problem = "no /usr/sbin/sshd";
    return;
  }
  // Started by another user than root, sshd refuses the logins here.
  if (::geteuid() != 0) {
    s.problem = "sshd needs root";
    return;
  }
  const fs::path dir = s.dir.path();
  write_private(dir / "host.key", s.host_pem);
  write_private(dir / "user.key", s.user_pem);
  std::ofstream(dir / "authorized_keys") << "ssh-rsa " << base64(test::rsa_blob(s.user_pem)) << "\n";
  // The error is dropped because the directory may exist already. Some sshd builds refuse to start
  // without it.
  std::error_code ignored;
  fs::create_directories("/run/sshd", ignored);
  {
    // Opened only to learn a free port number, and closed again so that sshd can bind it.
    const int probe = listen_loopback(s.sshd_port);
    ::close(probe);
  }
  // The algorithms match those the ssh command line asks for, so both ends agree on exactly these.
  // StrictModes is off so that the modes of the directories above authorized_keys do not decide
  // the login.
  std::ofstream(dir / "sshd_config") << "ListenAddress 127.0.0.1:" << s.sshd_port << "\n"
                                     << "HostKey " << (dir / "host.key").string() << "\n"
                                     << "KexAlgorithms diffie-hellman-group16-sha512\n"
                                     << "Ciphers aes128-ctr\n"
                                     << "MACs hmac-sha1\n"
                                     << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                                     << "PermitRootLogin yes\n"
                                     << "UsePAM no\n"
                                     << "StrictModes no\n"
                                     << "PidFile none\n"
                                     // Keeps bash from reading the account's ~/.bashrc before
                                     // `cat` (it would for a command sshd runs at the top level).
                                     << "SetEnv SHLVL=1\n"
                                     << "LogLevel INFO\n";
  const std::string log = (dir / "sshd.log").string();
  const std::string config = (dir / "sshd_config").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // With -D sshd stays in the foreground, so the spawned pid is the server that stop_servers
  // signals. With -e it logs to standard error, which the file action sends to the log polled
  // below.
  const char* argv[] = {"/usr/sbin/sshd", "-f", config.c_str(), "-D", "-e", nullptr};
  if (posix_spawn(&s.sshd, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) s.sshd = -1;
  posix_spawn_file_actions_destroy(&actions);
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(s.sshd_port);
  // Waits up to about 10 s (2000 polls, 5 ms apart), reading the whole log anew each time.
  // Returning from inside the loop leaves `problem` empty, which means success.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(listening) != std::string::npos) return;
    std::this_thread::sleep_for(5ms);
  }
  s.problem = "sshd did not start";
}

void stop_servers() {
  setup_t& s = setup();
  for (pid_t pid : {s.library_server, s.sshd}) {
    // A server that was not started has pid -1, and kill with -1 would signal every process this
    // user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

// One connection of the library's client: set-up, `size` bytes, the server's close.
bool library_transfer(std::int64_t size) {
  setup_t& s = setup();
  boost::asio::io_context io;
  test::client_handshake_t handshake(io, test::client_factory(io), s.user, s.user_pem);
  test::endpoint_t client;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), s.library_port));
  handshake.start(std::move(socket), [&](const boost::system::error_code& error, test::transport_ptr_t t) {
    if (error) {
      client.handshake_error = error;
      return;
    }
    client.start(io, std::move(t), 1000ms, 3);
  });
  std::unique_ptr<connection::channel_t> channel;
  bool opened = false;
  bool closed = false;
  std::int64_t written = 0;
  std::vector<char> chunk(256 * 1024, 'b');
  char probe = 0;
  // Writes one piece at a time and goes on from the completion, advancing by what was accepted,
  // which may be less than offered. 256 MiB takes at least 1024 writes of 256 KiB. The lambda
  // refers to itself and to locals, so it is valid only while this function runs the io_context.
  std::function<void()> write_next = [&] {
    if (written == size) return;
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size - written, chunk.size()));
    channel->async_write_some({boost::asio::buffer(chunk.data(), n)}, [&](boost::system::error_code error,
                                                                          std::size_t count) {
      if (error) return;
      written += static_cast<std::int64_t>(count);
      write_next();
    });
  };
  bool started = false;
  const bool done = test::run_until(
      io,
      [&] {
        // The connection appears only after the handshake, so the condition itself watches for it
        // and opens the channel; `started` keeps that to one request.
        if (client.connection && !started) {
          started = true;
          client.connection->open_channel({"sink", std::to_string(size), {}},
                                          [&](unsigned, std::string, boost::asio::const_buffer,
                                              std::unique_ptr<connection::channel_t> opened_channel) {
                                            channel = std::move(opened_channel);
                                            opened = true;
                                            if (!channel) return;
                                            // The server sends no data, so this read stays pending
                                            // until the channel closes or fails. Its result is
                                            // ignored, hence the check of `written` at the end.
                                            channel->async_read_some(&probe, 1, [&](auto, auto) { closed = true; });
                                            write_next();
                                          });
        }
        // Ends early on a failed handshake or a refused channel, which arrives as a null pointer,
        // instead of waiting out the 120 s.
        return closed || static_cast<bool>(client.handshake_error) || (opened && !channel);
      },
      120s);
  return done && closed && written == size;
}

// One run of ssh with `size` bytes on its standard input.
bool openssh_transfer(std::int64_t size, int input) {
  setup_t& s = setup();
  ::lseek(input, 0, SEEK_SET);
  const std::string key = (s.dir.path() / "user.key").string();
  const std::string port = std::to_string(s.sshd_port);
  const std::string target = s.user + "@127.0.0.1";
  const char* argv[] = {"ssh", "-F", "/dev/null", "-i", key.c_str(), "-o", "IdentitiesOnly=yes", "-o",
                        "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "GlobalKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                        "KexAlgorithms=diffie-hellman-group16-sha512", "-c", "aes128-ctr", "-m", "hmac-sha1", "-p",
                        port.c_str(), target.c_str(), "cat > /dev/null", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child shares the file offset with `input`, so each ssh leaves it at the end; that is why
  // it is rewound before every run.
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool spawned = posix_spawnp(&pid, "ssh", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  (void)size;
  // ssh passes on the remote command's exit status and uses 255 for its own errors, so 0 means
  // that login and `cat` both succeeded.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void library(benchmark::State& state) {
  // A problem with sshd alone does not skip this side.
  if (!setup().problem.empty() && setup().library_port == 0) {
    state.SkipWithError(setup().problem.c_str());
    return;
  }
  for (auto _ : state) {
    if (!library_transfer(state.range(0))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void openssh(benchmark::State& state) {
  if (!setup().problem.empty()) {
    state.SkipWithError(setup().problem.c_str());
    return;
  }
  // The same bytes on ssh's standard input each time, from memory.
  const int input = ::memfd_create("ssh-input", 0);
  std::vector<char> chunk(1024 * 1024, 'b');
  for (std::int64_t done = 0; done < state.range(0);) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(state.range(0) - done, chunk.size()));
    if (::write(input, chunk.data(), n) != static_cast<ssize_t>(n)) break;
    done += static_cast<std::int64_t>(n);
  }
  for (auto _ : state) {
    if (!openssh_transfer(state.range(0), input)) {
      state.SkipWithError("ssh failed");
      break;
    }
  }
  ::close(input);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Real time, because much of the work is done in other processes, whose CPU time would not be
// counted here.
BENCHMARK(openssh)->Name("openssh")->Arg(1)->Arg(bulk_size)->Iterations(vx::bench::sized(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(library)->Name("library")->Arg(1)->Arg(bulk_size)->Iterations(vx::bench::sized(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so the bulk rates can be printed at the end.
class bulk_rate_reporter_t : public vx::bench::run_reporter_t {
public:
  // Bytes per second between the small and the bulk run.
  double bulk_rate(const std::string& family) const {
    const auto it = seconds.find(family);
    if (it == seconds.end() || it->second.size() != 2) return 0;
    const auto small = it->second.begin();
    const auto big = std::next(small);
    // The set-up is in both times and cancels out. If 1 byte takes 0.1 s and 268435456 bytes take
    // 0.6 s, the rate is 268435455 / 0.5, about 537 MB/s. A missing run or a difference not above
    // zero gives 0.
    const double time = big->second - small->second;
    return time > 0 ? static_cast<double>(big->first - small->first) / time : 0;
  }

  std::map<std::string, std::map<std::int64_t, double>> seconds;

private:
  void keep(const Run& run) override {
    if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) return;
    const std::string name = run.benchmark_name();
    const std::string family = name.substr(0, name.find('/'));
    // The name goes on after the size, as in "library/1/iterations:3/real_time"; stoll stops at
    // the next slash.
    const std::int64_t bytes = std::stoll(name.substr(name.find('/') + 1));
    // The accumulated time is in seconds whatever unit the benchmark displays.
    seconds[family][bytes] = run.real_accumulated_time / static_cast<double>(run.iterations);
  }
};

}  // namespace

int main(int argc, char** argv) {
  start_servers();
  benchmark::Initialize(&argc, argv);
  bulk_rate_reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double openssh_rate = reporter.bulk_rate("openssh");
  const double library_rate = reporter.bulk_rate("library");
  std::cout << "\nOne channel, aes128-ctr + hmac-sha1, " << bulk_size / (1024 * 1024)
            << " MiB less 1 byte, set-up excluded; ratio to OpenSSH (target >= 1.0)\n";
  std::printf("  %-10s %9.1f MB/s\n", "openssh", openssh_rate / 1e6);
  std::printf("  %-10s %9.1f MB/s  %.3f\n", "library", library_rate / 1e6,
              openssh_rate > 0 ? library_rate / openssh_rate : 0.0);
  if (!setup().problem.empty()) std::cout << "  (" << setup().problem << ")\n";
  benchmark::Shutdown();
  stop_servers();
  // Without OpenSSH's figures there is no ratio to give.
  return setup().problem.empty() ? 0 : vx::bench::cannot_run;
}
