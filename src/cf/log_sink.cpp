/*
 * Defines the sink and threshold that log sites share; at threshold 0 each named level passes once
 * a sink is set.
 */
#include "cf/log_sink.hpp"

namespace vx::util {

std::function<void(log_level_t, const std::string&)> log_sink;
int log_threshold = 0;

}  // namespace vx::util
