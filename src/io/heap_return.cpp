#include "io/heap_return.hpp"

#include <malloc.h>

#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace vx::io {

namespace {

// One return due at a time for the process; atomic for the test programs
// that run a loop on a thread of their own.
std::atomic<bool> heap_return_due{false};

}  // namespace

void return_freed_heap_soon(const boost::asio::any_io_executor& executor)
{
  if (heap_return_due.exchange(true)) return;
  // Clears the mark however the wait ends, also when its loop goes without running it.
  std::shared_ptr<void> mark(nullptr, [](void*) { heap_return_due = false; });
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, heap_return_delay);
  timer->async_wait([timer, mark = std::move(mark)](const boost::system::error_code& ec) {
    if (!ec) ::malloc_trim(0);
  });
}

}  // namespace vx::io
