/*
 * Turns a request for a connection into a message stream in three steps: OrsaD is asked for the
 * socket path, a socket connects there asynchronously, and the connected socket is wrapped as a
 * stream for the callback. Sockets still connecting are owned by connects_; the handler holds an
 * iterator to its entry, which std::list keeps valid while others are added and removed. Errors
 * found before the connect starts go through fail, later ones straight to the callback.
 */
#include "util/local_service_link.hpp"

#include <cerrno>
#include <iterator>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "io/length_prefixed_message_stream.hpp"

namespace vx::util {
namespace {

// What sun_path holds besides its terminating zero.
constexpr std::size_t max_socket_path = 107;

// A service connection whose sender gives up past a number of bytes waiting.
class bounded_stream_t final : public io::length_prefixed_message_stream_t<boost::asio::local::stream_protocol::socket> {
public:
  bounded_stream_t(boost::asio::local::stream_protocol::socket&& socket, std::size_t send_queue_limit)
      : length_prefixed_message_stream_t(std::move(socket)), send_queue_limit_(send_queue_limit) {}

  std::size_t send_queue_limit() const override { return send_queue_limit_; }

private:
  std::size_t send_queue_limit_;
};

// Makes the exception without throwing it, since on_socket_path must not throw.
std::exception_ptr connect_error(const boost::system::error_code& ec, const std::string& path) {
  return std::make_exception_ptr(boost::system::system_error(ec, "Cannot connect to " + path));
}

}  // namespace

local_service_link_t::local_service_link_t(boost::asio::io_context& io, orsad_t& orsad, path_request_t request,
                                           std::size_t send_queue_limit)
    : io_(io), orsad_(orsad), request_(request), send_queue_limit_(send_queue_limit) {}

local_service_link_t::~local_service_link_t() = default;

void local_service_link_t::get_link(callback_t callback) {
  (orsad_.*request_)(wrap([this, callback = std::move(callback)](std::exception_ptr error, const std::string& path) {
    on_socket_path(std::move(error), path, std::move(callback));
  }));
}

void local_service_link_t::on_socket_path(std::exception_ptr error, const std::string& path, callback_t callback) {
  // This runs inside OrsaD's link, where anything thrown would stop the
  // daemon: from here on nothing is thrown, and failures are posted.
  if (error) return fail(std::move(callback), std::move(error));
  // Checked here because the endpoint constructor below throws on a longer path.
  if (path.size() > max_socket_path) {
    return fail(std::move(callback),
                connect_error(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()), path));
  }
  connects_.push_back(std::make_unique<socket_t>(io_));
  const auto connect = std::prev(connects_.end());
  boost::system::error_code ec;
  (*connect)->open(boost::asio::local::stream_protocol(), ec);
  if (ec) {
    // No connect handler will run for this socket, so its entry is removed here.
    connects_.erase(connect);
    return fail(std::move(callback), connect_error(ec, path));
  }
  (*connect)->async_connect(
      boost::asio::local::stream_protocol::endpoint(path),
      wrap([this, connect, path, callback = std::move(callback)](const boost::system::error_code& ec) mutable {
        on_connected(ec, connect, path, callback);
      }));
}

void local_service_link_t::on_connected(const boost::system::error_code& ec, connects_t::iterator connect,
                                        const std::string& path, callback_t& callback) {
  // The entry goes before the callback runs, so a callback that calls get_link again finds the
  // list without it.
  std::unique_ptr<socket_t> socket = std::move(*connect);
  connects_.erase(connect);
  if (ec) return callback(connect_error(ec, path), nullptr);
  // With 0 the stream is made without the override, so no limit is set from here.
  if (send_queue_limit_ == 0) return callback(nullptr, io::make_length_prefixed_stream(std::move(*socket)));
  callback(nullptr, std::make_unique<bounded_stream_t>(std::move(*socket), send_queue_limit_));
}

void local_service_link_t::fail(callback_t callback, std::exception_ptr error) {
  // post does not run the handler inside this call, so the callback is not entered from within
  // OrsaD's link.
  boost::asio::post(io_, wrap([callback = std::move(callback), error = std::move(error)] { callback(error, nullptr); }));
}

}  // namespace vx::util
