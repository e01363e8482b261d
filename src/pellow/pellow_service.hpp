#pragma once

#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "io/callback_wrapper.hpp"
#include "pellow/pellow.hpp"
#include "util/orsad.hpp"
#include "util/service.hpp"

namespace vx::service {

// Owns the daemon's Pellow client and gives it its links: for each link it
// asks OrsaD where Pellow listens and connects there, so a new path takes
// effect at the next link. It has no settings of its own.
class pellow_t : public vx::util::service_t,
                 public vx::pellow::pellow_t::link_provider_t,
                 public vx::util::callback_wrapper_t {
public:
  pellow_t(boost::asio::io_context& io, vx::util::orsad_t& orsad,
           std::chrono::steady_clock::duration idle_period = vx::pellow::pellow_t::default_idle_period);
  ~pellow_t() override;

  vx::pellow::pellow_t& client() { return *client_; }

  // Every failure reaches the callback, later, from the event loop; none
  // leaves through OrsaD's link. The connect does not block the loop.
  void get_pellow_link(callback_t callback) override;

private:
  using socket_t = boost::asio::local::stream_protocol::socket;
  using connects_t = std::list<std::unique_ptr<socket_t>>;

  void on_socket_path(std::exception_ptr error, const std::string& path, callback_t callback);
  void on_connected(const boost::system::error_code& ec, connects_t::iterator connect, const std::string& path,
                    callback_t& callback);
  void fail(callback_t callback, std::exception_ptr error);

  boost::asio::io_context& io_;
  vx::util::orsad_t& orsad_;
  // Before the client, which goes first and drops its link with it.
  connects_t connects_;
  std::unique_ptr<vx::pellow::pellow_t> client_;
};

}  // namespace vx::service
