#include "vx/channel/engine/local_files/os_scan_quota.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/engine/local_files/callback_runner.hpp"
#include "vx/channel/engine/local_files/os_callbacks.hpp"

namespace vx::channel::engine::os {
namespace {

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
  EXPECT_TRUE(quota.may_allocate(100));
  EXPECT_FALSE(quota.may_allocate(101));
  EXPECT_FALSE(quota.may_allocate(~std::uint64_t{0}));
}

// Unless a test gives one, the limit is read at each decision
// (io::descriptor_limit), as the limit may change while the daemon runs.
static_assert(scan_quota_limits_t{}.descriptor_limit == 0);

// Temporary files grow within the node's bytes and leave their file
// system's free margin, read at each growth from the folder they are in;
// each bound says once that it was met.
TEST(scan_quota, temporary_files_leave_the_free_margin_of_their_file_system) {
  vx::test::log_lines_t log;
  scan_quota_limits_t limits;
  limits.temp_bytes = 1000;
  std::optional<disk_space_t> space;
  std::vector<std::string> read_from;
  scan_quota_t quota(limits, [&](const std::string& path) {
    read_from.push_back(path);
    return space;
  });
  struct case_t {
    std::uint64_t taken;
    // The file system: 10000 bytes keep 500.
    std::optional<std::uint64_t> available;
    std::uint64_t more;
    bool grows;
  };
  const std::vector<case_t> cases = {
      {0, 10000, 1000, true},
      {0, 1500, 1000, true},
      {0, 1499, 1000, false},
      {900, 600, 100, true},
      {900, 599, 100, false},
      {900, 10000, 101, false},
      // Growing by nothing needs no room, not even a reading.
      {0, 400, 0, true},
      {0, std::nullopt, 0, true},
      {0, std::nullopt, 1, false},
  };
  for (const auto& c : cases) {
    quota.account(quota.temp_bytes(), c.taken);
    space = c.available ? std::optional<disk_space_t>(disk_space_t{10000, *c.available}) : std::nullopt;
    EXPECT_EQ(quota.may_grow(c.more, "/var/tmp/vexad"), c.grows)
        << c.taken << " taken, " << c.available.value_or(0) << " available, " << c.more << " more";
  }
  EXPECT_EQ(read_from, std::vector<std::string>(6, "/var/tmp/vexad")) << "read for all but the byte bound's refusal and "
                                                                           "the growths by nothing";
  EXPECT_EQ(log.containing("file system has no more room").size(), 1u);
  EXPECT_EQ(log.containing("take every byte they may").size(), 1u);
  // A reading that fails refuses as well, and says that it failed.
  EXPECT_EQ(log.containing("file system cannot be read; a callback is refused").size(), 1u);
  EXPECT_EQ(log.starting_with("Warning: ").size(), 3u);
}

// A callback's write into a temporary file asks for every block it touches:
// two bytes across a block's end take two blocks, though they bring two bytes.
TEST(scan_quota, a_callback_write_asks_room_for_every_block_it_touches) {
  vx::test::temp_dir_t dir;
  std::optional<disk_space_t> space;
  scan_quota_t quota({}, [&](const std::string&) { return space; });
  callbacks_t callbacks(dir.path(), false, quota);
  test::callback_runner_t runner(callbacks, dir.path());
  const auto temp = runner.answer("open_tmp_file {}");
  ASSERT_NE(temp.return_value(), test::refused);
  const std::string file = std::to_string(temp.return_value());
  struct stat status {};
  ASSERT_EQ(::fstat(static_cast<int>(temp.return_value()), &status), 0);
  const auto block = static_cast<std::uint64_t>(status.st_blksize);
  // 100 blocks keep 5.
  const auto with_room = [&](std::uint64_t blocks) {
    space = disk_space_t{100 * block, (5 + blocks) * block};
  };
  EXPECT_EQ(runner.value("seek_from_start { file: " + file + " offset: " + std::to_string(block - 1) + " }"),
            block - 1);
  with_room(1);
  EXPECT_EQ(runner.value("write_file { file: " + file + " buf: \"xy\" }"), test::refused);
  with_room(2);
  EXPECT_EQ(runner.value("write_file { file: " + file + " buf: \"xy\" }"), 2u);
}

}  // namespace
}  // namespace vx::channel::engine::os
