#include "share/rule.hpp"

#include <cstddef>

#include <gtest/gtest.h>

#include "io/local_client_share.hpp"

namespace vx::share {
namespace {

// The shape of the local clients' pools (a socket's slots, their
// descriptors): a fixed guaranteed part, any place above the reserve past
// it, and the whole even part kept in a full pool, where a uid below it
// takes the place of an idle connection of the uid holding most. The
// verdicts: admit, take_place (an idle connection gives way), over_share
// (only the reserve is free), node_full.
TEST(flat_past_guaranteed, verdicts_for_what_the_uid_and_the_pool_hold) {
  struct case_t {
    const char* name;
    std::size_t places;
    holdings_t held;  // of the uid, in all, most of another, other uids
    verdict_t expected;
  };
  const case_t cases[] = {
      {"empty", 256, {0, 0, 0, 0}, verdict_t::admit},
      {"room left, a uid past any share", 256, {223, 223, 0, 0}, verdict_t::admit},
      {"room left, many uids", 256, {3, 200, 100, 9}, verdict_t::admit},
      // The last eighth of the places is kept for uids below their
      // guaranteed part (4).
      {"a lone uid at the reserve", 256, {224, 224, 0, 0}, verdict_t::over_share},
      {"a lone uid, one place left", 256, {255, 255, 0, 0}, verdict_t::over_share},
      {"a uid at its guaranteed part, the reserve left", 256, {4, 228, 224, 1}, verdict_t::take_place},
      {"at its guaranteed part, the others at their shares", 256, {4, 228, 25, 9}, verdict_t::over_share},
      {"a uid at its guaranteed part, one more than the reserve free", 256, {4, 223, 219, 1}, verdict_t::admit},
      {"a new uid takes the reserve", 256, {0, 224, 224, 1}, verdict_t::admit},
      {"a uid below its guaranteed part takes its last place", 256, {3, 255, 224, 8}, verdict_t::admit},
      {"a uid at its guaranteed part, one place left", 256, {4, 255, 224, 8}, verdict_t::take_place},
      {"many at their guaranteed parts, one place left", 256, {4, 255, 4, 63}, verdict_t::over_share},
      {"the descriptors' part of 128, a lone uid", 128, {112, 112, 0, 0}, verdict_t::over_share},
      {"the descriptors' part of 128, a lone uid below it", 128, {111, 111, 0, 0}, verdict_t::admit},
      {"too few places for a reserve", 7, {6, 6, 0, 0}, verdict_t::admit},
      {"full, one uid alone", 256, {256, 256, 0, 0}, verdict_t::node_full},
      {"full, a new uid, another holds all", 256, {0, 256, 256, 1}, verdict_t::take_place},
      {"full, a uid one below half, another one past", 256, {127, 256, 129, 1}, verdict_t::take_place},
      {"full, two uids at half", 256, {128, 256, 128, 1}, verdict_t::node_full},
      {"full, the uid that gave way, at its share", 256, {128, 256, 128, 1}, verdict_t::node_full},
      {"full, a third uid, one far past", 256, {0, 256, 200, 2}, verdict_t::take_place},
      {"full, a third uid, the most at the share", 256, {0, 256, 85, 2}, verdict_t::node_full},
      {"full, more uids than places", 4, {0, 4, 1, 4}, verdict_t::node_full},
      {"no places at all", 0, {0, 0, 0, 0}, verdict_t::node_full},
      {"descriptors part of 128, root against one uid", 128, {0, 128, 128, 1}, verdict_t::take_place},
      {"over a lowered limit, a uid below its share", 128, {0, 300, 300, 1}, verdict_t::take_place},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule_t(io::local_client_share(c.places)).check(c.held), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vx::share
