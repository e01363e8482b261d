#pragma once

#include <memory>
#include <utility>

namespace zt::ssh::util {

// Base of the library's asynchronous objects. Completions that may arrive after
// the object is gone are wrapped: the wrapper keeps the liveness cell and does
// nothing once the destructor has cleared it.
template <class T>
class shared_this_t {
public:
  using cell_t = std::shared_ptr<const void*>;

  shared_this_t(const shared_this_t&) = delete;
  shared_this_t& operator=(const shared_this_t&) = delete;

  template <class F>
  auto wrap(F f) const {
    return [cell = cell_, f = std::move(f)](auto&&... args) mutable {
      if (*cell != nullptr) {
        f(std::forward<decltype(args)>(args)...);
      }
    };
  }

  // A copy of the cell for completions that check liveness themselves.
  const cell_t& liveness_cell() const { return cell_; }

protected:
  shared_this_t() : cell_(std::make_shared<const void*>(this)) {}
  ~shared_this_t() { *cell_ = nullptr; }

private:
  cell_t cell_;
};

}  // namespace zt::ssh::util
