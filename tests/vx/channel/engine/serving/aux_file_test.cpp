// Aux files: sparse temporary copies of a fixed length, written at offsets,
// removed with their owner, and never left behind by a failed creation.

#include "vx/channel/engine/serving/aux_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vx::channel::engine {
namespace {

std::string content_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t files_in(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST(AuxFile, it_is_made_private_in_the_directory_with_the_given_length_and_removed_with_its_owner) {
  vx::test::temp_dir_t dir;
  std::string path;
  {
    aux_file_t file(dir.path(), 4096);
    path = file.path();
    EXPECT_EQ(path.rfind(dir.path() + "/tmp-", 0), 0u);
    EXPECT_EQ(path.size(), dir.path().size() + 11);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 4096);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(content_of(path), std::string(4096, '\0'));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// What holds the file's bytes to the engine learns that they are gone.
TEST(AuxFile, its_presence_expires_with_the_file) {
  vx::test::temp_dir_t dir;
  std::optional<aux_file_t> file(std::in_place, dir.path(), 10);
  const std::weak_ptr<const bool> presence = file->presence();
  EXPECT_FALSE(presence.expired());
  file.reset();
  EXPECT_TRUE(presence.expired());
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// The engine may hold the copy open after its aux session went: the blocks
// go back all the same, or a peer could pin bytes that no bound counts.
TEST(AuxFile, a_copy_held_open_elsewhere_gives_its_blocks_back_when_it_goes) {
  vx::test::temp_dir_t dir;
  constexpr std::uint64_t size = 1 << 20;
  std::optional<aux_file_t> file(std::in_place, dir.path(), size);
  const std::string bytes(size, 'x');
  file->write(bytes.data(), bytes.size(), 0);
  const int held = ::open(file->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat status {};
  ASSERT_EQ(::fstat(held, &status), 0);
  EXPECT_GE(static_cast<std::uint64_t>(status.st_blocks) * 512, size);
  file.reset();
  EXPECT_EQ(files_in(dir.path()), 0u);
  ASSERT_EQ(::fstat(held, &status), 0);
  EXPECT_EQ(status.st_blocks, 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), size);
  char byte = 'x';
  EXPECT_EQ(::pread(held, &byte, 1, 4096), 1);
  EXPECT_EQ(byte, '\0');
  ::close(held);
}

TEST(AuxFile, a_directory_with_a_trailing_slash_gets_no_second_one) {
  vx::test::temp_dir_t dir;
  aux_file_t file(dir.path() + "/", 1);
  EXPECT_EQ(file.path().rfind(dir.path() + "/tmp-", 0), 0u);
}

TEST(AuxFile, writes_are_clipped_to_the_length) {
  vx::test::temp_dir_t dir;
  struct case_t {
    std::uint64_t size;
    std::string data;
    std::uint64_t offset;
    std::string expected;
    std::uint64_t kept;
  };
  const std::vector<case_t> cases{
      {0, "abc", 0, "", 0},
      {10, "abc", 2, std::string("\0\0abc\0\0\0\0\0", 10), 3},
      {10, "abcdef", 7, std::string("\0\0\0\0\0\0\0abc", 10), 3},
      {10, "abc", 10, std::string(10, '\0'), 0},
      {10, "abc", 11, std::string(10, '\0'), 0},
      {10, "abc", ~0ull, std::string(10, '\0'), 0},
      {10, "", 3, std::string(10, '\0'), 0},
      {3, "abc", 0, "abc", 3},
  };
  for (const auto& c : cases) {
    aux_file_t file(dir.path(), c.size);
    EXPECT_EQ(file.kept_bytes(c.data.size(), c.offset), c.kept) << c.size << " " << c.offset;
    file.write(c.data.data(), c.data.size(), c.offset);
    EXPECT_EQ(content_of(file.path()), c.expected) << c.size << " " << c.offset;
  }
}

TEST(AuxFile, its_space_on_disk_is_counted_in_blocks_not_bytes_written) {
  // Single bytes far apart each take a block of their own.
  vx::test::temp_dir_t dir;
  aux_file_t file(dir.path(), std::uint64_t{1} << 30);
  EXPECT_EQ(file.disk_bytes(), 0u);
  for (std::uint64_t offset = 0; offset < 8 * (1 << 20); offset += 1 << 20) file.write("x", 1, offset);
  struct stat status {};
  ASSERT_EQ(::stat(file.path().c_str(), &status), 0);
  EXPECT_EQ(file.disk_bytes(), static_cast<std::uint64_t>(status.st_blocks) * 512);
  EXPECT_GE(file.disk_bytes(), 8u * 512);
}

// What the file may take more is decided by its own file system's free
// space, read at each question.
TEST(AuxFile, it_grows_only_while_its_file_system_keeps_the_free_margin) {
  vx::test::temp_dir_t dir;
  std::optional<disk_space_t> space;
  std::vector<std::string> read_from;
  aux_file_t file(dir.path(), std::uint64_t{1} << 20, [&](const std::string& path) {
    read_from.push_back(path);
    return space;
  });
  const std::uint64_t b = file.block_size();
  ASSERT_GT(b, 0u);
  // The file system: 100 blocks keep 5; a write takes every block it touches.
  const std::uint64_t size = 100 * b, margin = 5 * b;
  struct case_t {
    std::optional<std::uint64_t> available;
    std::uint64_t length;
    std::uint64_t offset;
    room_t room;
  };
  const auto yes = room_t::room, no = room_t::no_room, unknown = room_t::unknown;
  const std::vector<case_t> cases = {
      {margin + 2 * b, 2 * b, 0, yes},
      {margin + 2 * b - 1, 2 * b, 0, no},
      // Two bytes across a block's end take two blocks, one byte one.
      {margin + 2 * b, 2, b - 1, yes},
      {margin + 2 * b - 1, 2, b - 1, no},
      {margin + b, 1, 3 * b + 5, yes},
      {margin + b - 1, 1, 5, no},
      {margin - 1, 1, 0, no},
      {std::nullopt, 1, 0, unknown},
      // Nothing kept takes no room: nothing, or all past the file's end.
      {margin - 1, 0, 0, yes},
      {std::nullopt, 0, 0, yes},
      {std::nullopt, 5, std::uint64_t{1} << 20, yes},
  };
  for (const auto& c : cases) {
    space = c.available ? std::optional<disk_space_t>(disk_space_t{size, *c.available}) : std::nullopt;
    EXPECT_EQ(file.room_for(c.length, c.offset), c.room)
        << c.available.value_or(0) << " available, " << c.length << " at " << c.offset;
  }
  EXPECT_EQ(read_from, std::vector<std::string>(8, file.path()));
}

TEST(AuxFile, a_failed_creation_names_its_step_and_leaves_no_file) {
  vx::test::temp_dir_t dir;
  EXPECT_EQ(error_of([&] { aux_file_t(dir.file("missing"), 1); }), "mkstemp: No such file or directory");
  const std::string too_long = error_of([&] { aux_file_t(dir.path(), ~0ull); });
  EXPECT_EQ(too_long.rfind("ftruncate: ", 0), 0u) << too_long;
  EXPECT_EQ(files_in(dir.path()), 0u);
}

}  // namespace
}  // namespace vx::channel::engine
