// The library against OpenSSH on loopback, both ways: OpenSSH's client logs in
// to a server built on the library, and the library's client logs in to an
// sshd that the test starts with its own configuration, then moves data
// through a session channel while sshd renews the keys every 256 KiB.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ssh/error.hpp"
#include "ssh/handshake_test_util.hpp"  // tests/ssh
#include "ssh/in_payload.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/socket_impl.hpp"
#include "ssh/transport_layer_creator.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh
#include "ssh/userauth_client.hpp"
#include "ssh/userauth_client_methods.hpp"
#include "ssh/userauth_server.hpp"
#include "ssh/userauth_server_publickey.hpp"
#include "support/unused_port.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives children the
// test's own environment.
extern char** environ;

namespace zt::ssh::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using transport::role_t;
using transport::transport_layer_creator_t;
using transport::transport_layer_t;

// Absolute paths, because posix_spawn does not search PATH and sshd refuses to start when it is
// run by a relative name.
const char* const sshd_path = "/usr/sbin/sshd";
const char* const ssh_path = "/usr/bin/ssh";
const char* const keygen_path = "/usr/bin/ssh-keygen";

// A program the test started, with its output in a file; stopped by its
// process id when the test is done with it.
class child_t {
public:
  // Redirects the streams before the program starts. Actions run in the order they are added, so
  // descriptor 1 must be opened before 2 is duplicated from it; both streams then share one file.
  // Standard input is /dev/null, so a child that reads it gets end of file instead of waiting for
  // a terminal.
  child_t(const std::vector<std::string>& argv, const fs::path& log) : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // These pointers borrow the strings in argv, which has to stay unchanged until posix_spawn
    // returns; the null pointer ends the list.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. Throwing here means the destructor does not
    // run, so no signal goes to a process id of -1.
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  // Asks politely first: SIGTERM, then up to 100 polls of 20 ms, about two seconds, then SIGKILL
  // with a blocking wait so that no zombie stays behind. The check at the top matters because a
  // reaped process id may already belong to another process.
  ~child_t() {
    if (exited()) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && !exited(); ++i) std::this_thread::sleep_for(20ms);
    if (!exited()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  child_t(const child_t&) = delete;
  child_t& operator=(const child_t&) = delete;

  // Polls without blocking. A child can be reaped once, so the first successful waitpid stores the
  // status and later calls answer from it.
  bool exited() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  // Does not poll: it reads what exited() stored. The result is -1 until exited() has seen the
  // end, and also when a signal ended the child.
  int exit_code() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }
  std::string log() const { return read_file(log_); }

private:
  pid_t pid_ = -1;
  // Raw wait status, empty until the child has been reaped.
  std::optional<int> status_;
  fs::path log_;
};

bool have_openssh() { return fs::exists(sshd_path) && fs::exists(ssh_path) && fs::exists(keygen_path); }

// An RSA key pair in OpenSSH's files: PEM private key and ".pub" line.
struct key_files_t {
  fs::path path;
  std::string pem;
  std::string public_line;
};

// run_command throws when ssh-keygen fails, which matters because read_file would turn a missing
// file into empty text.
key_files_t make_key(const fs::path& path) {
  run_command(std::string(keygen_path) + " -q -t rsa -b 2048 -m PEM -N '' -C test -f " + path.string());
  return {path, read_file(path), read_file(path.string() + ".pub")};
}

std::uint16_t free_port() { return vx::test::unused_port(); }

// An sshd running without root can log in just the account it runs as, so the login name has to be
// the test's own. A user id without a passwd entry falls back to root.
std::string current_user() {
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr ? entry->pw_name : "root";
}

