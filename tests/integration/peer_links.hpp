#pragma once

// What a test needs to drive peer links against a node from its own process:
// an event loop on a thread of its own, links that each own their store,
// connector and channel opener, and "ssh-rsa" credentials.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"
#include "vx/channel/channel_opener.hpp"
#include "vx/link/client_handshake.hpp"
#include "vx/link/credentials.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_connector.hpp"
#include "vx/link/node_id.hpp"

namespace vx::test {

using peer_key_t = std::shared_ptr<vx::pki::x509::private_key_t>;

// "ssh-rsa" mode: no trusted certificates; the node id is stated, the key
// (where there is one) proved.
std::shared_ptr<const vx::link::client_credentials_t> peer_credentials(vx::link::node_id_t id,
                                                                      const peer_key_t& key = {});

// `count` RSA keys that all share one 1024-bit modulus, each with an odd
// exponent of its own from 3 up: every one a valid key with a fingerprint of
// its own, made for the cost of one modular inverse.
std::vector<peer_key_t> keys_of_one_modulus(std::size_t count);

// An event loop that runs on a thread of its own until stop(), so that the
// links on it go on while the test's thread waits on the daemon's output.
class peer_thread_t {
public:
  peer_thread_t();
  ~peer_thread_t();
  peer_thread_t(const peer_thread_t&) = delete;
  peer_thread_t& operator=(const peer_thread_t&) = delete;

  boost::asio::io_context& io() noexcept { return io_; }

  template <class F>
  void post(F f)
  {
    boost::asio::post(io_, std::move(f));
  }

  // `last` runs on the loop (where its owner drops the links), then the loop
  // ends and the thread is joined. Once only; the destructor stops a loop
  // still running.
  void stop(std::function<void()> last = {});

private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

// One link to the node with channels of one type on it. A store of its own:
// one connector keeps one link per endpoint, so each peer_link_t is a link.
class peer_link_t : public util::callback_wrapper_t {
protected:
  peer_link_t(boost::asio::io_context& io, std::shared_ptr<const vx::link::client_credentials_t> credentials,
              const channel::channel_type_t& type);

  // Opens one channel (and the link, the first time); `done` runs on the loop
  // while this link lives.
  void open_channel(const boost::asio::ip::tcp::endpoint& endpoint, channel::channel_opener_t::done_t done);

  // Sends `messages` in one go, which must stay until the link goes.
  void send_all(io::message_stream_t& stream, const std::vector<std::string>& messages);

  // Hands each message `stream` receives to `on_message` until the stream
  // ends, then calls `on_end` (may be empty).
  void receive_all(io::message_stream_t& stream, std::function<void(boost::asio::const_buffer)> on_message,
                   std::function<void()> on_end = {});

  const channel::channel_opener_t& opener() const noexcept { return opener_; }

private:
  vx::link::link_store_t store_;
  vx::link::node_connector_t connector_;
  channel::channel_opener_t opener_;
};

// One link to the node from a local address of the test's choosing, with
// one channel of a type on it: the node connector picks no source address,
// so the connection, the handshake and the channel are made here.
class sourced_link_t : public util::callback_wrapper_t {
public:
  // The stream of the open channel, or none when a step failed.
  using done_t = std::function<void(std::unique_ptr<io::message_stream_t> stream)>;

  sourced_link_t(boost::asio::io_context& io, std::shared_ptr<const vx::link::client_credentials_t> credentials,
                 const channel::channel_type_t& type);

  // Connects from `source` to `endpoint`, runs the handshake and opens one
  // channel; `done` runs on the loop while this link lives. Again after
  // `done`, for a new link.
  void open(const boost::asio::ip::address& source, const boost::asio::ip::tcp::endpoint& endpoint, done_t done);
  // One more channel of the type on the oldest of its links that is still
  // up, once open() has linked; `done` as for open().
  void open_another(done_t done);
  // Whether a link of it is up; on the loop.
  bool linked();
  // Why the node refused the last channel it refused: none before that.
  std::exception_ptr last_refusal() const noexcept { return last_refusal_; }
  // Which step of the last open failed, and why: empty before one failed.
  const std::string& last_failure() const noexcept { return last_failure_; }

private:
  void on_handshake(std::exception_ptr error, vx::link::node_id_t id, std::unique_ptr<vx::link::link_t> link,
                    const boost::asio::ip::tcp::endpoint& endpoint, const done_t& done);
  void request_channel(vx::link::link_store_t::position_t position, const done_t& done);

  boost::asio::io_context& io_;
  std::shared_ptr<const vx::link::client_credentials_t> credentials_;
  const channel::channel_type_t& type_;
  vx::link::link_store_t store_;
  boost::asio::ip::tcp::socket socket_;
  vx::link::client_handshake_t handshake_;
  // The node's id, once linked.
  std::optional<vx::link::node_id_t> id_;
  std::exception_ptr last_refusal_;
  std::string last_failure_;
};

}  // namespace vx::test
