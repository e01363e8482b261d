#pragma once

// A process that holds a temporary folder's lock file alone, as a daemon
// does while it lists what a killed daemon left there.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "vx/channel/engine/local_files/temp_file_names.hpp"

namespace vx::channel::engine::test {

inline std::string lock_file_of(const std::string& folder) { return folder + "/" + std::string(temp_dir_lock_name); }

class lone_holder_t {
public:
  explicit lone_holder_t(const std::string& folder)
      : fd_(::open(lock_file_of(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
  {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~lone_holder_t() { release(); }
  lone_holder_t(const lone_holder_t&) = delete;
  lone_holder_t& operator=(const lone_holder_t&) = delete;

  void release()
  {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

}  // namespace vx::channel::engine::test
