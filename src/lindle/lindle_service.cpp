#include "lindle/lindle_service.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>
#include <sys/un.h>

#include "io/length_prefixed_message_stream.hpp"

namespace vx::service {

namespace {

// sun_path less its terminating zero.
constexpr std::size_t max_socket_path = sizeof(sockaddr_un::sun_path) - 1;

}  // namespace

lindle_t::lindle_t(boost::asio::io_context& io, util::orsad_t& orsad, std::chrono::steady_clock::duration idle_timeout)
    : io_(io), orsad_(orsad), client_(io, *this, idle_timeout)
{
}

lindle_t::~lindle_t() = default;

void lindle_t::get_lindle_link(callback_t callback)
{
  orsad_.get_lindle(wrap([this, callback = std::move(callback)](std::exception_ptr error, const std::string& path) {
    on_lindle_path(std::move(error), path, callback);
  }));
}

void lindle_t::on_lindle_path(std::exception_ptr error, const std::string& path, const callback_t& callback)
{
  if (error) return callback(std::move(error), nullptr);

  boost::asio::local::stream_protocol::socket socket(io_);
  boost::system::error_code ec;
  if (path.size() > max_socket_path) {
    ec.assign(ENAMETOOLONG, boost::system::system_category());
  } else {
    socket.connect(boost::asio::local::stream_protocol::endpoint(path), ec);
  }
  if (ec) return callback(std::make_exception_ptr(boost::system::system_error(ec, "Cannot connect to " + path)), nullptr);
  callback(nullptr, io::make_length_prefixed_stream(std::move(socket)));
}

}  // namespace vx::service
