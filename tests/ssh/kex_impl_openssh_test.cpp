// Key exchange against OpenSSH's ssh client over loopback. The server end is
// built from the library's pieces: version exchange, packet layer and the
// key-exchange driver, glued by a small stand-in for the transport layer
// that answers the "ssh-userauth" service request and then disconnects.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "ssh/buffered_io.hpp"
#include "ssh/default_algo_factories.hpp"
#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/kex_impl.hpp"
#include "ssh/newkeys.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/socket_impl.hpp"
#include "ssh/test_keys.hpp"
#include "ssh/transport_impl.hpp"
#include "ssh/version_exchange.hpp"

// Handed to posix_spawnp so that the client inherits the test's environment.
extern char** environ;

namespace zt::ssh::transport {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// One accepted connection.
class test_server_t final : private transport_t::delegate_t, private kex_t::delegate_t {
public:
  test_server_t(boost::asio::io_context& io, kex_impl_t::registry_getter_t registry)
      : io_(io), registry_(std::move(registry)) {}

  void start(tcp::socket socket) {
    auto io = std::make_shared<io::buffered_io_t>(
        io_, std::make_unique<io::socket_impl_t>(std::make_unique<tcp::socket>(std::move(socket))), 65536);
    // The transport and key-exchange objects are only made once both version strings are known,
    // since the driver takes them as input. The callback holds this, so the server must outlive
    // the io_context's run.
    version_.start(io, true, [this, io](const boost::system::error_code& error, std::string local, std::string remote) {
      if (error) {
        events.push_back("version exchange failed: " + error.message());
        return;
      }
      events.push_back("peer " + remote);
      transport_ = std::make_unique<transport_impl_t>(io, static_cast<transport_t::delegate_t*>(this));
      kex_ = std::make_unique<kex_impl_t>(io_, registry_, true, local, remote);
      // Set before the driver starts, so that the client's first key-exchange message goes to this
      // exchange instead of starting a second one in dispatch().
      kex_running_ = true;
      kex_->start_active(this);
      transport_->receive();
    });
  }

  std::vector<std::string> events;
  bool service_accepted = false;
  bool finished = false;
  int key_exchanges = 0;

private:
  // Exceptions from parsing or from the driver stop here and become a disconnect, rather than
  // escaping through the transport into io.run().
  void on_packet(const char* data, std::size_t size) override {
    try {
      dispatch(std::string(data, size));
    } catch (const exception_t& e) {
      fail(e);
    }
  }

  // Routes by message number: 20 to 49 belong to the key exchange, 5 is the service request, 50
  // the authentication request and 2 may be ignored. Taken by value so that a packet can be moved
  // into pending_ without another copy.
  void dispatch(std::string payload) {
    const unsigned char number = util::in_payload_t(payload).peek_byte();
    if (number >= 20 && number <= 49) {
      // Three cases: no exchange is running, so the client is starting one; the driver is waiting
      // for a packet; or it is still busy and the packet must wait.
      if (!kex_running_) {
        kex_running_ = true;
        kex_->start_passive(this, payload.data(), payload.size());
      } else if (kex_wants_) {
        // Cleared before the call, because the driver may ask for its next packet from inside
        // handle_packet(); clearing it afterwards would lose that request.
        kex_wants_ = false;
        kex_->handle_packet(payload.data(), payload.size());
      } else {
        pending_ = std::move(payload);  // delivered when the driver asks
        // Leaves without asking for another packet. Reading stays paused until the parked one has
        // been delivered, so a single slot is enough.
        return;
      }
    } else if (number == 5) {
      util::in_payload_t in(payload);
      in.read_byte();
      const std::string service = in.read_string();
      events.push_back("service request " + service);
      util::out_payload_t accept;
      // 6 accepts the service, and the reply repeats its name. It goes out after the key exchange,
      // so the client can only read it if the new keys agree.
      accept.put_byte(6);
      accept.put_string(service);
      transport_->send(accept.bytes());
      service_accepted = true;
    } else if (number == 50) {
      events.push_back("userauth request");
      // Getting here is the goal of the test, so the connection ends with reason 11, disconnect by
      // application, and a text that the test looks for in the client's log.
      disconnect(11, "key exchange test done");
      return;
    } else if (number != 2) {
      events.push_back("unexpected message " + std::to_string(number));
    }
    // Each packet has to be asked for. After a disconnect inside this call finished is set, and
    // the stopped transport is left alone.
    if (transport_ && !finished) transport_->receive();
  }

