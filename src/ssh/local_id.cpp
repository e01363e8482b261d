/*
 * Lends out channel ids through move-only handles. allocate() prefers the smallest freed id and
 * otherwise raises next_; a handle's reset() returns its id through release(). The allocator must
 * outlive its valid handles, since they keep a plain pointer to it.
 */
#include "ssh/local_id.hpp"

#include <iterator>
#include <utility>

#include "ssh/log.hpp"

namespace zt::ssh::util {

local_id_t::local_id_t(local_id_t&& other) noexcept
    : allocator_(other.allocator_), id_(std::exchange(other.id_, -1)) {}

local_id_t& local_id_t::operator=(local_id_t&& other) noexcept {
  if (this != &other) {
    reset();
    allocator_ = other.allocator_;
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

local_id_t::~local_id_t() { reset(); }

void local_id_t::reset() noexcept {
  if (id_ >= 0 && allocator_ != nullptr) allocator_->release(static_cast<std::uint32_t>(id_));
  id_ = -1;
}

local_id_t local_id_allocator_t::allocate() {
  std::uint32_t id;
  // The limit may have been lowered since the id was freed. As the smallest is tested, failure
  // here rules out the rest.
  if (!freed_.empty() && *freed_.begin() < limit_) {
    id = *freed_.begin();
    freed_.erase(freed_.begin());
  } else if (next_ < limit_) {
    id = next_++;
  } else {
    log(log_connection, 1, "Connection: ", "error: no free local channel ID");
    return {};
  }
  log(log_connection, 2, "Connection: ", "allocating new local channel ID: ", id);
  return local_id_t(this, static_cast<std::int32_t>(id));
}

void local_id_allocator_t::release(std::uint32_t id) {
  log(log_connection, 2, "Connection: ", "freeing local channel ID: ", id);
  // With next_ 5 and freed_ {2,3}, releasing 4 lowers next_ to 4, then the loop absorbs 3 and 2,
  // leaving next_ 2.
  if (id + 1 != next_) {
    freed_.insert(id);
    return;
  }
  next_ = id;
  // Freed ids just below the new top are not in use either.
  while (!freed_.empty() && *freed_.rbegin() + 1 == next_) {
    freed_.erase(std::prev(freed_.end()));
    --next_;
  }
}

}  // namespace zt::ssh::util
