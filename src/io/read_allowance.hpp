#pragma once

#include <cstddef>
#include <functional>
#include <list>

namespace vx::io {

// Bytes that the read buffers of a group of streams may hold beyond their
// first size, together. A stream that cannot have more for a partial message
// waits until another one gives some back, and reads nothing meanwhile.
class read_allowance_t {
public:
  // Called once when bytes come back; it must only post the retry.
  using waiter_t = std::function<void()>;
  using wait_position_t = std::list<waiter_t>::iterator;

  explicit read_allowance_t(std::size_t limit) : limit_(limit) {}
  read_allowance_t(const read_allowance_t&) = delete;
  read_allowance_t& operator=(const read_allowance_t&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  std::size_t taken() const noexcept { return taken_; }

  // All or nothing: false leaves the allowance as it was.
  bool take(std::size_t bytes);
  // Wakes every waiter; each tries again and waits anew if it must.
  void give_back(std::size_t bytes);

  wait_position_t wait(waiter_t waiter) { return waiters_.insert(waiters_.end(), std::move(waiter)); }
  // Only for a position that has not been woken yet.
  void cancel(wait_position_t position) { waiters_.erase(position); }

private:
  std::size_t limit_;
  std::size_t taken_ = 0;
  std::list<waiter_t> waiters_;
};

}  // namespace vx::io
