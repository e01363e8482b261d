/*
 * Accepts clients on a unix stream socket and keeps the socket file in step with the listener. A
 * listen binds the path and starts a chain in which each successful accept posts the next one,
 * then offers the client to the limits and after that to the delegate. A shortage turns the step
 * into a timed retry. The device and inode noted after bind decide whether the file may be
 * unlinked later. A binding on top follows a configured path, making the acceptor when first
 * needed.
 */
#include "io/local_acceptor.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "io/chown_to_group.hpp"

namespace vx::io {

namespace {

using boost::asio::local::stream_protocol;

// Running out of descriptors or memory is passing: the listener stays good and
// the client waits in the backlog.
bool is_resource_shortage(const boost::system::error_code& ec) {
  // The values below are errno numbers and mean a shortage only in this category; another may use
  // the same numbers otherwise.
  if (ec.category() != boost::system::system_category()) return false;
  const int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

constexpr std::chrono::milliseconds accept_retry_delay{100};

// Restores the old umask on every way out of the scope, a throw from listen included. The umask is
// process-wide, so files other threads create meanwhile get it too.
class scoped_umask_t {
public:
  explicit scoped_umask_t(mode_t mask) : previous_(::umask(mask)) {}
  ~scoped_umask_t() { ::umask(previous_); }
  scoped_umask_t(const scoped_umask_t&) = delete;
  scoped_umask_t& operator=(const scoped_umask_t&) = delete;

private:
  mode_t previous_;
};

// A socket file at the path whose listener is gone: a connect to it is
// refused. The connect does not block, so a live listener with a full
// backlog answers EAGAIN and keeps its file. The file goes only if it is
// still the one that refused.
void remove_dead_socket_file(const stream_protocol::endpoint& endpoint)
{
  const std::string path = endpoint.path();
  struct stat before;
  // lstat sees a symlink itself, not its target, so a link to a dead socket stays.
  if (::lstat(path.c_str(), &before) != 0 || !S_ISSOCK(before.st_mode)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int result = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  // Saved before close, which may overwrite errno.
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  if (error != ECONNREFUSED) return;
  struct stat now;
  if (::lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == before.st_dev &&
      now.st_ino == before.st_ino) {
    ::unlink(path.c_str());
  }
}

}  // namespace

local_acceptor_t::delegate_t::~delegate_t() = default;

local_acceptor_t::local_acceptor_t(delegate_t& delegate, boost::asio::io_context& io,
                                   const local_client_limits_t& limits)
    : delegate_(&delegate), acceptor_(io), retry_timer_(io), clients_(std::make_shared<local_clients_t>(limits)) {}

local_acceptor_t::~local_acceptor_t() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  remove_socket_file();
}

void local_acceptor_t::listen(const stream_protocol::endpoint& endpoint) {
  boost::system::error_code ec;
  if (acceptor_.is_open()) {
    // Dropped before the close, which ends the pending accept with operation_aborted: on_accept
    // would throw that as an error.
    drop_handlers();
    retry_timer_.cancel();
    acceptor_.close(ec);
    if (ec) throw boost::system::system_error(ec, "Cannot close local domain socket");
    remove_socket_file();
  }
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) throw boost::system::system_error(ec, "Cannot open local domain socket");
  path_ = endpoint.path();
  clients_->set_path(path_);
  remove_dead_socket_file(endpoint);
  acceptor_.bind(endpoint, ec);
  if (ec) throw boost::system::system_error(ec, "Cannot bind to " + path_);
  struct stat st;
  // Noted only once bind has succeeded, so after a failed bind there is no record that could lead
  // to unlinking someone else's file.
  if (::lstat(path_.c_str(), &st) == 0) socket_file_ = socket_file_t{path_, st.st_dev, st.st_ino};
  acceptor_.listen(128, ec);
  if (ec) throw boost::system::system_error(ec, "Cannot listen on local domain socket");
  accept_next();
}

void local_acceptor_t::accept_next() {
  // The handler shares the socket because async_accept needs it alive until completion, long after
  // this function has returned.
  auto socket = std::make_shared<stream_protocol::socket>(acceptor_.get_executor());
  acceptor_.async_accept(*socket, wrap([this, socket](const boost::system::error_code& ec) { on_accept(ec, *socket); }));
}

void local_acceptor_t::on_accept(const boost::system::error_code& ec, stream_protocol::socket& socket) {
  if (ec) {
    // A throw here ends the chain: no post or timer is left to start another accept.
    if (!is_resource_shortage(ec)) throw boost::system::system_error(ec, "Cannot accept local client");
    util::log_throttled(shortage_log_, util::log_error, "Cannot accept local client at ", path_, ": ", ec.message(),
                        ", retrying in 100 ms");
    // The waiting client keeps the listener readable, so an immediate retry would spin while the
    // shortage lasts.
    retry_timer_.expires_after(accept_retry_delay);
    retry_timer_.async_wait(wrap([this](const boost::system::error_code& ec) {
      if (!ec) accept_next();
    }));
    return;
  }
  // Posted ahead of admit and the delegate, so neither a refusal nor an exception there stops the
  // accepting.
  boost::asio::post(acceptor_.get_executor(), wrap([this] { accept_next(); }));
  // Refused, it is closed as the socket goes: the client sees the end at once.
  if (!clients_->admit(local_client_party(socket))) return;
  delegate_->on_local_client(std::move(socket));
}

// Only the very socket file this acceptor created goes: a file that someone
// else has put at the path since is left alone.
void local_acceptor_t::remove_socket_file() {
  if (!socket_file_) return;
  const auto file = std::move(*socket_file_);
  socket_file_.reset();
  struct stat st;
  if (::lstat(file.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == file.device &&
      st.st_ino == file.inode) {
    ::unlink(file.path.c_str());
  }
}

void listen_local(local_acceptor_t& acceptor, const std::string& path, const std::string& trusted_group) {
  {
    // bind creates the file with 0777 & ~006 = 0771: the group keeps the write permission that
    // connecting needs on Linux, others do not.
    const scoped_umask_t umask(006);
    acceptor.listen(boost::asio::local::stream_protocol::endpoint(path));
  }
  util::chown_to_group(path.c_str(), trusted_group.c_str());
}

local_binding_t::local_binding_t(local_acceptor_t::delegate_t& delegate, boost::asio::io_context& io,
                                 const local_client_limits_t& limits)
    : delegate_(delegate), io_(io), limits_(limits)
{
}

bool local_binding_t::follow(const std::string& path, const std::string& trusted_group)
{
  if (path == path_) return false;
  if (path.empty()) {
    close();
    return false;
  }
  // On Linux sun_path has 108 bytes, so 107 characters and the closing null fit. Checked before
  // anything changes: a path too long leaves the current listener running.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    throw boost::system::system_error(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()),
                                      "Cannot bind to " + path);
  }
  // The same acceptor is kept when the path changes, and its client counts with it.
  if (!acceptor_) acceptor_ = std::make_unique<local_acceptor_t>(delegate_, io_, limits_);
  // Cleared first so that, if listen_local throws, the same path is tried again next time instead
  // of passing for unchanged.
  path_.clear();
  listen_local(*acceptor_, path, trusted_group);
  path_ = path;
  return true;
}

void local_binding_t::close()
{
  // The acceptor's destructor closes the listener and removes its socket file.
  acceptor_.reset();
  path_.clear();
}

}  // namespace vx::io
