#include "dns/message_id.hpp"

#include <cerrno>
#include <cstddef>
#include <utility>

#include <sys/random.h>

#include <boost/system/system_error.hpp>

namespace zt::dns {

namespace {

// Ids are drawn in batches: one system call per 256 queries.
class id_pool_t {
public:
  std::uint16_t next() {
    if (used_ == count) refill();
    return ids_[used_++];
  }

private:
  static constexpr std::size_t count = 256;

  void refill() {
    auto* bytes = reinterpret_cast<unsigned char*>(ids_);
    std::size_t filled = 0;
    while (filled < sizeof ids_) {
      const ssize_t n = ::getrandom(bytes + filled, sizeof ids_ - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw boost::system::system_error(errno, boost::system::system_category(), "getrandom");
      }
      filled += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

  std::uint16_t ids_[count] = {};
  std::size_t used_ = count;
};

// Set by tests only; per thread, as the pool is.
thread_local message_id_source_t source;

}  // namespace

std::uint16_t next_message_id() {
  if (source) return source();
  // Used on the daemon's one I/O thread; thread_local keeps other users safe.
  thread_local id_pool_t pool;
  return pool.next();
}

void set_message_id_source(message_id_source_t replacement) { source = std::move(replacement); }

}  // namespace zt::dns
