#include "faulty_socket.hpp"

#include <limits>

namespace vx::test {

std::size_t fault_plan_t::next_limit(bool is_read) {
  auto& sizes = is_read ? read_sizes : write_sizes;
  auto& count = is_read ? reads : writes;
  const std::size_t index = count++;
  if (sizes.empty()) return std::numeric_limits<std::size_t>::max();
  const std::size_t size = index < sizes.size() ? sizes[index] : sizes.back();
  // A zero limit would look like a clean end of data to Asio's composed reads.
  return size == 0 ? 1 : size;
}

bool fault_plan_t::fail_now() {
  const bool fail = fail_at && *fail_at == operations;
  ++operations;
  failed = failed || fail;
  return fail;
}

}  // namespace vx::test
