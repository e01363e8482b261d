#pragma once

#include "core/life_cycle.hpp"

namespace vx::core {

// The whole of zelta-vexad's main: process handlers, the log sink, the
// stand-alone command line or the life cycle under OrsaD with the services
// that `make` builds, and the exit line. Never returns.
[[noreturn]] void daemon_main(int argc, char** argv, const services_factory_t& make);

}  // namespace vx::core