// Shared ground for both directions: one event loop, a temporary directory and three key pairs.
// The host key identifies the server, the user key is the one servers accept, and the stranger key
// is valid but trusted nowhere.
class openssh_test : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function alone, so an overriding SetUp has to ask IsSkipped()
    // before it goes on.
    if (!have_openssh()) GTEST_SKIP() << "OpenSSH is not installed";
    host = make_key(dir.path() / "host_key");
    user = make_key(dir.path() / "user_key");
    stranger = make_key(dir.path() / "stranger_key");
  }

  // Runs the loop until done, a bounded time; checks children on the way.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A loop that ran out of work in an earlier call is stopped and would run no new handlers
    // without this. Each turn below then waits at most 20 ms, so done() is also asked when it
    // depends on a child process and no handler fires.
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    // Asked once more, so a condition that came true right at the deadline still counts.
    return done();
  }

  // Declared first and so destroyed last: sockets, timers and the members of derived fixtures
  // refer to it.
  boost::asio::io_context io;
  temp_dir_t dir;
  key_files_t host;
  key_files_t user;
  key_files_t stranger;
};

// OpenSSH's client against a server made of the library.

class library_server_t final : public userauth::server::auth_t::delegate_t {
public:
  // Binds to port 0, so the kernel picks a free port, which port() reports. The socket is already
  // listening when the constructor returns, so a client may connect before the loop first runs and
  // simply waits in the backlog.
  library_server_t(boost::asio::io_context& io, const std::string& host_pem, const std::string& trusted_pem)
      : io_(io), acceptor_(io, {boost::asio::ip::address_v4::loopback(), 0}), host_pem_(host_pem) {
    auto algos = std::make_unique<userauth::server::publickey::algo_factory_impl_t>();
    // Shared, because the factory below hands the same trusted key to each verifier it makes.
    auto expected = std::make_shared<util::scoped_rsa_t>(load_rsa(trusted_pem));
    // Copies the member's shared pointer instead of capturing this, so test and verifiers look at
    // the same counters. The two string arguments are ignored: trust is decided by the key loaded
    // above.
    algos->add_algo("ssh-rsa", [&io, expected, trust = trust](const std::string&, const std::string&) {
      return make_rsa_verifier(io, expected, trust);
    });
    userauth::server::add_publickey(methods_, io, std::move(algos), "ssh-connection");
    accept();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  userauth::server::auth_method_factory_impl_t& method_factory() override { return methods_; }
  bool reject_context_change(const userauth::server::auth_context_t&, const std::string&) override { return false; }
  // Gets the transport back after a refused attempt and starts authentication on it again, so the
  // client can try another method on the same connection. Failures 1 to 19 restart it; the 20th
  // does not, and the transport is destroyed on return, which bounds a client that keeps trying.
  void on_failure(const userauth::server::auth_context_t& context, bool,
                  std::unique_ptr<transport_layer_t> transport) override {
    failures.push_back(context.method);
    if (failures.size() < 20) auth_.start(std::move(transport), this);
  }
  bool need_more_methods(const userauth::server::auth_context_t&) override { return false; }
  void on_success(const userauth::server::auth_context_t& context,
                  std::unique_ptr<transport_layer_t> transport) override {
    // The posted handler below owns the transport and does nothing else. Since post does not run
    // it inline, the transport is destroyed on a later turn of the loop, after this callback has
    // returned.
    successes.push_back(context.user + " " + context.method);
    // The connection layer is another component; the login is what counts here.
    boost::asio::post(io_, [transport = std::move(transport)] {});
  }
  void on_error(const boost::system::error_code& error) override { errors.push_back(error.message()); }

  // Method name of each refused attempt, in order.
  std::vector<std::string> failures;
  std::vector<std::string> successes;
  std::vector<std::string> errors;
  // Set when the connection fails before user authentication starts.
  std::optional<std::string> transport_error;
  std::shared_ptr<rsa_trust_t::state_t> trust = std::make_shared<rsa_trust_t::state_t>();

private:
  // Takes a single connection: the handler does not call accept() again. It leads from socket to
  // key exchange to user authentication, with this object as the delegate. The handlers capture
  // this, so the server has to outlive each run of the loop.
  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
      if (error) return;
      creator_.create_transport_layer(
          std::make_unique<io::socket_impl_t>(std::make_unique<boost::asio::ip::tcp::socket>(std::move(socket))),
          role_t::server, server_factory(io_, host_pem_),
          [this](const exception_t* error, std::unique_ptr<transport_layer_t> transport) {
            if (error) {
              // Falls back to the error code's text, so a failure without a description does not
              // show up as an empty message.
              transport_error = error->description().empty() ? error->code().message() : error->description();
              return;
            }
            auth_.start(std::move(transport), this);
          });
    });
  }

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string host_pem_;
  userauth::server::auth_method_factory_impl_t methods_;
  transport_layer_creator_t creator_{io_};
  userauth::server::auth_t auth_{io_};
};

