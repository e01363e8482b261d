#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace vx::io {

// The requests of one client that are still being served. Between two
// messages a client may still wait for an answer (a scan that runs, a check
// the uplink has not answered, files being scanned for it): only its owner
// knows, and it holds a request_hold_t for each such request. A connection
// with any is never closed to make room for another client.
class request_count_t {
public:
  std::size_t in_progress() const noexcept { return in_progress_; }

private:
  friend class request_hold_t;
  std::size_t in_progress_ = 0;
};

// One request counted while this, or any copy of it, lives: whatever ends
// the request (its answer, an error, a cancel, the client going) ends the
// hold with the object that carried it. A hold of no count counts nothing,
// for clients whose connections are never closed for others.
class request_hold_t {
public:
  request_hold_t() = default;
  explicit request_hold_t(std::shared_ptr<request_count_t> count) : count_(std::move(count)) {
    if (count_) ++count_->in_progress_;
  }
  request_hold_t(const request_hold_t& other) : request_hold_t(other.count_) {}
  request_hold_t(request_hold_t&& other) noexcept : count_(std::move(other.count_)) {}
  request_hold_t& operator=(request_hold_t other) noexcept {
    std::swap(count_, other.count_);
    return *this;
  }
  ~request_hold_t() {
    if (count_) --count_->in_progress_;
  }

private:
  std::shared_ptr<request_count_t> count_;
};

}  // namespace vx::io
