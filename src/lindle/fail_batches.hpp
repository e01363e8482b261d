#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "io/callback_wrapper.hpp"

namespace vx::lindle {

// Checks failed at once when a service fails: the rest follow in later
// turns of the loop, so that failing every check costs no single turn more
// than this many answers.
inline constexpr std::size_t lindle_fail_batch = 1024;

// Checks failed and not yet told, oldest first: a batch is told at once and
// the rest a batch per later turn of the loop. `Callback` takes the error
// and two empty results (categories, legal URL). Dropped untold with the
// object.
template <class Callback>
class fail_batches_t : public util::callback_wrapper_t {
public:
  explicit fail_batches_t(boost::asio::io_context& io) : io_(io) {}

  bool empty() const noexcept { return failing_.empty(); }
  std::size_t size() const noexcept { return failing_.size(); }

  // Fails `callback` with `error`, after the checks already failing.
  void add(std::exception_ptr error, Callback callback)
  {
    failing_.emplace_back(std::move(error), std::move(callback));
  }

  // Tells a batch now, the rest later. A callback may fail more checks, or
  // make new ones, from within, or destroy the owner and this with it.
  void tell()
  {
    for (std::size_t n = 0; n < lindle_fail_batch && !failing_.empty(); ++n) {
      auto [error, callback] = std::move(failing_.front());
      failing_.pop_front();
      const live_t here = live();
      callback(error, {}, {});
      if (!here) return;
    }
    if (failing_.empty() || posted_) return;
    posted_ = true;
    boost::asio::post(io_, wrap([this] {
      posted_ = false;
      tell();
    }));
  }

private:
  boost::asio::io_context& io_;
  std::deque<std::pair<std::exception_ptr, Callback>> failing_;
  bool posted_ = false;
};

}  // namespace vx::lindle