// Builds a client call that depends on neither the developer's setup nor a terminal. The
// configuration file and known hosts are /dev/null, IdentitiesOnly keeps an agent's keys out, and
// BatchMode turns prompts into failures. The -v output supplies the lines the tests search for.
// The +ssh-rsa options add an algorithm that recent OpenSSH releases leave out of their defaults.
std::vector<std::string> ssh_command(std::uint16_t port, const fs::path& key) {
  return {ssh_path, "-F", "/dev/null", "-v", "-p", std::to_string(port), "-i", key.string(),
          "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null", "-o", "PubkeyAcceptedAlgorithms=+ssh-rsa",
          "-o", "HostKeyAlgorithms=+ssh-rsa", "-o", "PasswordAuthentication=no",
          "-o", "KbdInteractiveAuthentication=no", "-o", "ConnectTimeout=10", "kolbe@127.0.0.1", "true"};
}

TEST_F(openssh_test, openssh_client_logs_in_with_publickey) {
  library_server_t server(io, host.pem, user.pem);
  child_t ssh(ssh_command(server.port(), user.path), dir.path() / "ssh.log");
  // The server lives on this thread's loop, so it makes progress just while run_until turns it;
  // blocking on the child instead would hang both sides.
  ASSERT_TRUE(run_until([&] { return ssh.exited(); })) << ssh.log();
  // Login is judged from the client's output, not its exit code: this server has no connection
  // layer that could run the command.
  const std::string log = ssh.log();
  EXPECT_NE(log.find("Authenticated to 127.0.0.1"), std::string::npos) << log;
  // Shows that the client first asked whether the key is acceptable and got a yes, before it
  // signed anything.
  EXPECT_NE(log.find("Server accepts key"), std::string::npos) << log;
  EXPECT_EQ(server.successes, (std::vector<std::string>{"kolbe publickey"}));
  EXPECT_EQ(server.trust->refusals, 0);
  // The streamed dereference is evaluated just when the expectation fails, which is when the
  // optional holds a value.
  EXPECT_FALSE(server.transport_error) << *server.transport_error;
}

TEST_F(openssh_test, openssh_client_with_a_wrong_key_is_refused) {
  library_server_t server(io, host.pem, user.pem);
  child_t ssh(ssh_command(server.port(), stranger.path), dir.path() / "ssh.log");
  ASSERT_TRUE(run_until([&] { return ssh.exited(); })) << ssh.log();
  const std::string log = ssh.log();
  EXPECT_EQ(log.find("Authenticated to"), std::string::npos) << log;
  EXPECT_NE(log.find("Permission denied (publickey)"), std::string::npos) << log;
  // 255 is what ssh itself returns on an error, as opposed to the exit status of a remote command.
  EXPECT_EQ(ssh.exit_code(), 255);
  EXPECT_TRUE(server.successes.empty());
  EXPECT_GE(server.trust->refusals, 1) << "the key itself was refused, not the query";
}

// The library's client against OpenSSH's server.

