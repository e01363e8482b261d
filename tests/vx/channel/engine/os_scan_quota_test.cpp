/*
 * Checks the bookkeeping that bounds how many descriptors and temporary bytes scans may use. The
 * quota only counts what callers report through hold(), release() and account(); the may_ methods
 * compare those counts with a limit and change nothing the tests can see.
 */
#include "vx/channel/engine/os_scan_quota.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vx::channel::engine::os {
namespace {

// With a limit of 1024 the share is 256, so 255 held leave room for one more and 256 do not. The
// reserve is also 256, so descriptor 767 may be held and 768 may not, although opening was
// allowed.
TEST(scan_quota, descriptors_stay_within_a_share_of_the_limit_and_below_the_reserve) {
  struct case_t {
    std::size_t held;
    int descriptor;
    std::size_t limit;
    bool may_open;
    bool may_hold;
  };
  // A quarter of the limit for all scans; the top min(1024, limit / 4)
  // numbers are the peer reserve's.
  const std::vector<case_t> cases = {
      {0, 10, 1024, true, true},      {255, 10, 1024, true, true},     {256, 10, 1024, false, false},
      {0, 767, 1024, true, true},     {0, 768, 1024, true, false},     {0, 1023, 1024, true, false},
      {0, 3071, 4096, true, true},    {0, 3072, 4096, true, false},    {1023, 5000, 65536, true, true},
      {16383, 64511, 65536, true, true}, {16383, 64512, 65536, true, false}, {16384, 10, 65536, false, false},
      {0, -1, 1024, true, false},     {0, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    scan_quota_t quota;
    for (std::size_t i = 0; i < c.held; ++i) quota.hold();
    EXPECT_EQ(quota.may_open(c.limit), c.may_open) << c.held << " held, limit " << c.limit;
    EXPECT_EQ(quota.may_hold(c.descriptor, c.limit), c.may_hold)
        << c.held << " held, descriptor " << c.descriptor << ", limit " << c.limit;
  }
}

TEST(scan_quota, released_descriptors_make_room_and_never_go_below_none) {
  scan_quota_t quota;
  for (int i = 0; i < 256; ++i) quota.hold();
  EXPECT_FALSE(quota.may_open(1024));
  quota.release();
  EXPECT_TRUE(quota.may_open(1024));
  // Releasing more than is held stops at zero; an unsigned count would otherwise wrap to a huge
  // number.
  quota.release(1000);
  EXPECT_EQ(quota.descriptors(), 0u);
}

TEST(scan_quota, temporary_bytes_are_counted_as_files_take_and_give_them) {
  scan_quota_limits_t limits;
  limits.temp_bytes = 100;
  scan_quota_t quota(limits);
  struct step_t {
    std::uint64_t before;
    std::uint64_t after;
    std::uint64_t taken;
    // Whether 40 more bytes fit then.
    bool more;
  };
  // Each step replaces a file's earlier size by its new one: 40 held and 0 to 120 make 160, then
  // 120 to 0 brings back 40.
  const std::vector<step_t> steps = {
      {0, 40, 40, true}, {0, 40, 80, false}, {40, 0, 40, true},
      // Past the bound (blocks a write took beyond what was asked): no room, not all of it.
      {0, 120, 160, false}, {120, 0, 40, true}, {40, 0, 0, true},
      // Giving back more than was counted leaves none.
      {500, 0, 0, true},
  };
  for (const auto& step : steps) {
    quota.account(step.before, step.after);
    EXPECT_EQ(quota.temp_bytes(), step.taken);
    EXPECT_EQ(quota.may_allocate(40), step.more) << step.taken;
  }
  // Nothing is counted by now, so exactly the bound of 100 fits.
  EXPECT_TRUE(quota.may_allocate(100));
  EXPECT_FALSE(quota.may_allocate(101));
  EXPECT_FALSE(quota.may_allocate(~std::uint64_t{0}));
}

TEST(scan_quota, the_limit_is_read_at_the_time_unless_given) {
  scan_quota_limits_t limits;
  limits.descriptor_limit = 77;
  EXPECT_EQ(scan_quota_t(limits).descriptor_limit(), 77u);
  // Without a given limit, the process's own one is used.
  EXPECT_GT(scan_quota_t().descriptor_limit(), 0u);
}

}  // namespace
}  // namespace vx::channel::engine::os
