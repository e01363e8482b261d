#pragma once

#include <utility>

namespace vx::channel::engine::os {

// Owns one descriptor, or none (-1); closes it when destroyed or replaced.
// Unlike the file object it can hand its descriptor over.
class descriptor_t {
public:
  descriptor_t() = default;
  explicit descriptor_t(int fd) : fd_(fd) {}
  ~descriptor_t();
  descriptor_t(descriptor_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  descriptor_t& operator=(descriptor_t&& other) noexcept;
  descriptor_t(const descriptor_t&) = delete;
  descriptor_t& operator=(const descriptor_t&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_ = -1;
};

}  // namespace vx::channel::engine::os