class sshd_test : public openssh_test {
protected:
  void SetUp() override {
    openssh_test::SetUp();
    // Skipping in the base returned from the base function alone; without this check sshd would be
    // started where it does not exist.
    if (IsSkipped()) return;
    std::error_code ignored;
    // The error is dropped because an account without the rights cannot create this. If sshd
    // cannot do without it, the wait below reports its exit and log.
    fs::create_directories("/run/sshd", ignored);  // sshd's privilege separation directory
    // The temporary stream closes at the end of the statement, so the file is complete before sshd
    // starts. The same holds for the configuration below.
    std::ofstream(dir.path() / "authorized_keys") << user.public_line;
    port = free_port();
    const fs::path config = dir.path() / "sshd_config";
    // Binds to loopback and accepts public keys as the sole method. StrictModes is off so that the
    // modes of the temporary directory do not matter, and prohibit-password still lets root in by
    // key when the tests run as root. RekeyLimit is what makes sshd start key exchanges during the
    // transfer test.
    std::ofstream(config) << "ListenAddress 127.0.0.1:" << port << "\n"
                          << "HostKey " << host.path.string() << "\n"
                          << "PidFile none\n"
                          << "UsePAM no\n"
                          << "StrictModes no\n"
                          << "AuthorizedKeysFile " << (dir.path() / "authorized_keys").string() << "\n"
                          << "PubkeyAuthentication yes\n"
                          << "PasswordAuthentication no\n"
                          << "KbdInteractiveAuthentication no\n"
                          << "PermitRootLogin prohibit-password\n"
                          << "PubkeyAcceptedAlgorithms +ssh-rsa\n"
                          << "HostKeyAlgorithms +ssh-rsa\n"
                          << "RekeyLimit 256K\n"
                          // Keeps bash from reading the account's ~/.bashrc before `cat`: it
                          // does for a command sshd runs, and a developer's rc may stall there.
                          << "SetEnv SHLVL=1\n"
                          << "LogLevel VERBOSE\n";
    // With -D sshd stays in the foreground, so the process id child_t holds is the server and not
    // a parent that has exited. With -e the log goes to standard error, which child_t writes to
    // the file.
    sshd = std::make_unique<child_t>(std::vector<std::string>{sshd_path, "-f", config.string(), "-D", "-e"},
                                     dir.path() / "sshd.log");
    // Wait until it listens.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Probes with real connections until one succeeds, then drops that one at once. It gives up
    // early when sshd has exited, and after 20 seconds otherwise.
    for (;;) {
      boost::asio::ip::tcp::socket probe(io);
      boost::system::error_code error;
      probe.connect({boost::asio::ip::address_v4::loopback(), port}, error);
      if (!error) break;
      // A fatal failure in SetUp keeps the test body from running, so tests may assume a listening
      // server.
      ASSERT_FALSE(sshd->exited()) << sshd->log();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sshd does not listen: " << sshd->log();
      std::this_thread::sleep_for(50ms);
    }
  }
  // Also runs after a skipped or failed SetUp, when the pointer may be null. Stops sshd while its
  // directory still exists.
  void TearDown() override { sshd.reset(); }

