#pragma once

#include <boost/asio/io_context.hpp>

#include "util/service.hpp"
#include "vexad_config.pb.h"

namespace vx::orsad {
class tie_t;
}

namespace vx::service {

// Builds the daemon's services, idle, in the order in which they reload on
// every configuration. Each takes references only: to the event loop, the
// configuration record, the tie and the services before it. A constructor
// that throws leaves nothing behind.
vx::util::service_list_t make_services(boost::asio::io_context& io, const zt::VexaDConfig& config,
                                       vx::orsad::tie_t& tie);

}  // namespace vx::service
