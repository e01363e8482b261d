#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"
#include "util/orsad.hpp"

namespace vx::util {

// Connections to one of the suite's local services: for each one it asks
// OrsaD where the service listens and connects there, so a new path takes
// effect at the next connection.
class local_service_link_t : public callback_wrapper_t {
public:
  using callback_t = std::function<void(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)>;
  // The OrsaD request for the service's socket path, e.g. &orsad_t::get_ql.
  using path_request_t = void (orsad_t::*)(orsad_t::path_callback_t);

  // A send_queue_limit other than 0 bounds the bytes waiting to be written
  // on each connection (message_stream_t::send_queue_limit): a service that
  // stops reading then fails its connection instead of growing the daemon.
  local_service_link_t(boost::asio::io_context& io, orsad_t& orsad, path_request_t request,
                       std::size_t send_queue_limit = 0);
  // Connects still running are dropped; their callbacks go uncalled.
  ~local_service_link_t();

  // Every failure reaches the callback later, from the event loop; none
  // leaves through OrsaD's link, and the connect does not block the loop.
  void get_link(callback_t callback);

private:
  using socket_t = boost::asio::local::stream_protocol::socket;
  using connects_t = std::list<std::unique_ptr<socket_t>>;

  void on_socket_path(std::exception_ptr error, const std::string& path, callback_t callback);
  void on_connected(const boost::system::error_code& ec, connects_t::iterator connect, const std::string& path,
                    callback_t& callback);
  void fail(callback_t callback, std::exception_ptr error);

  boost::asio::io_context& io_;
  orsad_t& orsad_;
  path_request_t request_;
  std::size_t send_queue_limit_;
  connects_t connects_;
};

}  // namespace vx::util