  // A transport to sshd, ready for user authentication.
  std::unique_ptr<transport_layer_t> connect(transport::rekey_limits_t limits = {}) {
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io);
    // This overload throws when the connection fails, which ends the test.
    socket->connect({boost::asio::ip::address_v4::loopback(), port});
    // Set before the transport is made, because the limits reach it through the creator.
    creator.set_rekey_limits(limits);
    std::unique_ptr<transport_layer_t> result;
    std::optional<std::string> failure;
    bool done = false;
    // The host key expected here is the pair sshd was configured with, and host_trust records the
    // checks. The callback fills the locals by reference while run_until turns the loop below.
    creator.create_transport_layer(std::make_unique<io::socket_impl_t>(std::move(socket)), role_t::client,
                                   client_factory(io, host.pem, host_trust),
                                   [&](const exception_t* error, std::unique_ptr<transport_layer_t> transport) {
                                     done = true;
                                     if (error) failure = error->description() + " / " + error->code().message();
                                     result = std::move(transport);
                                   });
    EXPECT_TRUE(run_until([&] { return done; }));
    EXPECT_FALSE(failure) << *failure << "\n" << sshd->log();
    return result;
  }

  // Outcome of one authentication request. A refusal is a result, not an error, and the transport
  // comes back with it so that another method can follow on the same connection.
  struct attempt_t {
    bool done = false;
    boost::system::error_code error;
    // Starts as failed, so an attempt whose callback has not run cannot pass for a login.
    userauth::client::auth_t::auth_result_t result = userauth::client::auth_t::failed;
    std::set<std::string> can_continue;
    std::unique_ptr<transport_layer_t> transport;
  };

  // Turns the asynchronous call into a blocking one: it gives the transport away, runs the loop
  // until the callback, and returns the transport inside the attempt.
  attempt_t authenticate(std::unique_ptr<transport_layer_t> transport,
                         std::unique_ptr<userauth::client::auth_method_t> method) {
    attempt_t attempt;
    auth.authenticate(std::move(transport), std::move(method), current_user(), "ssh-connection",
                      [&](const boost::system::error_code& error, userauth::client::auth_t::auth_result_t result,
                          std::set<std::string> can_continue, std::unique_ptr<transport_layer_t> t) {
                        attempt.done = true;
                        attempt.error = error;
                        attempt.result = result;
                        attempt.can_continue = std::move(can_continue);
                        attempt.transport = std::move(t);
                      });
    EXPECT_TRUE(run_until([&] { return attempt.done; }));
    return attempt;
  }

  std::unique_ptr<userauth::client::auth_method_t> publickey(const key_files_t& key) {
    return std::make_unique<userauth::client::auth_method::publickey_t>(
        signature_capable_hostkey::make_ssh_rsa(io, key.pem));
  }

  // Logged in with the right key.
  std::unique_ptr<transport_layer_t> login(transport::rekey_limits_t limits = {}) {
    // Two requests on one connection. The none method is expected to fail, but its refusal lists
    // the methods that may continue; publickey has to be among them, and the user key then follows
    // on the transport that came back. Returns null when a step yields no transport, so callers
    // check it.
    auto transport = connect(limits);
    if (!transport) return nullptr;
    attempt_t none = authenticate(std::move(transport), std::make_unique<userauth::client::auth_method::none_t>());
    EXPECT_EQ(none.result, userauth::client::auth_t::failed);
    EXPECT_EQ(none.can_continue.count("publickey"), 1u);
    if (!none.transport) return nullptr;
    attempt_t key = authenticate(std::move(none.transport), publickey(user));
    EXPECT_FALSE(key.error) << key.error.message();
    EXPECT_EQ(key.result, userauth::client::auth_t::succeeded) << sshd->log();
    // The explicit move is needed: a member of a local object is not moved implicitly on return.
    return std::move(key.transport);
  }

  std::uint16_t port = 0;
  std::unique_ptr<child_t> sshd;
  std::shared_ptr<rsa_trust_t::state_t> host_trust = std::make_shared<rsa_trust_t::state_t>();
  // Uses io from the base fixture, which is constructed before this member and destroyed after it.
  transport_layer_creator_t creator{io};
  userauth::client::auth_t auth{io};
};

TEST_F(sshd_test, library_client_logs_in_with_publickey) {
  auto transport = login();
  ASSERT_TRUE(transport);
  // One connection, so one look at the host key.
  EXPECT_EQ(host_trust->checks, 1);
  EXPECT_EQ(host_trust->refusals, 0);
  // sshd writes its log in its own time, possibly after the client has seen success, so the line
  // is polled for rather than expected at once.
  ASSERT_TRUE(run_until([&] { return sshd->log().find("Accepted publickey for " + current_user()) != std::string::npos; },
                        10s))
      << sshd->log();
}

