#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "remote_engine.pb.h"
#include "vx/channel/engine/fault_spans.hpp"
#include "vx/channel/engine/requesting/interval_set.hpp"

namespace vx::channel::engine {

// offset + size, held at 2^64 - 1 instead of wrapping: regions come from the
// peer, and a wrapped end would turn a huge region into a small one.
std::uint64_t region_end(std::uint64_t offset, std::uint64_t size);

// How many present runs on each side of a missed region the planner weighs:
// a run has (16 KiB / distance)^2 of its length's pull, so those further out
// hardly move the ends, and a bounded walk keeps a fault's cost at
// O(n log n) in its regions and the runs present, whatever a peer asks.
inline constexpr std::size_t reach_runs = 64;

// Decides which bytes of a local file to send for each region fault of a
// remote scan, and remembers which bytes the uplink's sparse copy holds (or
// has been sent). Each missed region is widened towards present data, the
// more the closer and larger that data is, plus a margin that doubles with
// every fault past a threshold that grows with the file's size.
class readahead_t {
public:
  using regions_t = google::protobuf::RepeatedPtrField<zt::Region>;

  // The first and last 8192 bytes of a file of `size` bytes count as present.
  explicit readahead_t(std::uint64_t size);

  // Bytes the copy now holds without being sent them; may raise the known size.
  void add(const zt::Region& region);
  // The margin of the current fault count, in bytes.
  double extra() const;
  // The regions to send for one fault, ascending and disjoint from what is
  // present; they count as present from now on. Past max_fault_regions
  // missed regions, they are first merged into spans (fault_spans), and at
  // most that many regions are planned.
  regions_t plan(const regions_t& missed);

  // plan() in steps, so that a large fault lets the loop run between them:
  // start_fault() takes the missed regions (one pass over them), each
  // plan_step() widens at most `count` of them and says whether all are,
  // finish_fault() gives the plan. Nothing else may touch the planner
  // between start_fault() and finish_fault().
  void start_fault(const regions_t& missed);
  bool plan_step(std::size_t count);
  regions_t finish_fault();
  // What is present, one region per run, ascending.
  regions_t present_regions() const;

  std::uint64_t known_size() const { return known_size_; }
  std::int32_t faults() const { return faults_; }
  std::int32_t threshold() const { return threshold_; }
  const interval_set_t& present() const { return present_; }

private:
  std::uint64_t known_size_;
  std::int32_t faults_ = 0;
  std::int32_t threshold_;
  interval_set_t present_;
  // Working lists of a fault, kept so that the faults of a scan reuse their
  // storage (at most max_fault_regions long); they hold nothing between
  // faults.
  struct scratch_t {
    std::vector<interval_set_t::interval_t> asked;
    std::vector<interval_set_t::interval_t> wanted;
    std::vector<interval_set_t::interval_t> runs;
    // The fault's margin and the next region of `asked` to widen.
    double x = 0.0;
    std::size_t next = 0;
    // The first present run that ends at or after the next region.
    std::size_t reaching = 0;
  } scratch_;
};

}  // namespace vx::channel::engine
