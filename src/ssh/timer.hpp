#pragma once

#include <chrono>
#include <functional>

namespace zt::ssh::io {

class timer_t {
 public:
  virtual ~timer_t() = default;
  // Replaces any current wait; the handler runs once unless restarted or destroyed first.
  virtual void start(std::chrono::milliseconds interval, std::function<void()> handler) = 0;
};

}  // namespace zt::ssh::io
