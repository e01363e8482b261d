#include "core/daemon_main.hpp"

#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/stubs/logging.h>

#include "cf/error.hpp"
#include "cf/exit.hpp"
#include "cf/log.hpp"
#include "cf/log_sink.hpp"
#include "cf/protobuf_log.hpp"
#include "core/orsad_tie.hpp"
#include "io/descriptor_limit.hpp"
#include "vexad_config.pb.h"

namespace vx::core {

void daemon_main(int argc, char** argv, const services_factory_t& make) {
  // A log pipe or console whose reader has gone must fail the write, not kill
  // the daemon before it can exit with its status.
  std::signal(SIGPIPE, SIG_IGN);

  int exit_status = 0;
  try {
    std::set_terminate(cf_terminate_handler);
    google::protobuf::SetLogHandler(cf_protobuf_log_handler);
    vx::util::log_sink = [](vx::util::log_level_t level, const std::string& text) { cf_log_write(level, text); };

    // Before any descriptor is taken; where the hard limit forbids it the
    // daemon runs on with the limit it was given, and says so.
    const std::string descriptor_warning = vx::io::raise_descriptor_limit();
    if (!descriptor_warning.empty() && vx::util::log_enabled(vx::util::log_warning))
      vx::util::log_sink(vx::util::log_warning, descriptor_warning);

    boost::asio::io_context io;
    zt::VexaDConfig config;
    std::unique_ptr<vx::orsad::tie_t> tie = make_orsad_tie(io, argc, argv);
    run_life_cycle(io, config, *tie, exit_status, make);
  } catch (zt::ErrorCode code) {
    // The thrower has logged.
    exit_status = code;
  } catch (const std::exception& e) {
    if (vx::util::log_enabled(vx::util::log_error)) vx::util::log_sink(vx::util::log_error, cf_what(e));
    exit_status = cf_error_code(e);
  }
  cf_exit_with_status(exit_status);
}

}  // namespace vx::core
