#pragma once

#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "io/callback_wrapper.hpp"
#include "ql/ql.hpp"
#include "util/orsad.hpp"
#include "util/service.hpp"
#include "vexad_config.pb.h"

namespace vx::service {

// Owns the daemon's Quillon client and gives it its connections: for each
// one it asks OrsaD where Quillon listens and connects there, so a new path
// takes effect at the next connection. Its reload only sets the client
// codec's trace switch.
class ql_t : public vx::util::service_t,
             public vx::ql::ql_t::link_provider_t,
             public vx::util::callback_wrapper_t {
public:
  ql_t(boost::asio::io_context& io, const zt::VexaDConfig& config, vx::util::orsad_t& orsad,
       std::chrono::steady_clock::duration idle_period = vx::ql::ql_t::default_idle_period);
  ~ql_t() override;

  void reload() override;

  // The local engine, as the ENGINE service hands it to the serving side.
  vx::ql::ql_t& client() { return *client_; }

  // Every failure reaches the callback later, from the event loop; none
  // leaves through OrsaD's link, and the connect does not block the loop.
  void get_ql_link(callback_t callback) override;

private:
  using socket_t = boost::asio::local::stream_protocol::socket;
  using connects_t = std::list<std::unique_ptr<socket_t>>;

  void on_socket_path(std::exception_ptr error, const std::string& path, callback_t callback);
  void on_connected(const boost::system::error_code& ec, connects_t::iterator connect, const std::string& path,
                    callback_t& callback);
  void fail(callback_t callback, std::exception_ptr error);

  boost::asio::io_context& io_;
  const zt::VexaDConfig& config_;
  vx::util::orsad_t& orsad_;
  // Before the client, which goes first and closes its connection with it.
  connects_t connects_;
  std::unique_ptr<vx::ql::ql_t> client_;
};

}  // namespace vx::service
