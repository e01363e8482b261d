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

// Merges a list of regions, met twice, into at most `max` ascending,
// disjoint spans that hold every byte of them below `limit` (regions reaching
// past it are cut there; those starting at or past it and empty ones are
// left out). The first pass measures the stretch the list covers; the
// second puts each region in one of `max` equal slices of that stretch by its
// offset, and a slice's span reaches from the first to the last listed byte
// of its regions. A span may thus hold bytes that were not listed, never the
// other way round. The list is never held: its cost is two passes and the
// slices.
class span_slicer_t {
public:
  explicit span_slicer_t(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) : limit_(limit) {}

  // First pass.
  void measure(std::uint64_t offset, std::uint64_t size);
  // Between the passes; `max` of at least 1.
  void slice(std::size_t max);
  // Second pass, over the same regions.
  void place(std::uint64_t offset, std::uint64_t size);
  std::vector<span_t> spans() const;

private:
  // The region's end below the limit; 0 when it lists no byte below it.
  std::uint64_t end_of(std::uint64_t offset, std::uint64_t size) const;

  std::uint64_t limit_;
  // The stretch: the lowest offset and the highest end.
  std::uint64_t low_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t high_ = 0;
  std::uint64_t width_ = 1;
  std::vector<span_t> slices_;
};

}  // namespace vx::remote_engine
