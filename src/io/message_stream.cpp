/*
 * Gives the abstract stream interface its out-of-line virtual destructor.
 */
#include "io/message_stream.hpp"

namespace vx::io {

message_stream_t::~message_stream_t() = default;

}  // namespace vx::io
