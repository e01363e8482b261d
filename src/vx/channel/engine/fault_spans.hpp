#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "remote_engine.pb.h"

namespace vx::channel::engine {

// How many regions one region fault is planned and forwarded with. An engine
// misses a few regions at a time; a fault of millions of one-byte regions
// (a 64 MiB message holds seven million) would cost seconds of the loop and
// a gigabyte in planning and in the answer, so past this count the regions
// are merged into spans that cover every missed byte.
inline constexpr std::size_t max_fault_regions = 65536;

// A span [first, end): end is one past its last byte.
using span_t = std::pair<std::uint64_t, std::uint64_t>;

// At most `max` ascending, disjoint spans that hold every byte of `regions`
// below `limit` (regions reaching past it are cut there, those starting at or
// past it and empty ones are left out). Meant for lists longer than `max`:
// one pass over them, without sorting, puts each region in one of `max`
// equal slices of the missed stretch by its offset, and a slice's span reaches
// from the first to the last missed byte of its regions. A span may thus hold
// bytes that were not missed, never the other way round.
std::vector<span_t> fault_spans(const google::protobuf::RepeatedPtrField<zt::Region>& regions, std::uint64_t limit,
                                std::size_t max);

// Joins neighbouring runs of an ascending list of disjoint closed intervals
// [first, last] across the smallest gaps until at most `max` remain; a
// shorter list stays as it is.
void join_nearest(std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs, std::size_t max);

}  // namespace vx::channel::engine
