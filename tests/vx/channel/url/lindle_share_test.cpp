#include "vx/channel/url/lindle_share.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vx::channel::url;
using verdict_t = vx::share::verdict_t;

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(LindleShare, WhoWaitsForLindle)
{
  const vx::share::rule_t share(lindle_check_share);
  struct case_t {
    std::uint64_t link_holds;
    std::uint64_t node_holds;
    std::uint64_t bytes;
    verdict_t expected;
  };
  const std::vector<case_t> cases = {
      // A link with nothing waiting gets the largest check whenever the node has room for it.
      {0, 0, max_lindle_check_bytes, verdict_t::admit},
      {0, max_lindle_node_bytes - max_lindle_check_bytes, max_lindle_check_bytes, verdict_t::admit},
      {0, max_lindle_node_bytes - max_lindle_check_bytes + 1, max_lindle_check_bytes, verdict_t::node_full},
      // Within its guaranteed part, even from the reserve.
      {lindle_source_guaranteed - 1000, max_lindle_node_bytes - 4 * MiB, 1000, verdict_t::admit},
      // Past it only from the room above the reserve, the less the more it holds.
      {lindle_source_guaranteed, max_lindle_node_bytes - lindle_source_reserve, 1, verdict_t::over_share},
      {lindle_source_guaranteed + 4 * MiB, 12 * MiB, 1, verdict_t::admit},
      {lindle_source_guaranteed + 6 * MiB, 18 * MiB, 1, verdict_t::over_share},
      // Never past a link's own bound.
      {max_lindle_source_bytes, max_lindle_source_bytes, 1, verdict_t::party_full},
      {max_lindle_source_bytes - 1000, max_lindle_source_bytes, 1001, verdict_t::party_full},
      {max_lindle_source_bytes - 1000, max_lindle_source_bytes, 1000, verdict_t::over_share},
      // A check of several bytes weighed as its last byte: within the
      // guaranteed part up to its end, and past it by where its end falls.
      {lindle_source_guaranteed - 1000, max_lindle_node_bytes - 1000, 1000, verdict_t::admit},
      {lindle_source_guaranteed - 1000, max_lindle_node_bytes - 1000, 1001, verdict_t::node_full},
      {lindle_source_guaranteed - 1000, 24 * MiB - 500, 1000, verdict_t::admit},
      {lindle_source_guaranteed - 1000, 24 * MiB - 500, 1001, verdict_t::over_share},
      {lindle_source_guaranteed - 1000, 12 * MiB, 1001, verdict_t::admit},
      // Nothing asked for is always let in.
      {max_lindle_source_bytes, max_lindle_node_bytes, 0, verdict_t::admit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share.check({.party = c.link_holds, .node = c.node_holds}, c.bytes), c.expected)
        << c.link_holds << " of " << c.node_holds << " + " << c.bytes;
  }
}

// Beside other sources a source's guaranteed part shrinks to an even part
// of the reserve with room for one more: past it a source takes only from
// above the reserve, and one with little under way finds the reserve open.
TEST(LindleShare, GuaranteedPartBesideOtherSources)
{
  const vx::share::rule_t share(lindle_check_share);
  constexpr std::uint64_t largest = vx::io::queued_message_cost(max_lindle_check_bytes);
  struct case_t {
    const char* what;
    std::uint64_t others;
    std::uint64_t source_holds;
    std::uint64_t node_holds;
    std::uint64_t bytes;
    verdict_t expected;
  };
  const std::vector<case_t> cases = {
      {"two others: the whole part, from the reserve", 2, 2 * MiB - 1000, 31 * MiB, 1000, verdict_t::admit},
      {"three others: a fifth of the reserve", 3, 2 * MiB - 1000, 31 * MiB, 1000, verdict_t::over_share},
      {"three others: within a fifth of the reserve", 3, 8 * MiB / 5 - 1000, 31 * MiB, 1000, verdict_t::admit},
      {"seventeen others: within its part", 17, 400000, 30 * MiB, 4096, verdict_t::admit},
      {"seventeen others: past its part, in the reserve", 17, 440000, 30 * MiB, 4096, verdict_t::over_share},
      {"seventeen others: past its part, above the reserve", 17, 440000, 20 * MiB, 4096, verdict_t::admit},
      {"seventeen others: nothing under way, deep in the reserve", 17, 0, 32 * MiB - 4096, 4096, verdict_t::admit},
      {"a thousand others: an ordinary check in the reserve", 1000, 0, 31 * MiB, 4096, verdict_t::admit},
      {"four others: the largest check in the reserve", 4, 0, 28 * MiB, largest, verdict_t::admit},
      {"five others: the largest check only above the reserve", 5, 0, 28 * MiB, largest, verdict_t::over_share},
      {"five others: the largest check above the reserve", 5, 0, 12 * MiB, largest, verdict_t::admit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share.check({.party = c.source_holds, .node = c.node_holds, .other_parties = c.others}, c.bytes),
              c.expected)
        << c.what;
  }
}

// Alone, a link fills about half of what lies above the reserve: the rest
// stays for the next links, the reserve for those below their guaranteed part.
TEST(LindleShare, WhatOneLinkHoldsAlone)
{
  const vx::share::rule_t share(lindle_check_share);
  std::uint64_t holds = 0;
  while (share.check({.party = holds, .node = holds}, 64 * 1024) == verdict_t::admit) holds += 64 * 1024;
  EXPECT_GT(holds, 12 * MiB);
  EXPECT_LT(holds, 14 * MiB);
  EXPECT_LT(holds + max_lindle_check_bytes, max_lindle_node_bytes - lindle_source_reserve);
}

}  // namespace
