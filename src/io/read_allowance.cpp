#include "io/read_allowance.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace vx::io {

void read_allowance_t::leave(share_position_t share) {
  give_back(share);
  shares_.erase(share);
}

bool read_allowance_t::take(share_position_t share, std::size_t bytes) {
  if (bytes > limit_ - taken_ || share->held + bytes > share->claim) return false;
  share->held += bytes;
  const bool safe = all_can_finish(limit_ - taken_ - bytes);
  if (!safe) {
    share->held -= bytes;
    return false;
  }
  taken_ += bytes;
  return true;
}

void read_allowance_t::give_back(share_position_t share) {
  const bool ended = share->held != 0 || share->claim != 0;
  taken_ -= share->held;
  *share = share_t{};
  if (!ended) return;
  // Each take is decided against the ones granted before it; the woken only
  // post their retries, so nothing changes underneath.
  std::list<wait_t> woken;
  for (auto wait = waiters_.begin(); wait != waiters_.end();) {
    const auto next = std::next(wait);
    if (wait->bytes <= limit_ - taken_ && take(wait->share, wait->bytes)) woken.splice(woken.end(), waiters_, wait);
    wait = next;
  }
  for (auto& wait : woken) wait.waiter();
}

// One kind of resource: finishing the share that wants least first is as
// good as any order, so one pass in that order decides.
bool read_allowance_t::all_can_finish(std::size_t free) const {
  std::vector<std::pair<std::size_t, std::size_t>> under_way;  // still wanted, held
  for (const auto& share : shares_) {
    if (share.claim != 0) under_way.emplace_back(share.claim - share.held, share.held);
  }
  std::sort(under_way.begin(), under_way.end());
  for (const auto& [wanted, held] : under_way) {
    if (wanted > free) return false;
    free += held;
  }
  return true;
}

}  // namespace vx::io
