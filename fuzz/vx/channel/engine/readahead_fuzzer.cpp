// Region faults and region updates as a peer may send them, any offsets and
// sizes up to 2^64 - 1, against the read-ahead planner. After every step the
// present set is sorted with no two runs touching, each plan returns
// non-empty regions in ascending order with gaps between them, none of which
// was present before, every missed byte below the known size is present
// afterwards, and the present set grew by exactly the planned regions.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "support/fuzz_input.hpp"
#include "vx/channel/engine/requesting/readahead.hpp"

namespace {

using vx::channel::engine::interval_set_t;
using vx::channel::engine::readahead_t;
using vx::channel::engine::region_end;

constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

class input_t : public vx::test::fuzz_input_t {
public:
  using fuzz_input_t::fuzz_input_t;
  // Small numbers mostly, near the ends of the range sometimes.
  std::uint64_t number() {
    const std::uint8_t kind = byte();
    std::uint64_t v = 0;
    for (int i = 0; i < 1 + kind % 8; ++i) v = v << 8 | byte();
    return kind & 0x80 ? top - v : v;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

void check_set(const interval_set_t& set) {
  bool first = true;
  std::uint64_t previous_last = 0;
  for (const auto& [a, b] : set) {
    check(a <= b);
    if (!first) check(previous_last < top && a > previous_last + 1);
    previous_last = b;
    first = false;
  }
}

bool contains(const interval_set_t& set, std::uint64_t first, std::uint64_t last) {
  const auto it = set.find(first);
  return it != set.end() && it->second >= last;
}

bool overlaps(const interval_set_t& set, std::uint64_t first, std::uint64_t last) {
  const auto it = set.first_reaching(first);
  return it != set.end() && it->first <= last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input_t in(data, size);
  readahead_t planner(in.number());
  check_set(planner.present());
  for (int step = 0; step < 64 && !in.done(); ++step) {
    if (in.byte() % 4 == 0) {
      zt::Region region;
      region.set_offset(in.number());
      region.set_size(in.number());
      const auto known = planner.known_size();
      planner.add(region);
      check(planner.known_size() >= known);
      if (region.size() > 0) check(contains(planner.present(), region.offset(), region_end(region.offset(), region.size() - 1)));
    } else {
      readahead_t::regions_t missed;
      for (int i = 0, n = in.byte() % 4; i < n; ++i) {
        auto* region = missed.Add();
        region->set_offset(in.number());
        region->set_size(in.number());
      }
      const interval_set_t before = planner.present();
      const auto faults = planner.faults();
      const auto planned = planner.plan(missed);
      check(planner.known_size() == 0 ? planner.faults() == faults : planner.faults() >= faults);
      std::uint64_t previous_end = 0;
      bool first = true;
      for (const auto& region : planned) {
        check(region.size() > 0);
        const std::uint64_t last = region_end(region.offset(), region.size() - 1);
        if (!first) check(region.offset() > previous_end);
        previous_end = last == top ? top : last + 1;
        first = false;
        check(!overlaps(before, region.offset(), last));
        check(contains(planner.present(), region.offset(), last));
      }
      for (const auto& region : missed) {
        const std::uint64_t end = std::min(region_end(region.offset(), region.size()), planner.known_size());
        if (region.size() > 0 && region.offset() < end) check(contains(planner.present(), region.offset(), end - 1));
      }
      // Nothing else became present.
      for (const auto& [a, b] : planner.present()) {
        std::uint64_t pos = a;
        while (true) {
          const auto held = before.find(pos);
          std::uint64_t reach;
          if (held != before.end()) {
            reach = held->second;
          } else {
            bool found = false;
            reach = pos;
            for (const auto& region : planned) {
              const std::uint64_t last = region_end(region.offset(), region.size() - 1);
              if (region.offset() <= pos && pos <= last) {
                reach = last;
                found = true;
                break;
              }
            }
            check(found);
          }
          if (reach >= b) break;
          pos = reach + 1;
        }
      }
    }
    check_set(planner.present());
  }
  return 0;
}
