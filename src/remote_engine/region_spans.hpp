#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace vx::remote_engine {

// How many regions one region list is handed on with. An engine misses a
// few regions at a time; a fault of millions of one-byte regions (a 64 MiB
// message holds seven million) would cost seconds of the loop and a gigabyte
// to build, plan and answer, so past this count the regions are merged into
// spans that cover every listed byte.
inline constexpr std::size_t max_fault_regions = 65536;

// A span [first, end): end is one past its last byte.
using span_t = std::pair<std::uint64_t, std::uint64_t>;

// Merges a list of regions, met once in any order, into at most `max`
// ascending, disjoint spans that hold every byte of them below `limit`
// (regions reaching past it are cut there; those starting at or past it and
// empty ones are left out). Each region goes to one of `max` slices of equal
// width by its offset, and a slice's span reaches from the first to the last
// listed byte of its regions; a span may thus hold bytes that were not
// listed, never the other way round. The slices start one byte wide at the
// first region and double, with their start aligned to their width, whenever
// a region falls outside them: the list is never held. A doubling moves only
// the slices that hold a span, so that regions chosen to make it double as
// often as it can (64 times) cost no pass over all the slices each.
class span_merger_t {
public:
  explicit span_merger_t(std::size_t max, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

  void add(std::uint64_t offset, std::uint64_t size) {
    if (size == 0 || offset >= limit_) return;
    const std::uint64_t end = size > limit_ - offset ? limit_ : offset + size;
    if (!started_) start(offset);
    while (!inside(offset)) widen();
    take(slices_, held_, shift_ >= 64 ? 0 : static_cast<std::size_t>((offset - base_) >> shift_), {offset, end});
  }
  std::vector<span_t> spans() const;
  // Forgets every region; the slices are kept for the next list.
  void reset();
  // Slices a doubling has moved since construction: the merger's work
  // beyond one step per region.
  std::uint64_t moved() const { return moved_; }

private:
  bool inside(std::uint64_t offset) const {
    return shift_ >= 64 || (offset >= base_ && ((offset - base_) >> shift_) < slices_.size());
  }
  void start(std::uint64_t offset);
  // Doubles the slices' width, joining each pair.
  void widen();
  // Joins `span` into slice i of `slices`, noting it in `held` when it was
  // empty.
  static void take(std::vector<span_t>& slices, std::vector<std::size_t>& held, std::size_t i, span_t span) {
    auto& s = slices[i];
    if (s.second == 0) held.push_back(i);
    if (span.first < s.first) s.first = span.first;
    if (span.second > s.second) s.second = span.second;
  }

  std::uint64_t limit_;
  std::size_t max_;
  bool started_ = false;
  // Slice i holds the offsets from base_ + i * 2^shift_ on; with shift_ 64
  // there is one slice over the whole number range.
  std::uint64_t base_ = 0;
  unsigned shift_ = 0;
  // `max` slices, an empty one {2^64 - 1, 0}, and the positions of those
  // that are not, in no order; a doubling moves them into spare_.
  std::vector<span_t> slices_;
  std::vector<std::size_t> held_;
  std::vector<span_t> spare_;
  std::vector<std::size_t> spare_held_;
  std::uint64_t moved_ = 0;
};

}  // namespace vx::remote_engine
