// The real zelta-vexad under the stand-in OrsaD against a peer that attacks
// it before authenticating: it sends "publickey" queries without a signature,
// each with a key blob of about 60 KB that the daemon's answer echoes, and
// never reads. The daemon's memory must stay bounded while another node
// links to it as usual.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/process_memory.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "ssh/default_algo_factories.hpp"
#include "ssh/exception.hpp"
#include "ssh/hostkey_signature_verifiers.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/socket_impl.hpp"
#include "ssh/transport_layer_creator.hpp"
#include "ssh/trust_accept_all.hpp"  // tests/ssh
#include "ssh/userauth_messages.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
namespace ssh = zt::ssh;

// What the daemon may grow by over the whole attack.
constexpr std::size_t rss_growth_limit = 32 << 20;

// The attacker: version exchange, key exchange and the "ssh-userauth"
// service request as any client, then queries without end, sent whenever its
// own output has drained. It never asks for a packet, so it never reads past
// the first answer. Runs on its own thread and event loop.
class attacker_t final : private ssh::transport::transport_layer_t::delegate_t {
public:
  static constexpr std::size_t blob_size = 60000;
  static constexpr int batch = 16;

  explicit attacker_t(unsigned short port) : creator_(io_)
  {
    auto socket = std::make_unique<tcp::socket>(io_);
    socket->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    auto client = ssh::transport::make_default_algo_factory_client();
    client->add_hostkey_verifier("ssh-rsa", [this] {
      return std::make_unique<ssh::hostkey_signature_verifier::ssh_rsa_t>(
          std::make_unique<ssh::trust::accept_all_t>(io_));
    });
    std::shared_ptr<ssh::transport::algo_factory_t> factory(std::move(client));
    creator_.create_transport_layer(std::make_unique<ssh::io::socket_impl_t>(std::move(socket)),
                                    ssh::transport::role_t::client, [factory] { return factory; },
                                    [this](const ssh::exception_t* error,
                                           std::unique_ptr<ssh::transport::transport_layer_t> transport) {
                                      if (error != nullptr) {
                                        ended_ = true;
                                        return;
                                      }
                                      transport_ = std::move(transport);
                                      transport_->set_service_delegate(this);
                                      send_batch();
                                    });
    thread_ = std::thread([this] { io_.run(); });
  }

  // What is left goes on this thread once the loop has stopped.
  ~attacker_t()
  {
    io_.stop();
    thread_.join();
  }

  int sent() const { return sent_; }
  bool ended() const { return ended_; }
  bool authenticating() const { return sent_ > 0; }

private:
  void send_batch()
  {
    ssh::util::out_payload_t fields;
    fields.put_bool(false);
    fields.put_string("ssh-rsa");
    fields.put_string(std::string(blob_size, 'k'));
    const std::string query = ssh::userauth::build_request_header("kolbe", "ssh-connection", "publickey") +
                              fields.str();
    for (int i = 0; i < batch; ++i) transport_->send(query);
    sent_ += batch;
  }

  void on_packet(const char*, std::size_t) override {}
  void on_error(const ssh::exception_t&) override { ended_ = true; }
  void on_output_drained() override
  {
    if (transport_) send_batch();
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  ssh::transport::transport_layer_creator_t creator_;
  std::unique_ptr<ssh::transport::transport_layer_t> transport_;
  std::atomic<int> sent_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(hostile_peer, a_peer_that_never_reads_leaves_the_memory_bounded_and_others_linking)
{
  const unsigned short port = free_port();
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  stand_in_run_t accepting(base_config + "rsa_key_path: \"" + pki_dir() + "/rsa.key\"\n" +
                           "listen_address { socket { address: \"127.0.0.1\" port: " + std::to_string(port) +
                           " } }\n");
  ASSERT_TRUE(accepting.process().wait_for_err(ready_line)) << accepting.err();
  const pid_t daemon = accepting.daemon_pid();
  ASSERT_GT(daemon, 0);
  const std::size_t before = resident_bytes(daemon);
  ASSERT_GT(before, 0u);

  attacker_t attacker(port);
  std::size_t largest = before;
  auto sample = [&] {
    largest = std::max(largest, resident_bytes(daemon));
    return false;
  };
  // The queries start once the key exchange is done, which takes its time
  // on a busy machine; the daemon is watched for a while of them alone.
  ASSERT_TRUE(accepting.process().wait_until([&] { return sample() || attacker.authenticating() || attacker.ended(); }))
      << accepting.err();
  accepting.process().wait_until(sample, 4s);

  // A normal node links meanwhile: the dialer build of the daemon, told its peer.
  temp_dir_t dialer_dir;
  const std::string config = dialer_dir.write("node.conf", replace_all(base_config, "@DIR@", dialer_dir.path()));
  ::setenv("VX_TESTBED_DIAL", peer.c_str(), 1);
  process_t dialer({orsad_file(), "--daemon", build_dir() + "/testbed/dialer/zelta-vexad-dialer", "--config", config});
  ::unsetenv("VX_TESTBED_DIAL");
  bool linked = false;
  const auto end = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < end) {
    accepting.process().wait_until(sample, 100ms);
    dialer.wait_until([&] { return dialer.err().find("Notice: Dialer: linked to ") != std::string::npos; }, 100ms);
    linked = linked || dialer.err().find("Notice: Dialer: linked to ") != std::string::npos;
  }
  EXPECT_TRUE(linked || dialer.wait_for_err("Notice: Dialer: linked to ")) << dialer.err();

  // The daemon took a few of the queries and then no more: what it holds for
  // the attacker stays near its output bound.
  EXPECT_LT(largest - before, rss_growth_limit) << "from " << before << " to " << largest;
  const int sent = attacker.sent();
  std::cout << "daemon RSS grew by " << (largest - before) / 1024 << " KiB; the attacker got " << sent
            << " queries of " << attacker_t::blob_size << " bytes out" << std::endl;
  EXPECT_TRUE(attacker.ended() || sent * attacker_t::blob_size < std::size_t{64} << 20) << sent << " queries sent";

  dialer.signal(SIGTERM);
  EXPECT_EQ(dialer.wait_exit(), 107) << dialer.err();
  expect_clean_stop(accepting);
}

}  // namespace
}  // namespace vx::test
