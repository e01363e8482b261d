/*
 * Takes each end of an SSH connection from a TCP socket to a started connection_t. A handshake
 * object creates the transport, authenticates over it and hands it to a callback, which passes it
 * to endpoint_t::start; connected_pair_t does this for both ends on one io_context. All steps are
 * asynchronous and advance only while run_until turns that io_context. A failed step is stored as
 * the endpoint's handshake_error, which also ends the wait in connected_pair_t::start. The
 * handshake callbacks refer to their object by pointer, so it must stay in place until it has
 * reported.
 */
#pragma once

// Whole SSH stacks on the library for the connection tests, the OpenSSH
// interoperability tests and the benchmark: the server and client
// handshakes (version exchange, key exchange, user authentication) that end
// in a transport ready for the connection layer, a pair of connected
// connections in one process, and a loopback TCP relay that can go silent.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/connection.hpp"
#include "ssh/connection_test_util.hpp"  // tests/ssh
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/handshake_test_util.hpp"  // tests/ssh
#include "ssh/shared_this.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "ssh/socket_impl.hpp"
#include "ssh/transport_layer_creator.hpp"
#include "ssh/trust_accept_all.hpp"  // tests/ssh
#include "ssh/userauth_client.hpp"
#include "ssh/userauth_client_methods.hpp"
#include "ssh/userauth_server.hpp"
#include "ssh/userauth_server_publickey.hpp"

