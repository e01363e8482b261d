#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cf/log_throttle.hpp"
#include "io/callback_wrapper.hpp"
#include "io/local_clients.hpp"
#include "io/message_stream.hpp"

namespace vx::io {

// A listening unix stream socket that hands every accepted connection to its
// delegate, one at a time: the next accept starts only after the delegate call
// for the previous one has returned. A new connection that finds no slot or
// descriptor for its uid (see local_clients_t::admit) is closed at once
// instead.
class local_acceptor_t : public util::callback_wrapper_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    // The connection is closed when the call returns unless the delegate keeps it.
    virtual void on_local_client(boost::asio::local::stream_protocol::socket socket) = 0;
  };

  local_acceptor_t(delegate_t& delegate, boost::asio::io_context& io, const local_client_limits_t& limits = {});
  ~local_acceptor_t();

  local_acceptor_t(const local_acceptor_t&) = delete;
  local_acceptor_t& operator=(const local_acceptor_t&) = delete;

  // (Re)starts listening at the endpoint's path. The socket file this
  // acceptor bound before is removed first, and so is a socket file nobody
  // listens on any more (a connect to it is refused), such as one left by a
  // daemon that died. Anything else at the path (a live socket, a regular
  // file, a symlink) makes it fail with "Cannot bind to <path>".
  void listen(const boost::asio::local::stream_protocol::endpoint& endpoint);

  // The framed stream a delegate makes of an accepted client: counted
  // against the client limit while it lives, and held to the other limits.
  std::unique_ptr<message_stream_t> client_stream(boost::asio::local::stream_protocol::socket&& socket) {
    return clients_->make_stream(std::move(socket));
  }
  const local_clients_t& clients() const noexcept { return *clients_; }

private:
  // The socket file bound by this acceptor, as it was right after bind.
  struct socket_file_t {
    std::string path;
    dev_t device;
    ino_t inode;
  };

  void accept_next();
  void on_accept(const boost::system::error_code& ec, boost::asio::local::stream_protocol::socket& socket);
  void remove_socket_file();

  delegate_t* delegate_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::string path_;
  std::optional<socket_file_t> socket_file_;
  std::shared_ptr<local_clients_t> clients_;
  util::log_throttle_t shortage_log_;
};

// The owners' way to bind a local socket: listens at `path` with the umask set
// to 006 (so the file gets mode 0771), then gives the file to `trusted_group`.
void listen_local(local_acceptor_t& acceptor, const std::string& path, const std::string& trusted_group);

// A local socket that follows a configured path: binds again when the path
// changes and stops listening when it is empty (binding "" would make an
// unnamed socket nobody can find). After a failed bind the old socket may be
// closed already, so the next call binds whatever path it gets.
class local_binding_t {
public:
  local_binding_t(local_acceptor_t::delegate_t& delegate, boost::asio::io_context& io,
                  const local_client_limits_t& limits = {});

  // True when it listens at `path` now and did not before. Throws a system
  // error "Cannot bind to <path>", ENAMETOOLONG for a path a socket address
  // cannot hold.
  bool follow(const std::string& path, const std::string& trusted_group);
  // Stops listening; the next follow binds whatever path it gets.
  void close();
  // Empty while nothing is bound.
  const std::string& path() const { return path_; }
  // For the delegate, about the client it is handed: see local_acceptor_t.
  std::unique_ptr<message_stream_t> client_stream(boost::asio::local::stream_protocol::socket&& socket) {
    return acceptor_->client_stream(std::move(socket));
  }

private:
  local_acceptor_t::delegate_t& delegate_;
  boost::asio::io_context& io_;
  local_client_limits_t limits_;
  std::unique_ptr<local_acceptor_t> acceptor_;
  std::string path_;
};

}  // namespace vx::io
