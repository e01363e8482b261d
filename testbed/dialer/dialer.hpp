#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/service.hpp"
#include "io/callback_wrapper.hpp"
#include "vx/link/link_store.hpp"

namespace vx::service {
class link_store_t;
class node_connector_t;
}  // namespace vx::service

namespace vx::testbed {

// Test and demo only: links to one peer node through the daemon's node
// connector and holds the link, as a channel service holds the link of its
// uplink; links again a second after a failure or once the link is lost.
// Logs at Notice with the prefix "Dialer: ".
class dialer_t : public vx::util::service_t, private vx::util::callback_wrapper_t {
public:
  static constexpr std::chrono::seconds retry_delay{1};

  dialer_t(boost::asio::io_context& io, vx::service::node_connector_t& connector, vx::service::link_store_t& links,
           const boost::asio::ip::tcp::endpoint& peer);
  ~dialer_t() override;

  // The first configuration starts it; later ones change nothing.
  void reload() override;

  // "address:port", an IPv6 address in brackets; throws std::invalid_argument.
  static boost::asio::ip::tcp::endpoint parse_endpoint(const std::string& text);

private:
  void dial();
  void on_linked(std::exception_ptr error, vx::link::link_store_t::position_t position);
  void watch();
  void retry_later();

  vx::service::node_connector_t& connector_;
  vx::service::link_store_t& links_;
  const boost::asio::ip::tcp::endpoint peer_;
  boost::asio::steady_timer timer_;
  bool started_ = false;
  std::optional<vx::link::link_ref_t> link_;
};

}  // namespace vx::testbed
