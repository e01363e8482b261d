#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vx::channel::engine {

// A set of unsigned 64-bit numbers kept as disjoint closed intervals
// [first, last], ordered by first. No two intervals overlap or touch: the
// next interval's first is at least this one's last plus 2. Arithmetic at the
// ends of the number range saturates, so 0 and 2^64 - 1 are ordinary members.
//
// The intervals lie in one sorted array rather than in a tree: the planner
// walks all of them on every fault, and a walk over contiguous memory costs
// the same per interval at 10^5 intervals as at 10^3, where a tree's nodes
// cost a cache miss each. Changes move the tail of the array; a fault makes
// only a few.
class interval_set_t {
public:
  using interval_t = std::pair<std::uint64_t, std::uint64_t>;
  using storage_t = std::vector<interval_t>;
  using const_iterator = storage_t::const_iterator;
  using const_reverse_iterator = storage_t::const_reverse_iterator;

  // Makes v a member, joining the neighbours that end at v - 1 or start at
  // v + 1. Returns the interval that holds v and whether the set changed.
  std::pair<const_iterator, bool> insert_value(std::uint64_t v);
  // Makes [first, last] members; a last below first adds first alone.
  // Returns the interval that holds first.
  const_iterator insert(std::uint64_t first, std::uint64_t last);
  // Makes every run of an ascending list members, in one pass over the set
  // rather than one insert per run.
  void insert_runs(const std::vector<interval_t>& runs);
  // Takes v out, splitting its interval when v lies inside. Returns whether v
  // was a member.
  bool remove(std::uint64_t v);

  // The interval that contains v, or end().
  const_iterator find(std::uint64_t v) const;
  // The interval that contains v, else the first that starts after v.
  const_iterator first_reaching(std::uint64_t v) const;
  // The first interval that starts after v, or end().
  const_iterator upper_bound(std::uint64_t v) const;

  const_iterator begin() const { return intervals_.begin(); }
  const_iterator end() const { return intervals_.end(); }
  const_reverse_iterator rbegin() const { return intervals_.rbegin(); }
  const_reverse_iterator rend() const { return intervals_.rend(); }
  bool empty() const { return intervals_.empty(); }
  std::size_t size() const { return intervals_.size(); }

private:
  // Position of the first interval that starts after v.
  std::size_t after(std::uint64_t v) const;

  storage_t intervals_;
};

}  // namespace vx::channel::engine
