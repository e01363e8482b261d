#pragma once

#include <cstddef>
#include <list>

namespace vx::io {

// Bytes waiting to be written to a group of streams, together. A sender whose
// message would take the group past its limit makes room by closing the
// members that hold the most: those are the ones that do not read, and a
// member with small answers keeps being served.
class send_queue_total_t {
public:
  class member_t {
  public:
    virtual ~member_t();
    // Counted bytes this member still has to write.
    virtual std::size_t unsent() const = 0;
    // Gives up the member at once: its unsent bytes are released before it
    // returns. Must not call back into the total except to release.
    virtual void close_for_total(std::size_t limit) = 0;
  };
  using membership_t = std::list<member_t*>::iterator;

  explicit send_queue_total_t(std::size_t limit) : limit_(limit) {}
  send_queue_total_t(const send_queue_total_t&) = delete;
  send_queue_total_t& operator=(const send_queue_total_t&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  std::size_t queued() const noexcept { return queued_; }

  membership_t join(member_t& member) { return members_.insert(members_.end(), &member); }
  void leave(membership_t membership) { members_.erase(membership); }

  // Counts `bytes` more for `sender`, closing the other members that hold
  // the most first while they would not fit. False, with nothing counted,
  // when the sender itself holds at least as much as any other: it is the
  // one to go.
  bool make_room(const member_t& sender, std::size_t bytes);
  void release(std::size_t bytes) { queued_ -= bytes; }

private:
  std::size_t limit_;
  std::size_t queued_ = 0;
  std::list<member_t*> members_;
};

}  // namespace vx::io
