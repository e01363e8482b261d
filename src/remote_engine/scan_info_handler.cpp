/*
 * Gives the handler interface's virtual destructor its single out-of-line definition.
 */
#include "remote_engine/scan_info_handler.hpp"

namespace vx::remote_engine {

scan_info_handler_t::~scan_info_handler_t() = default;

}  // namespace vx::remote_engine
