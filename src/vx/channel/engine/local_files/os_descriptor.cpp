/*
 * Closes the held descriptor exactly once, at destruction or before a move assignment takes over
 * another's, which is left at -1.
 */
#include "vx/channel/engine/local_files/os_descriptor.hpp"

#include <unistd.h>

namespace vx::channel::engine::os {

descriptor_t::~descriptor_t() {
  if (fd_ >= 0) ::close(fd_);
}

descriptor_t& descriptor_t::operator=(descriptor_t&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace vx::channel::engine::os
