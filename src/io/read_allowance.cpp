#include "io/read_allowance.hpp"

#include <utility>

namespace vx::io {

bool read_allowance_t::take(std::size_t bytes) {
  if (bytes > limit_ - taken_) return false;
  taken_ += bytes;
  return true;
}

void read_allowance_t::give_back(std::size_t bytes) {
  taken_ -= bytes;
  if (bytes == 0) return;
  std::list<waiter_t> woken;
  woken.swap(waiters_);
  for (auto& waiter : woken) waiter();
}

}  // namespace vx::io
