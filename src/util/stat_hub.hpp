#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "util/service.hpp"
#include "io/callback_wrapper.hpp"
#include "util/orsad.hpp"
#include "vexad_appstat.pb.h"

namespace vx::service {

// Counts the clients (connections, not requests) of the channel services and
// local adaptors and reports them to OrsaD once a second, from the first
// configuration on. Each report carries the counts of the period that just
// ended; then every entry rolls over to base = base + in - out, in = out = 0.
class stat_hub_t : public vx::util::service_t, public vx::util::callback_wrapper_t {
public:
  stat_hub_t(boost::asio::io_context& io, vx::util::orsad_t& orsad);
  ~stat_hub_t() override;

  // Starts the reports on the first call; later calls change nothing.
  void reload() override;

  void file_in();
  void file_out();
  void engine_in();
  void engine_out();
  // Peer nodes' URL channels and local URL-check clients share one entry.
  void url_in();
  void url_out();
  void lindle_adaptor_in();
  void lindle_adaptor_out();
  void ql_adaptor_in();
  void ql_adaptor_out();

private:
  void arm();
  void on_timer(const boost::system::error_code& ec);

  boost::asio::io_context& io_;
  vx::util::orsad_t& orsad_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  // Every entry and counter is present from construction on: OrsaD rejects a
  // report that lacks any of them.
  zt::VexaDAppStat stat_;
};

}  // namespace vx::service