TEST_F(sshd_test, library_client_with_a_wrong_key_is_refused) {
  auto transport = connect();
  ASSERT_TRUE(transport);
  // Goes straight to publickey without a none request first. The refusal must leave error clear
  // and hand back the transport.
  attempt_t attempt = authenticate(std::move(transport), publickey(stranger));
  EXPECT_FALSE(attempt.error);
  EXPECT_EQ(attempt.result, userauth::client::auth_t::failed);
  EXPECT_EQ(attempt.can_continue.count("publickey"), 1u);
  EXPECT_TRUE(attempt.transport);
}

// Just enough of the connection protocol (RFC 4254) to run "cat" in a session
// channel: the transport layer carries the messages, this service keeps the
// windows. The library's connection layer is a component of its own.
class cat_session_t final : public transport_layer_t::delegate_t {
public:
  // Opens the channel: our id 0, a 2 MiB receive window and packets of at most 32768 bytes. The
  // delegate is set before the first packet is requested, so the reply has somewhere to go. The
  // transport is borrowed and has to outlive this object.
  cat_session_t(transport_layer_t& transport, std::string data) : transport_(transport), data_(std::move(data)) {
    transport_.set_service_delegate(this);
    util::out_payload_t open;
    open.put_byte(90);
    open.put_string("session");
    open.put_uint32(0);
    open.put_uint32(local_window);
    open.put_uint32(32768);
    transport_.send(open.str());
    transport_.request_packet();
  }

  // Drives the session by message number: open confirmation sends the exec request, its acceptance
  // starts pump(), and window adjustments resume it. Each call asks for one further packet at the
  // end, until the channel is closed.
  void on_packet(const char* payload, std::size_t size) override {
    util::in_payload_t in(payload, size);
    const unsigned char number = in.read_byte();
    switch (number) {
      case 80: {  // global request, e.g. hostkeys-00@openssh.com
        in.read_string();
        // 0x52 is 82, request failure. It is sent just when the peer asked for a reply, as an
        // unexpected answer would break the protocol.
        if (in.read_bool()) transport_.send(std::string(1, '\x52'));
        break;
      }
      case 91: {  // open confirmation
        // Our own channel id, skipped because there is one channel. The next three fields are the
        // peer's id, which later messages must carry, and its window and packet limits.
        in.read_uint32();
        remote_id_ = in.read_uint32();
        remote_window_ = in.read_uint32();
        remote_max_ = in.read_uint32();
        util::out_payload_t exec;
        exec.put_byte(98);
        exec.put_uint32(remote_id_);
        exec.put_string("exec");
        // Asks for a reply, so that message 99 or 100 tells whether the command runs.
        exec.put_bool(true);
        exec.put_string("cat");
        transport_.send(exec.str());
        break;
      }
      case 92:
        failed = "channel open failed";
        break;
      case 93:  // window adjust
        in.read_uint32();
        remote_window_ += in.read_uint32();
        pump();
        break;
      case 99:  // exec accepted
        // Data is held back until now even though the window was granted when the channel opened.
        started_ = true;
        pump();
        break;
      case 100:
        failed = "exec refused";
        break;
      case 94: {
        in.read_uint32();
        // A view into the payload, so the bytes are copied into received before this call returns.
        const std::string_view bytes = in.read_string_view();
        received.append(bytes);
        consumed_ += bytes.size();
        // Keeps the window we granted from running dry.
        if (consumed_ >= local_window / 2) {
          // Gives back exactly what was consumed, so the peer's credit does not grow past 2 MiB.
          // With full packets of 32768 bytes this happens after 32 of them, at 1 MiB. Without it,
          // a 3 MiB echo would stall once 2 MiB had arrived.
          util::out_payload_t adjust;
          adjust.put_byte(93);
          adjust.put_uint32(remote_id_);
          adjust.put_uint32(static_cast<std::uint32_t>(consumed_));
          transport_.send(adjust.str());
          consumed_ = 0;
        }
        break;
      }
      case 95:
        in.read_uint32();
        // The data type code, such as 1 for standard error; the text is collected whatever it is.
        in.read_uint32();
        errors_text.append(in.read_string_view());
        break;
      case 96:
        remote_eof = true;
        break;
      case 97:
        closed = true;
        break;
      default:  // exit-status and the like
        break;
    }
    if (!closed) transport_.request_packet();
  }
  // Counts the exchanges that finish while this object is the delegate, so the one that opened the
  // connection is not included.
  void on_kex_done() override { ++rekeys; }
  void on_error(const exception_t& error) override { failed = error.description() + " / " + error.code().message(); }

