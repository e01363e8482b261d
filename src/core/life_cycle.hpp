#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/make_services.hpp"
#include "vexad_config.pb.h"

namespace vx::orsad {
class tie_t;
}

namespace vx::core {

using services_factory_t =
    std::function<vx::util::service_list_t(boost::asio::io_context&, const zt::VexaDConfig&, vx::orsad::tie_t&)>;

// The link to OrsaD on the descriptor that COM_ZELTA_MONITOR names, marked
// close-on-exec; it starts receiving at once and sends nothing yet. Without
// the variable the stand-alone command line runs and ends the process. A value
// that is not a whole decimal int throws boost::bad_lexical_cast; a descriptor
// that is not open throws a system error "fcntl". A failure of the link later
// throws cf_exception_t (EC_MONITOR_IPC_ERROR, "OrsaD: " and the cause) out of
// the event loop.
std::unique_ptr<vx::orsad::tie_t> make_orsad_tie(boost::asio::io_context& io, int argc, char** argv);

// Adds `number` to `set`; a refusal throws a system error "signal".
void add_signal(boost::asio::signal_set& set, int number);

// Runs the daemon on `tie` until the event loop runs out of work: builds the
// services, arms SIGHUP (ask OrsaD for the configuration again) and SIGTERM
// and SIGINT (stop, exit status 107), asks for the first configuration and
// applies every answer to `config` and then to each service in list order.
// Returns after a termination signal with `exit_status` 107. Anything else
// that ends the loop leaves as an exception, after the services have been
// destroyed and the tie closed: the zt::ErrorCode value EC_BAD_CONFIG for a
// configuration that cannot be applied, the tie's cf_exception_t for a broken
// link, or whatever a handler threw.
// `make` builds the service list (the daemon's own make_services unless a
// test program assembles a different one).
void run_life_cycle(boost::asio::io_context& io, zt::VexaDConfig& config, vx::orsad::tie_t& tie, int& exit_status,
                    const services_factory_t& make = vx::service::make_services);

}  // namespace vx::core
