// A channel to a real serving daemon whose process dies: the serving node is
// zelta-vexad-echo (testbed/echo, the daemon with a test-only channel service
// that sends every message back); the requesting node lives in this process,
// with its own link store and node connector and a static channel provider.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "ssh/gost_engine.hpp"
#include "vx/channel/static_channel_provider.hpp"
#include "vx/link/credentials.hpp"
#include "vx/link/link_key.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_connector.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

const vx::channel::channel_type_t echo_type{"echo@vexad.invalid", 1, 0};

std::string echo_file() { return build_dir() + "/testbed/echo/zelta-vexad-echo"; }

// The serving node: the echo daemon under its own stand-in OrsaD, listening on the port.
class serving_run_t : public stand_in_run_t {
public:
  explicit serving_run_t(unsigned short port)
      : stand_in_run_t(base_config + "rsa_key_path: \"" + pki_dir() +
                           "/rsa.key\"\nlisten_address { socket { address: \"127.0.0.1\" port: " +
                           std::to_string(port) + " } }\n",
                       {}, echo_file())
  {
  }

  bool wait_for(const std::string& text) { return process().wait_for_err(text); }
  std::string transcript() const { return out() + err(); }
};

bool run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
  const auto deadline = std::chrono::steady_clock::now() + patience;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  return done();
}

// What one provider callback received.
struct outcome_t {
  int calls = 0;
  std::exception_ptr error;
  std::unique_ptr<io::message_stream_t> stream;

  std::string what() const { return error ? util::exception_text(error) : std::string(); }
  vx::channel::channel_provider_t::callback_t recorder()
  {
    return [this](std::exception_ptr e, std::unique_ptr<io::message_stream_t> s) {
      ++calls;
      error = std::move(e);
      stream = std::move(s);
    };
  }
};

// Sends the message and waits for what comes back.
std::string round_trip(boost::asio::io_context& io, io::message_stream_t& stream, const std::string& message)
{
  stream.send({boost::asio::buffer(message)}, [](std::exception_ptr) {});
  std::string got;
  bool done = false;
  stream.receive([&](std::exception_ptr error, boost::asio::const_buffer m) {
    done = true;
    got = error ? "error: " + util::exception_text(error) : std::string(static_cast<const char*>(m.data()), m.size());
  });
  run_until(io, [&] { return done; });
  return got;
}

TEST(uplink_restart, a_killed_uplink_fails_its_channel_once_and_the_restarted_one_serves_over_a_new_link)
{
  const zt::ssh::util::gost_engine_t engine;
  const unsigned short port = free_port();
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  const std::string listening = "Notice: Node acceptor: listening at 127.0.0.1:" + std::to_string(port);

  boost::asio::io_context io;
  vx::link::link_store_t store(io);
  auto credentials = std::make_shared<vx::link::client_credentials_t>();
  credentials->node_id = vx::link::node_id_t(0xAAAA0001);
  credentials->rsa_key = vx::link::make_link_key();
  vx::link::node_connector_t connector(io, credentials, store);
  vx::channel::static_channel_provider_t provider(io, connector, store, echo_type, endpoint);

  auto serving = std::make_unique<serving_run_t>(port);
  ASSERT_TRUE(serving->wait_for(listening)) << serving->transcript();
  ASSERT_TRUE(serving->wait_for("Notice: Echo: serving channel echo@vexad.invalid")) << serving->transcript();

  outcome_t first;
  provider.get_channel(first.recorder());
  ASSERT_TRUE(run_until(io, [&] { return first.calls > 0; }));
  ASSERT_FALSE(first.error) << first.what() << serving->transcript();
  EXPECT_EQ(round_trip(io, *first.stream, "ping"), "ping");
  ASSERT_EQ(store.size(), 1u);
  const std::string first_link = store.begin()->second->link->name;

  // The owner waits for the next message when the uplink's process dies.
  int heard = 0;
  std::string failure;
  first.stream->receive([&](std::exception_ptr error, boost::asio::const_buffer) {
    ++heard;
    failure = error ? util::exception_text(error) : "a message";
  });
  const pid_t pid = serving->daemon_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(run_until(io, [&] { return heard > 0; }));
  EXPECT_NE(failure, "a message");
  // The stream let go of the link with its channel; the failed link leaves the store.
  ASSERT_TRUE(run_until(io, [&] { return store.size() == 0; }));
  serving->process().wait_exit();

  // The failed link is never handed out: with nobody listening the request fails to connect.
  outcome_t refused;
  provider.get_channel(refused.recorder());
  ASSERT_TRUE(run_until(io, [&] { return refused.calls > 0; }));
  EXPECT_EQ(refused.what().rfind("Cannot connect to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << refused.what();

  serving = std::make_unique<serving_run_t>(port);
  ASSERT_TRUE(serving->wait_for(listening)) << serving->transcript();
  ASSERT_TRUE(serving->wait_for("Notice: Echo: serving channel echo@vexad.invalid")) << serving->transcript();
  outcome_t second;
  provider.get_channel(second.recorder());
  ASSERT_TRUE(run_until(io, [&] { return second.calls > 0; }));
  ASSERT_FALSE(second.error) << second.what() << serving->transcript();
  EXPECT_EQ(round_trip(io, *second.stream, "pong"), "pong");

  ASSERT_EQ(store.size(), 1u);
  EXPECT_NE(store.begin()->second->link->name, first_link) << "the restarted daemon draws a new node id";
  EXPECT_TRUE(store.begin()->second->link->is_open());

  // The dead channel's owner heard its end once and nothing since.
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);

  serving->process().signal(SIGTERM);
  EXPECT_EQ(serving->process().wait_exit(), 107) << serving->transcript();
}

}  // namespace
}  // namespace vx::test
