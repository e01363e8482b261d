#include "ql/ql_service.hpp"

#include <cerrno>
#include <iterator>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "io/length_prefixed_message_stream.hpp"

namespace vx::service {
namespace {

// What sun_path holds besides its terminating zero.
constexpr std::size_t max_socket_path = 107;

std::exception_ptr connect_error(const boost::system::error_code& ec, const std::string& path) {
  return std::make_exception_ptr(boost::system::system_error(ec, "Cannot connect to " + path));
}

}  // namespace

ql_t::ql_t(boost::asio::io_context& io, const zt::VexaDConfig& config, vx::util::orsad_t& orsad,
           std::chrono::steady_clock::duration idle_period)
    : io_(io), config_(config), orsad_(orsad), client_(std::make_unique<vx::ql::ql_t>(io, *this, idle_period)) {}

ql_t::~ql_t() = default;

void ql_t::reload() { vx::ql::ipc_t::trace = config_.engine_debug_ipc(); }

void ql_t::get_ql_link(callback_t callback) {
  orsad_.get_ql(wrap([this, callback = std::move(callback)](std::exception_ptr error, const std::string& path) {
    on_socket_path(std::move(error), path, std::move(callback));
  }));
}

void ql_t::on_socket_path(std::exception_ptr error, const std::string& path, callback_t callback) {
  // This runs inside OrsaD's link, where anything thrown would stop the
  // daemon: from here on nothing is thrown, and failures are posted.
  if (error) return fail(std::move(callback), std::move(error));
  if (path.size() > max_socket_path) {
    return fail(std::move(callback),
                connect_error(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()), path));
  }
  connects_.push_back(std::make_unique<socket_t>(io_));
  const auto connect = std::prev(connects_.end());
  boost::system::error_code ec;
  (*connect)->open(boost::asio::local::stream_protocol(), ec);
  if (ec) {
    connects_.erase(connect);
    return fail(std::move(callback), connect_error(ec, path));
  }
  (*connect)->async_connect(
      boost::asio::local::stream_protocol::endpoint(path),
      wrap([this, connect, path, callback = std::move(callback)](const boost::system::error_code& ec) mutable {
        on_connected(ec, connect, path, callback);
      }));
}

void ql_t::on_connected(const boost::system::error_code& ec, connects_t::iterator connect, const std::string& path,
                        callback_t& callback) {
  std::unique_ptr<socket_t> socket = std::move(*connect);
  connects_.erase(connect);
  if (ec) return callback(connect_error(ec, path), nullptr);
  callback(nullptr, vx::io::make_length_prefixed_stream(std::move(*socket)));
}

void ql_t::fail(callback_t callback, std::exception_ptr error) {
  boost::asio::post(io_, wrap([callback = std::move(callback), error = std::move(error)] { callback(error, nullptr); }));
}

}  // namespace vx::service