  std::string received;
  std::string errors_text;
  bool remote_eof = false;
  bool closed = false;
  int rekeys = 0;
  std::optional<std::string> failed;

private:
  static constexpr std::uint32_t local_window = 2 * 1024 * 1024;

  // Sends as much as the peer's window allows, then returns; the next window adjustment calls it
  // again and sent_ marks where to resume. With a window of 2 MiB and a packet limit of 32768, it
  // sends 128 messages of 16384 bytes and stops at zero.
  void pump() {
    if (!started_) return;
    while (sent_ < data_.size() && remote_window_ > 0) {
      // The smallest of what is left, the window, the peer's packet limit and a fixed cap, so the
      // subtraction from remote_window_ below cannot wrap.
      const std::size_t n = std::min<std::size_t>({data_.size() - sent_, remote_window_, remote_max_, 16384});
      util::out_payload_t message;
      message.put_byte(94);
      message.put_uint32(remote_id_);
      message.put_string(std::string_view(data_).substr(sent_, n));
      transport_.send(message.str());
      sent_ += n;
      remote_window_ -= static_cast<std::uint32_t>(n);
    }
    // End of file takes no window, so it can follow the last byte directly. It makes cat finish,
    // which leads the server to close the channel. The flag keeps later window adjustments from
    // sending it twice.
    if (sent_ == data_.size() && !eof_sent_) {
      eof_sent_ = true;
      util::out_payload_t eof;
      eof.put_byte(96);
      eof.put_uint32(remote_id_);
      transport_.send(eof.str());
    }
  }

  transport_layer_t& transport_;
  std::string data_;
  std::uint32_t remote_id_ = 0;
  std::uint32_t remote_window_ = 0;
  std::uint32_t remote_max_ = 0;
  std::size_t sent_ = 0;
  // Bytes received since the last window adjustment we sent.
  std::size_t consumed_ = 0;
  bool started_ = false;
  bool eof_sent_ = false;
};

TEST_F(sshd_test, transfer_across_many_rekeys_by_openssh) {
  // The library renews its keys as well, by volume, so exchanges that both
  // ends start at once happen too.
  auto transport = login({1h, 300 * 1024});
  ASSERT_TRUE(transport);
  std::string data(3 * 1024 * 1024, '\0');
  // The pattern shifts by one every 4096 bytes, so lost, repeated or swapped blocks show up. Byte
  // 0 is 0, while byte 4096 is (28672 + 1) & 0xff = 1; a plain i * 7 would give 0 for both. The
  // whole pattern repeats after 1 MiB.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  cat_session_t session(*transport, data);
  ASSERT_TRUE(run_until([&] { return session.closed || session.failed; }, 120s)) << sshd->log();
  ASSERT_FALSE(session.failed) << *session.failed << "\n" << sshd->log();
  EXPECT_TRUE(session.remote_eof);
  EXPECT_EQ(session.errors_text, "");
  EXPECT_EQ(session.received.size(), data.size());
  // A plain truth check, so a mismatch prints this message and not two strings of 3 MiB.
  EXPECT_TRUE(session.received == data) << "the data came back changed";
  // 3 MiB each way with sshd rekeying every 256 KiB.
  EXPECT_GE(session.rekeys, 10) << sshd->log();
}

}  // namespace
}  // namespace zt::ssh::test
