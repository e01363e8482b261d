#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "remote_engine.pb.h"
#include "remote_engine/region_spans.hpp"

namespace vx::channel::engine {

using remote_engine::max_fault_regions;
using remote_engine::span_t;

// At most `max` ascending, disjoint spans that hold every byte of `regions`
// below `limit`, by remote_engine::span_merger_t: one pass, without
// sorting. Meant for lists longer than `max`; safe for every `max` and
// limit, a `max` of 0 giving none.
std::vector<span_t> fault_spans(const google::protobuf::RepeatedPtrField<zt::Region>& regions, std::uint64_t limit,
                                std::size_t max);

// Joins neighbouring runs of an ascending list of disjoint closed intervals
// [first, last] across the smallest gaps until at most `max` remain; a
// shorter list stays as it is.
void join_nearest(std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs, std::size_t max);

}  // namespace vx::channel::engine