namespace zt::ssh::test {

using tcp = boost::asio::ip::tcp;
using transport_ptr_t = std::unique_ptr<transport::transport_layer_t>;
// (no error, the authenticated transport) or (the error, null); called once.
using handshake_done_t = std::function<void(const boost::system::error_code&, transport_ptr_t)>;

// Runs the io_context until `done` holds or the time is up; true when done.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Comes after the test of done(), so a condition met in the last slice still counts. The limit
    // can be overrun by a slice of 10 ms, or by more if a handler takes long. A `done` that stays
    // false turns the call into a plain timed run.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // An io_context that runs out of work stops, and run_for would then return at once until it is
    // restarted.
    if (io.stopped()) io.restart();
    // No handler run and a stopped context mean there was no work at all, so the short sleep keeps
    // the loop from spinning. With work pending, run_for does the waiting itself.
    if (io.run_for(std::chrono::milliseconds(10)) == 0 && io.stopped()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// The server method "none" that lets everyone in: OpenSSH's client asks with it first.
class accept_none_method_t final : public userauth::server::auth_method_t,
                                   public util::shared_this_t<accept_none_method_t> {
public:
  explicit accept_none_method_t(boost::asio::io_context& io) : io_(io) {}
  void start(delegate_t* delegate, const char*, std::size_t) override {
    // Posted rather than called directly, so start has returned before the delegate hears the
    // result.
    boost::asio::post(io_, wrap([delegate] { delegate->auth_method_done(true); }));
  }
  void on_packet(const char*, std::size_t) override {}

private:
  boost::asio::io_context& io_;
};

// The accepting end: transport, then "ssh-userauth" with "none" or with
// "publickey" for any RSA key.
class server_handshake_t final : private userauth::server::auth_t::delegate_t {
public:
  enum class method_t { none, publickey };

  // Registers only the method chosen here, so a client that tries the other one fails and is
  // counted in on_failure.
  server_handshake_t(boost::asio::io_context& io, std::shared_ptr<transport::algo_factory_t> factory,
                     method_t method)
      : io_(io), factory_(std::move(factory)), creator_(io), auth_(io) {
    if (method == method_t::none) {
      methods_.add_method("none", "ssh-connection",
                          [&io] { return std::make_unique<accept_none_method_t>(io); });
    } else {
      auto keys = std::make_unique<userauth::server::publickey::algo_factory_impl_t>();
      // Both strings are ignored: whatever key is offered gets the same kind of verifier, with
      // accept_all_t in place of a list of known keys.
      keys->add_algo("ssh-rsa", [&io](const std::string&, const std::string&) {
        return std::make_unique<hostkey_signature_verifier::ssh_rsa_t>(std::make_unique<trust::accept_all_t>(io));
      });
      userauth::server::add_publickey(methods_, io, std::move(keys), "ssh-connection");
    }
  }

  // Moves from transport creation to auth_, which reports back through the private overrides
  // below; each path ends in finish(). `done` is stored first, because finish() does nothing
  // without it.
  void start(tcp::socket socket, handshake_done_t done) {
    done_ = std::move(done);
    // A local copy, so the lambda owns a share of the factory and does not depend on this object
    // for it.
    auto factory = factory_;
    creator_.create_transport_layer(
        std::make_unique<io::socket_impl_t>(std::make_unique<tcp::socket>(std::move(socket))),
        transport::role_t::server, [factory] { return factory; },
        [this](const exception_t* error, transport_ptr_t transport) {
          if (error != nullptr) {
            finish(error->code(), nullptr);
            return;
          }
          auth_.start(std::move(transport), this);
        });
  }

private:
  userauth::server::auth_method_factory_t& method_factory() override { return methods_; }
  bool reject_context_change(const userauth::server::auth_context_t&, const std::string&) override { return false; }
  void on_failure(const userauth::server::auth_context_t&, bool, transport_ptr_t transport) override {
    // The client decides when to give up.
    if (++failures_ > 10) {
      finish(boost::system::errc::make_error_code(boost::system::errc::permission_denied), nullptr);
      return;
    }
    // The transport comes back from the failed attempt and is used again, so a retry needs no new
    // key exchange.
    auth_.start(std::move(transport), this);
  }
  // One accepted method is enough to succeed.
  bool need_more_methods(const userauth::server::auth_context_t&) override { return false; }
  void on_success(const userauth::server::auth_context_t&, transport_ptr_t transport) override {
    finish({}, std::move(transport));
  }
  void on_error(const boost::system::error_code& error) override { finish(error, nullptr); }

  void finish(const boost::system::error_code& error, transport_ptr_t transport) {
    // done_ is emptied before the call, so a second finish() does nothing and the callback runs at
    // most once per start().
    if (done_) std::exchange(done_, nullptr)(error, std::move(transport));
  }

  boost::asio::io_context& io_;
  std::shared_ptr<transport::algo_factory_t> factory_;
  // Declared before auth_, which reaches it through method_factory(), and so destroyed after it.
  userauth::server::auth_method_factory_impl_t methods_;
  transport::transport_layer_creator_t creator_;
  userauth::server::auth_t auth_;
  handshake_done_t done_;
  // Counts over the life of the object; start() does not reset it.
  int failures_ = 0;
};

// The connecting end: transport, then "publickey" with an RSA key.
class client_handshake_t {
public:
  client_handshake_t(boost::asio::io_context& io, std::shared_ptr<transport::algo_factory_t> factory,
                     std::string user, std::string key_pem)
      : io_(io), factory_(std::move(factory)), user_(std::move(user)), key_pem_(std::move(key_pem)),
        creator_(io), auth_(io) {}

  // Authentication begins only inside the transport callback, because it needs the finished
  // transport. Unlike the server end there is no retry: one refused key ends the handshake.
  void start(tcp::socket socket, handshake_done_t done) {
    done_ = std::move(done);
    auto factory = factory_;
    creator_.create_transport_layer(
        std::make_unique<io::socket_impl_t>(std::make_unique<tcp::socket>(std::move(socket))),
        transport::role_t::client, [factory] { return factory; },
        [this](const exception_t* error, transport_ptr_t transport) {
          if (error != nullptr) {
            finish(error->code(), nullptr);
            return;
          }
          auth_.authenticate(
              std::move(transport),
              std::make_unique<userauth::client::auth_method::publickey_t>(
                  signature_capable_hostkey::make_ssh_rsa(io_, key_pem_)),
              user_, "ssh-connection",
              [this](const boost::system::error_code& error, userauth::client::auth_t::auth_result_t result,
                     std::set<std::string>, transport_ptr_t transport) {
                // A refusal is not an error at this level: `error` is empty and only `result`
                // tells. It is turned into permission_denied so that the caller never gets an
                // empty error without an authenticated transport.
                if (!error && result != userauth::client::auth_t::succeeded) {
                  finish(boost::system::errc::make_error_code(boost::system::errc::permission_denied), nullptr);
                  return;
                }
                finish(error, std::move(transport));
              });
        });
  }

private:
  void finish(const boost::system::error_code& error, transport_ptr_t transport) {
    if (done_) std::exchange(done_, nullptr)(error, std::move(transport));
  }

  boost::asio::io_context& io_;
  std::shared_ptr<transport::algo_factory_t> factory_;
  std::string user_;
  // Kept as text because the signing key is built from it only once the transport stands.
  std::string key_pem_;
  transport::transport_layer_creator_t creator_;
  userauth::client::auth_t auth_;
  handshake_done_t done_;
};

// One end of a connection with a delegate that answers every global request
// "failure" (as OpenSSH does for names it does not know) and keeps the
// channels the peer opens in `accepted`.
struct endpoint_t {
  // The delegate's callbacks capture `this`, so an endpoint must not be copied or moved once it is
  // constructed.
  endpoint_t() {
    // A refusal is still a reply, which is what a peer's keep-alive probe waits for.
    delegate.on_global = [](recording_delegate_t::global_request_t& request) { request.reply(false, ""); };
    delegate.on_channel = [this](recording_delegate_t::channel_request_t& request) {
      auto channel = request.reply(0, "", "", connection::channel_params_t());
      // A null channel is not stored, but on_accepted runs in that case too, so it must not assume
      // that `accepted` has grown.
      if (channel) accepted.push_back(std::move(channel));
      if (on_accepted) on_accepted();
    };
  }

  void start(boost::asio::io_context& io, transport_ptr_t transport, std::chrono::milliseconds keepalive,
             unsigned long tries) {
    connection = std::make_unique<connection::connection_t>(io, std::move(transport));
    // An interval of 0 means no keep-alive, and `tries` is then ignored. The parameters are set
    // before the connection starts.
    if (keepalive.count() != 0) connection->set_keepalive_parameters(keepalive, tries);
    connection->start(&delegate);
  }

  // Opens a channel; `channel` receives it (or stays null on refusal).
  void open(const std::string& type, std::unique_ptr<connection::channel_t>& channel, bool& done,
            connection::channel_params_t params = {}) {
    // The callback holds references to `channel` and `done`, so both must outlive the reply.
    connection->open_channel({type, "", params},
                             [&channel, &done](unsigned, std::string, boost::asio::const_buffer,
                                               std::unique_ptr<connection::channel_t> opened) {
                               channel = std::move(opened);
                               // Set on refusal as well and after `channel`, so once it is true a
                               // null channel means that the peer refused.
                               done = true;
                             });
  }

  // The connection reports to it through a pointer, so it is declared first and destroyed after
  // the connection.
  recording_delegate_t delegate;
  std::unique_ptr<connection::connection_t> connection;
  // Declared after `connection`, so the channels are destroyed before the connection they belong
  // to.
  std::vector<std::unique_ptr<connection::channel_t>> accepted;
  std::function<void()> on_accepted;
  // Not set by endpoint_t itself: whoever drives the handshake stores the failure here.
  boost::system::error_code handshake_error;
};

// Relays bytes between two sockets until frozen; a frozen relay holds
// everything back, like a peer that stopped.
class tcp_relay_t {
public:
  // Port 0 lets the kernel choose a free port, which endpoint() then reports.
  explicit tcp_relay_t(boost::asio::io_context& io)
      : io_(io), acceptor_(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  // Handlers still queued hold their own share of the flag. They read it before touching a member
  // and return when it is false.
  ~tcp_relay_t() { *alive_ = false; }

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  // Accepts one client and connects it to `target`.
  void start(tcp::endpoint target) {
    acceptor_.async_accept([this, target, alive = alive_](boost::system::error_code error, tcp::socket socket) {
      if (!*alive || error) return;
      a_ = std::make_unique<tcp::socket>(std::move(socket));
      b_ = std::make_unique<tcp::socket>(io_);
      b_->async_connect(target, [this, alive](boost::system::error_code error) {
        if (!*alive || error) return;
        // Reading starts only once both sides are connected; what the client sends earlier waits
        // in the kernel's buffers.
        pump(*a_, *b_, ab_);
        pump(*b_, *a_, ba_);
      });
    });
  }

  // There is no way back. The sockets stay open, so neither end sees a close or an error, only
  // silence.
  void freeze() { frozen_ = true; }

private:
  struct direction_t {
    std::vector<char> buffer = std::vector<char>(65536);
  };

  // Each direction runs read, write, read in turn with one operation at a time, so its buffer is
  // never refilled while it is being written out.
  void pump(tcp::socket& from, tcp::socket& to, direction_t& direction) {
    if (frozen_) return;
    from.async_read_some(boost::asio::buffer(direction.buffer),
                         [this, &from, &to, &direction, alive = alive_](boost::system::error_code error,
                                                                        std::size_t count) {
                           // A read that was pending at the freeze may still complete; its bytes
                           // are dropped here and not passed on. The alive flag comes first
                           // because frozen_ is a member.
                           if (!*alive || error || frozen_) return;
                           // async_write continues until all `count` bytes are out, where a single
                           // async_write_some could send only part of them.
                           boost::asio::async_write(to, boost::asio::buffer(direction.buffer.data(), count),
                                                    [this, &from, &to, &direction, alive](
                                                        boost::system::error_code error, std::size_t) {
                                                      if (!*alive || error) return;
                                                      pump(from, to, direction);
                                                    });
                         });
  }

  boost::asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<tcp::socket> a_;
  std::unique_ptr<tcp::socket> b_;
  direction_t ab_;
  direction_t ba_;
  bool frozen_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A client and a server connection in one process over loopback TCP,
// optionally through a relay.
class connected_pair_t {
public:
  // Filled by position: {1000ms, 0ms, 3, true} makes the client probe every second with 3 tries,
  // keeps the server quiet and puts the relay in between, while {} turns off probes and relay
  // alike.
  struct options_t {
    std::chrono::milliseconds client_keepalive{0};
    std::chrono::milliseconds server_keepalive{0};
    unsigned long tries = 3;
    bool relay = false;
  };

  connected_pair_t(boost::asio::io_context& io, options_t options)
      : io_(io),
        options_(options),
        acceptor_(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        server_handshake_(io, server_factory(io, rsa_pem(1024, 0)), server_handshake_t::method_t::publickey),
        client_handshake_(io, client_factory(io), "kolbe", rsa_pem(1024, 1)) {}

  // Runs the io_context until both connections stand; false on failure or timeout.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error) {
        server.handshake_error = error;
        return;
      }
      server_handshake_.start(std::move(socket), [this](const boost::system::error_code& error, transport_ptr_t t) {
        if (error) {
          server.handshake_error = error;
          return;
        }
        server.start(io_, std::move(t), options_.server_keepalive, options_.tries);
      });
    });
    // The acceptor has been listening since construction, so its port is known before anyone
    // connects.
    tcp::endpoint target = acceptor_.local_endpoint();
    if (options_.relay) {
      relay_ = std::make_unique<tcp_relay_t>(io_);
      relay_->start(target);
      // The client now connects to the relay, which opens its own connection to the acceptor.
      target = relay_->endpoint();
    }
    client_socket_ = std::make_unique<tcp::socket>(io_);
    client_socket_->async_connect(target, [this](boost::system::error_code error) {
      if (error) {
        client.handshake_error = error;
        return;
      }
      // Moves the socket out and leaves an empty one in client_socket_, which is a member because
      // it has to outlive the asynchronous connect.
      client_handshake_.start(std::move(*client_socket_),
                              [this](const boost::system::error_code& error, transport_ptr_t t) {
                                if (error) {
                                  client.handshake_error = error;
                                  return;
                                }
                                client.start(io_, std::move(t), options_.client_keepalive, options_.tries);
                              });
    });
    return run_until(
               io_,
               [this] {
                 // The two ends finish at different moments, so both are awaited, while an error
                 // on either ends the wait without using up the timeout. That is why the
                 // connections are tested again after run_until.
                 return (client.connection && server.connection) || client.handshake_error ||
                        server.handshake_error;
               },
               timeout) &&
           client.connection && server.connection;
  }

  // Null unless the options asked for a relay and start() has been called.
  tcp_relay_t* relay() { return relay_.get(); }

  endpoint_t client;
  endpoint_t server;

private:
  // Handlers queued on it capture this pair, so it must not be run any more once the pair is
  // destroyed.
  boost::asio::io_context& io_;
  options_t options_;
  tcp::acceptor acceptor_;
  server_handshake_t server_handshake_;
  client_handshake_t client_handshake_;
  std::unique_ptr<tcp::socket> client_socket_;
  std::unique_ptr<tcp_relay_t> relay_;
};

}  // namespace zt::ssh::test
