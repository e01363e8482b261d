/*
 * Gives the chunk source interface its out-of-line virtual destructor, nothing more.
 */
#include "vx/channel/file/chunk_provider.hpp"

namespace vx::channel::file {

chunk_provider_t::~chunk_provider_t() = default;

}  // namespace vx::channel::file
