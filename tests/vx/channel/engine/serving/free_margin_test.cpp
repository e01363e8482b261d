// The free space that temporary and aux files leave on their file system:
// the margin, the decision, the reading, and peers' aux data on a file
// system with little room.

#include "vx/channel/engine/local_files/free_margin.hpp"

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/engine/serving/clients.hpp"
#include "vx/channel/engine/serving/serving_fixture.hpp"

namespace vx::channel::engine::test {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

TEST(FreeMargin, is_the_smaller_of_a_gibibyte_and_five_percent) {
  struct case_t {
    std::uint64_t size;
    std::uint64_t margin;
  };
  const std::vector<case_t> cases = {
      {0, 0},
      {19, 0},
      {20, 1},
      {100, 5},
      {199, 9},
      {gib, 53687091},
      {16 * mib, 838860},
      {20 * gib, gib},
      {20 * gib - 100, gib - 5},
      {20 * gib + 100, gib},
      {~std::uint64_t{0}, gib},
  };
  for (const auto& c : cases) EXPECT_EQ(free_margin(c.size), c.margin) << c.size;
}

TEST(FreeMargin, a_write_takes_every_block_it_touches) {
  struct case_t {
    std::uint64_t offset, length, block, taken;
  };
  const std::vector<case_t> cases = {
      {0, 0, 4096, 0},       {0, 1, 4096, 4096},    {4095, 1, 4096, 4096},   {4095, 2, 4096, 8192},
      {4096, 4096, 4096, 4096}, {1, 4096, 4096, 8192}, {5, 10, 0, 10},
      {~std::uint64_t{0} - 10, 5, 4096, 4096},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bytes_touched(c.offset, c.length, c.block), c.taken) << c.length << " at " << c.offset;
}

TEST(FreeMargin, bytes_are_taken_only_while_the_margin_stays_free) {
  struct case_t {
    std::optional<disk_space_t> space;
    std::uint64_t more;
    bool leaves;
  };
  // 1000 bytes keep 50.
  const std::vector<case_t> cases = {
      {disk_space_t{1000, 1000}, 950, true},
      {disk_space_t{1000, 1000}, 951, false},
      {disk_space_t{1000, 150}, 100, true},
      {disk_space_t{1000, 150}, 101, false},
      {disk_space_t{1000, 50}, 0, true},
      {disk_space_t{1000, 50}, 1, false},
      // Other programs took the margin already: nothing more.
      {disk_space_t{1000, 40}, 0, false},
      {disk_space_t{1000, 40}, 1, false},
      {disk_space_t{100 * gib, 2 * gib}, gib, true},
      {disk_space_t{100 * gib, 2 * gib}, gib + 1, false},
      {disk_space_t{100 * gib, 2 * gib}, ~std::uint64_t{0}, false},
      // Unknown: no room.
      {std::nullopt, 0, false},
      {std::nullopt, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(leaves_free_margin(c.space, c.more), c.leaves)
        << (c.space ? std::to_string(c.space->available) + " of " + std::to_string(c.space->size) : "unknown") << ", "
        << c.more << " more";
}

TEST(FreeMargin, the_reading_is_the_file_systems_own) {
  vx::test::temp_dir_t dir;
  const auto space = read_disk_space(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(space->size, 0u);
  EXPECT_LE(space->available, space->size);
  EXPECT_FALSE(read_disk_space(dir.file("missing")));

  vx::test::small_tmpfs_t tmpfs(16 * mib);
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs: " << tmpfs.error();
  const auto empty = read_disk_space(tmpfs.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 16 * mib);
  EXPECT_EQ(empty->available, 16 * mib);
  tmpfs.fill_until(mib);
  const auto filled = read_disk_space(tmpfs.file("filler"));
  ASSERT_TRUE(filled);
  EXPECT_GE(filled->available, mib);
  EXPECT_LE(filled->available, mib + 4096);
}

// Peers write aux data into a temporary folder on a file system with little
// room: the Data that would take the margin is refused as at the byte
// bounds, its aux session dropped with its file, and one Warning says so;
// the file system keeps its margin free.
class AuxFreeMargin : public serving_test_t {
protected:
  static constexpr std::uint64_t chunk = 64 * 1024;

  static std::string data_text(const std::string& id, std::uint64_t offset) {
    return "aux { id: \"" + id + "\" data { offset: " + std::to_string(offset) + " buf: \"" +
           std::string(chunk, 'd') + "\" } }";
  }

  static std::uint64_t available(const std::string& path) {
    struct statvfs status {};
    EXPECT_EQ(::statvfs(path.c_str(), &status), 0);
    return std::uint64_t{status.f_bavail} * status.f_frsize;
  }
};

TEST_F(AuxFreeMargin, aux_data_stops_at_the_free_margin) {
  vx::test::small_tmpfs_t tmpfs(16 * mib);
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs: " << tmpfs.error();
  const std::uint64_t margin = free_margin(16 * mib);
  // Room for three and a half chunks above the margin.
  tmpfs.fill_until(margin + 3 * chunk + chunk / 2);
  clients_t on_tmpfs(local_, tmpfs.path(), info_);
  auto stream = std::make_unique<vx::test::fake_message_stream_t>(io_.get_executor());
  auto first = stream->script();
  on_tmpfs.add(std::move(stream), "first", 1);
  push(first, "aux { id: \"a\" start_session { file_size: 67108864 } }");
  for (std::uint64_t n = 0; n < 5; ++n) push(first, data_text("a", n * chunk));
  run();
  std::size_t first_seen = 0;
  EXPECT_EQ(sent(first, first_seen), (std::vector<std::string>{"aux { id: \"a\" alarm { what: \"Internal server error\" } }"}));
  const std::string why = ": the aux files' file system has no more room than the free space it keeps for other programs";
  EXPECT_EQ(lines_with("3 first: dropping aux session 61" + why).size(), 1u);
  EXPECT_EQ(lines_with("Ignoring Data for aux session 61").size(), 1u) << "the fifth chunk finds no session";
  EXPECT_EQ(on_tmpfs.aux_sessions(), 0u);
  EXPECT_GE(available(tmpfs.path()), margin + 3 * chunk) << "the dropped session's file went";

  // A peer of another link meets the same margin; the Warning is not
  // repeated within its interval.
  stream = std::make_unique<vx::test::fake_message_stream_t>(io_.get_executor());
  auto second = stream->script();
  on_tmpfs.add(std::move(stream), "second", 2);
  push(second, "aux { id: \"b\" start_session { file_size: 67108864 } }");
  for (std::uint64_t n = 0; n < 3; ++n) push(second, data_text("b", n * chunk));
  run();
  EXPECT_EQ(on_tmpfs.aux_sessions(), 1u);
  EXPECT_LT(available(tmpfs.path()), margin + chunk);
  EXPECT_GE(available(tmpfs.path()), margin);
  push(second, data_text("b", 3 * chunk));
  run();
  std::size_t second_seen = 0;
  EXPECT_EQ(sent(second, second_seen), (std::vector<std::string>{"aux { id: \"b\" alarm { what: \"Internal server error\" } }"}));
  EXPECT_EQ(lines_with("0 second: dropping aux session 62" + why).size(), 1u) << "at Debug within the interval";
  EXPECT_EQ(on_tmpfs.size(), 2u) << "no channel ended";
}

}  // namespace
}  // namespace vx::channel::engine::test
