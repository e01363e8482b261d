#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vx::util {

// Base of every object whose completion handlers may run after it is gone.
// Handlers handed out through wrap() share the owner's flag and do nothing once
// the owner is destroyed or has dropped them, so no handler needs to keep its
// owner alive and no owner needs to cancel its operations one by one.
class callback_wrapper_t {
public:
  template <class F>
  class wrapped_t {
  public:
    wrapped_t(std::shared_ptr<bool> dropped, F f) : dropped_(std::move(dropped)), f_(std::move(f)) {}

    template <class... Args>
    void operator()(Args&&... args) {
      if (!*dropped_) static_cast<void>(std::invoke(f_, std::forward<Args>(args)...));
    }

  private:
    std::shared_ptr<bool> dropped_;
    F f_;
  };

  callback_wrapper_t() : dropped_(std::make_shared<bool>(false)) {}

  // The new object carries on the old one's handlers; an object is moved only
  // before it has wrapped anything, so the source starts a generation of its own.
  callback_wrapper_t(callback_wrapper_t&& other)
      : dropped_(std::exchange(other.dropped_, std::make_shared<bool>(false))) {}

  callback_wrapper_t(const callback_wrapper_t&) = delete;
  callback_wrapper_t& operator=(const callback_wrapper_t&) = delete;
  callback_wrapper_t& operator=(callback_wrapper_t&&) = delete;

  // Runs after the derived class's members (its sockets) are gone, so the
  // completions their closing produces always find the flag set.
  ~callback_wrapper_t() { *dropped_ = true; }

  template <class F>
  wrapped_t<std::decay_t<F>> wrap(F&& f) {
    if (*dropped_) dropped_ = std::make_shared<bool>(false);
    return wrapped_t<std::decay_t<F>>(dropped_, std::forward<F>(f));
  }

  // Held across a call that may destroy the object or drop its handlers:
  // true afterwards only when neither happened.
  class live_t {
  public:
    explicit live_t(std::shared_ptr<bool> dropped) : dropped_(std::move(dropped)) {}
    explicit operator bool() const noexcept { return !*dropped_; }

  private:
    std::shared_ptr<bool> dropped_;
  };

protected:
  // Every handler wrapped so far does nothing from now on; the next wrap()
  // starts a new generation.
  void drop_handlers() { *dropped_ = true; }

  live_t live() {
    if (*dropped_) dropped_ = std::make_shared<bool>(false);
    return live_t(dropped_);
  }

private:
  std::shared_ptr<bool> dropped_;
};

}  // namespace vx::util
