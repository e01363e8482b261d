#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace vx::test {

// Takes every descriptor number the process may still open, so that the next
// socket() fails with EMFILE; gives them back at destruction.
class descriptors_exhausted_t {
public:
  descriptors_exhausted_t() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 512;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
  }
  ~descriptors_exhausted_t() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  descriptors_exhausted_t(const descriptors_exhausted_t&) = delete;
  descriptors_exhausted_t& operator=(const descriptors_exhausted_t&) = delete;

  // The sanitizers' runtime opens descriptors of its own for its checks (a
  // pipe to probe memory) and reports false errors without them.
  static bool usable() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    return false;
#endif
#endif
    return true;
  }

private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace vx::test
