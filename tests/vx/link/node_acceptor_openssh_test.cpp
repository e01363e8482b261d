// OpenSSH's client against the node acceptor: it logs in as the node user
// with an RSA key, its link is stored under the key's identity, and its
// session channel is refused (reason 1, administratively prohibited), since
// no channel type of the daemon is "session".

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/gost_engine.hpp"
#include "vx/link/node_acceptor.hpp"
#include "vx/link/node_test_util.hpp"  // tests/vx/link

extern char** environ;

namespace vx::link {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::log_capture_t;
using test::node_t;

const char* const ssh_path = "/usr/bin/ssh";

// A child process writing both its output streams to one file; killed if
// still running at the end.
class child_t {
public:
  child_t(const std::vector<std::string>& argv, const fs::path& log) : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~child_t() {
    if (exited()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  child_t(const child_t&) = delete;
  child_t& operator=(const child_t&) = delete;

  bool exited() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  int exit_code() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }
  std::string log() const { return test::read_bytes(log_.string()); }

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path log_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(node_acceptor_openssh_test, openssh_logs_in_with_an_rsa_key_and_its_session_is_refused) {
  if (!fs::exists(ssh_path)) GTEST_SKIP() << "OpenSSH is not installed";
  zt::ssh::util::gost_engine_t engine;
  log_capture_t log;
  boost::asio::io_context io;
  node_t node(io, node_id_t(0xBBBB0002));
  node.listen();

  vx::test::temp_dir_t dir;
  // OpenSSH uses only a key file that nobody else may read.
  const fs::path key = fs::path(dir.path()) / "id_rsa";
  fs::copy_file(test::pki_file("rsa-other.key"), key);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  const std::string port = std::to_string(node.endpoint().port());

  child_t ssh({ssh_path, "-F", "/dev/null", "-v", "-p", port, "-i", key.string(), "-o", "IdentitiesOnly=yes", "-o",
               "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
               "PubkeyAcceptedAlgorithms=+ssh-rsa", "-o", "HostKeyAlgorithms=+ssh-rsa", "-o",
               "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no", "-o", "ConnectTimeout=10",
               "kolbe@127.0.0.1", "true"},
              fs::path(dir.path()) / "ssh.log");
  ASSERT_TRUE(test::run_until(io, [&] { return ssh.exited(); })) << ssh.log();
  const std::string client = ssh.log();
  EXPECT_TRUE(contains(client, "Authenticated to 127.0.0.1")) << client;
  EXPECT_TRUE(contains(client, "channel 0: open failed: administratively prohibited")) << client;
  EXPECT_NE(ssh.exit_code(), 0);

  const std::string id = test::id_of_rsa_key("rsa-other.key").to_string();
  EXPECT_EQ(log.count("Auth (server): user kolbe successfully authenticated using method publickey"), 1);
  EXPECT_EQ(log.count("Node acceptor: handshake complete; client node id is " + id), 1);
  ASSERT_EQ(log.starting_with("Link store: new link: " + id + " 127.0.0.1:").size(), 1u);
  const std::string name = log.starting_with("Link store: new link: ")[0].text.substr(22);
  EXPECT_EQ(log.count("Link " + name + ": no channel acceptors are registered for channel session; rejecting"), 1);
  // The client's end closes the link; the store lets it go.
  EXPECT_TRUE(test::run_until(io, [&] { return node.store.size() == 0; }));
}

}  // namespace
}  // namespace vx::link