  void on_error(const boost::system::error_code& error) override {
    // Once this end has disconnected, a closing connection is expected and not worth an event.
    if (!finished) events.push_back("error: " + error.message());
    finished = true;
  }
  void on_send_limit_reached() override {}
  void on_output_drained() override {}

  void kex_done(newkeys_t keys, std::string) override {
    // From here on a further message in the 20 to 49 range starts a new exchange with the client
    // as the initiator.
    kex_running_ = false;
    ++key_exchanges;
    events.push_back("key exchange done");
    transport_->take_new_keys(std::move(keys));
  }
  void kex_failed(const exception_t& error) override { fail(error); }
  void send_kex_packet(std::string payload) override {
    if (transport_) transport_->send(payload);
  }
  // Records the request, then delivers a packet that came too early. Posting keeps the driver from
  // being entered again while it is still inside the call that asked.
  void want_kex_packet() override {
    kex_wants_ = true;
    if (!pending_) return;
    boost::asio::post(io_, [this] {
      // Checked again because the connection may have ended, or the packet may have gone, between
      // the post and this moment.
      if (!pending_ || finished) return;
      std::string payload = std::move(*pending_);
      // The slot is emptied first, since on_packet() goes through dispatch(), which may park a
      // packet again. That path also resumes reading.
      pending_.reset();
      on_packet(payload.data(), payload.size());
    });
  }

  void fail(const exception_t& error) {
    events.push_back("failed: " + error.description());
    disconnect(error.disconnect_reason(), error.description());
  }

  // Sends message 1 with reason, description and an empty language tag, and then stops the
  // transport. The order matters: the client has to receive the text the test searches for.
  void disconnect(std::uint32_t reason, const std::string& description) {
    util::out_payload_t out;
    out.put_byte(1);
    out.put_uint32(reason);
    out.put_string(description);
    out.put_string("");
    transport_->send(out.bytes());
    transport_->stop();
    finished = true;
  }

