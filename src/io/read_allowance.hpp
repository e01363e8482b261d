#pragma once

#include <cstddef>
#include <functional>
#include <list>

namespace vx::io {

// Bytes that the read buffers of a group of streams may hold beyond the part
// each keeps for free, together. Each stream takes its bytes as its message
// arrives, so a header alone holds nothing. A stream that cannot have more
// waits, reading nothing, until another gives some back; it is woken only
// once its bytes are taken for it, so a large message that ends wakes the
// streams that can go on, not every one that waits.
//
// A take that would leave the streams under way unable to finish one after
// another (each needs at most its claim) is refused as well: otherwise
// streams that each hold part of what they need could wait on one another
// for ever.
class read_allowance_t {
public:
  // Called once the bytes it waits for are taken for its share; it must
  // only post the retry.
  using waiter_t = std::function<void()>;
  struct wait_t;
  using wait_position_t = std::list<wait_t>::iterator;

  // One stream's part: what it holds and the most its message may still
  // want on top.
  struct share_t {
    std::size_t held = 0;
    std::size_t claim = 0;
  };
  using share_position_t = std::list<share_t>::iterator;

  explicit read_allowance_t(std::size_t limit) : limit_(limit) {}
  read_allowance_t(const read_allowance_t&) = delete;
  read_allowance_t& operator=(const read_allowance_t&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  std::size_t taken() const noexcept { return taken_; }
  // Streams waiting for bytes now.
  std::size_t waiting() const noexcept { return waiters_.size(); }

  share_position_t join() { return shares_.insert(shares_.end(), share_t{}); }
  // Gives back what the share holds.
  void leave(share_position_t share);

  // The most the share's message may hold in all, at most limit().
  void claim(share_position_t share, std::size_t bytes) { share->claim = bytes; }
  // All or nothing: false leaves everything as it was.
  bool take(share_position_t share, std::size_t bytes);
  // Gives back all the share holds and ends its claim; takes for the
  // waiters, oldest first, what now fits, and wakes those.
  void give_back(share_position_t share);

  // Waits until `bytes` can be taken for the share, takes them and calls
  // `waiter`.
  wait_position_t wait(share_position_t share, std::size_t bytes, waiter_t waiter) {
    return waiters_.insert(waiters_.end(), wait_t{share, bytes, std::move(waiter)});
  }
  // Only for a position that has not been woken yet.
  void cancel(wait_position_t position) { waiters_.erase(position); }

  struct wait_t {
    share_position_t share;
    std::size_t bytes;
    waiter_t waiter;
  };

private:
  // Whether every share under way could still finish in some order with
  // `free` bytes to spare, each giving back what it holds as it finishes.
  bool all_can_finish(std::size_t free) const;

  std::size_t limit_;
  std::size_t taken_ = 0;
  std::list<share_t> shares_;
  std::list<wait_t> waiters_;
};

}  // namespace vx::io
