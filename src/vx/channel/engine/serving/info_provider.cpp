/*
 * Gives the interface's virtual destructor its one out-of-line definition.
 */
#include "vx/channel/engine/serving/info_provider.hpp"

namespace vx::channel::engine {

info_provider_t::~info_provider_t() = default;

}  // namespace vx::channel::engine