  boost::asio::io_context& io_;
  kex_impl_t::registry_getter_t registry_;
  version_exchange_t version_;
  std::unique_ptr<transport_impl_t> transport_;
  std::unique_ptr<kex_impl_t> kex_;
  bool kex_running_ = false;
  bool kex_wants_ = false;
  // Holds a key-exchange packet that arrived before the driver asked for it; empty the rest of the
  // time.
  std::optional<std::string> pending_;
};

// The ssh client, its output in a file; killed if still running at the end.
class ssh_client_t {
public:
  ssh_client_t(const std::vector<std::string>& argv, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after descriptor 1 has been opened, so that stderr, where ssh writes its debug lines,
    // lands in the same file as stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // The argument array must end in a null pointer. The others point into argv's strings, which
    // outlive the spawn call.
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ssh_client_t() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() {
    // waitpid with WNOHANG reaps a client that has ended, without blocking. Forgetting the pid
    // then keeps the destructor from killing an unrelated process that was given the same number.
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  bool started() const { return pid_ != -1 || exited_; }

private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct run_t {
  std::string ssh_output;
  std::vector<std::string> events;
  bool service_accepted = false;
  int key_exchanges = 0;
};

// Runs one client against one server for a single pair of algorithms. Both host keys are loaded,
// so the client's options alone decide which is used. Server, acceptor and poll timer share one
// io_context on this thread, while ssh is a separate process.
run_t exchange_with_openssh(const std::string& kex, const std::string& hostkey) {
  boost::asio::io_context io;
  hostkeys_t keys;
  keys.ssh_rsa = test::load_test_rsa_key();
  keys.ssh_dss = test::load_test_dsa_key();
  std::shared_ptr<algo_factory_t> registry = make_default_algo_factory_server(io, std::move(keys));
  test_server_t server(io, [registry] { return registry; });

  // Port 0 lets the system pick a free port; the client is told the number through
  // local_endpoint() below.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  acceptor.async_accept([&server](const boost::system::error_code& error, tcp::socket socket) {
    if (!error) server.start(std::move(socket));
  });

  // The pair is part of the name, so the parameterised runs do not overwrite each other's logs.
  const std::filesystem::path output = test::test_keys_dir() / ("ssh-" + kex + "-" + hostkey + ".log");
  // The null files keep the user's and the system's ssh settings and known hosts out of the
  // result, and BatchMode prevents prompts that would hang the test. Naming one key exchange and
  // one host key algorithm leaves the client nothing else to agree on. The -vv option produces the
  // debug lines that are checked later.
  ssh_client_t ssh({"ssh", "-vv", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                    "-o", "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                    "PubkeyAuthentication=no", "-o", "PasswordAuthentication=no", "-o", "ConnectTimeout=10", "-o",
                    "KexAlgorithms=" + kex, "-o", "HostKeyAlgorithms=" + hostkey, "-p",
                    std::to_string(acceptor.local_endpoint().port()), "vexad-test@127.0.0.1", "true"},
                   output.string());
  EXPECT_TRUE(ssh.started());

  // Bounded: the client's end, or 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  boost::asio::steady_timer poll(io);
  // Looks at the client every 20 ms by re-arming the timer. It captures itself and the other
  // locals by reference, which holds because io.run() returns before they go out of scope. The
  // pending timer also keeps run() from ending early.
  std::function<void()> watch = [&] {
    if (!ssh.running() || std::chrono::steady_clock::now() > deadline) {
      // Needed because an accept or a read may still be outstanding. If the client is already gone
      // at the first look, the run() below returns at once.
      io.stop();
      return;
    }
    poll.expires_after(20ms);
    poll.async_wait([&](const boost::system::error_code&) { watch(); });
  };
  watch();
  io.run();

  run_t result;
  result.ssh_output = read_file(output);
  result.events = server.events;
  result.service_accepted = server.service_accepted;
  result.key_exchanges = server.key_exchanges;
  return result;
}

class openssh_kex : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(openssh_kex, completes_with_the_ssh_client) {
  const std::string kex = std::get<0>(GetParam());
  const std::string hostkey = std::get<1>(GetParam());
  const run_t run = exchange_with_openssh(kex, hostkey);
  // The negotiated names as ssh -vv reports them, for the reader of the test log.
  std::istringstream lines(run.ssh_output);
  for (std::string line; std::getline(lines, line);) {
    if (contains(line, "kex: ") || contains(line, "NEWKEYS") || contains(line, "disconnect")) {
      std::cout << "  ssh: " << line << "\n";
    }
  }
  // Attaches the client's whole log to any failure below; the events seen by the server are added
  // the same way.
  SCOPED_TRACE(run.ssh_output);
  std::string events;
  for (const std::string& e : run.events) events += e + "; ";
  SCOPED_TRACE(events);

  EXPECT_TRUE(contains(run.ssh_output, "debug1: kex: algorithm: " + kex));
  EXPECT_TRUE(contains(run.ssh_output, "debug1: kex: host key algorithm: " + hostkey));
  EXPECT_TRUE(contains(run.ssh_output, "debug1: SSH2_MSG_NEWKEYS received"));
  // The client decrypted our answer and we decrypted its requests: the keys agree both ways.
  EXPECT_TRUE(contains(run.ssh_output, "SSH2_MSG_SERVICE_ACCEPT received"));
  EXPECT_TRUE(contains(run.ssh_output, "Received disconnect from 127.0.0.1"));
  EXPECT_TRUE(contains(run.ssh_output, "key exchange test done"));
  // A second exchange would mean that keys were renegotiated in this short session, or that a
  // message was taken for the start of a new one.
  EXPECT_EQ(run.key_exchanges, 1);
  EXPECT_TRUE(run.service_accepted);
  EXPECT_NE(std::find(run.events.begin(), run.events.end(), "userauth request"), run.events.end());
}

// Four methods times two host key types make eight tests.
INSTANTIATE_TEST_SUITE_P(
    methods_and_host_keys, openssh_kex,
    ::testing::Combine(::testing::Values("diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256",
                                         "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"),
                       ::testing::Values("ssh-rsa", "ssh-dss")),
    [](const auto& info) {
      std::string name = std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
      for (char& c : name) {
        // Test names may hold only letters, digits and underscores, so
        // "diffie-hellman-group1-sha1_ssh-dss" becomes "diffie_hellman_group1_sha1_ssh_dss".
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace zt::ssh::transport
