// The temporary files a killed daemon left: only regular files of this
// user with the names the daemon gives are removed.

#include "vx/channel/engine/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vx::channel::engine {
namespace {

enum class leftover_kind_t { own_file, symlink_to_file, folder, fifo, other_users_file };

// One folder entry to plant: its name, what it is on disk, and whether the cleanup must delete it.
struct leftover_case_t {
  const char* name;
  leftover_kind_t kind;
  bool removed;
};

TEST(Leftovers, OnlyOwnRegularFilesOfTheDaemonsNamesGo)
{
  using kind = leftover_kind_t;
  // A matching name is one of two prefixes followed by exactly six letters or digits: five, seven,
  // none or a dot among them all miss. The last four names do match, so only the kind of entry or
  // its owner can save them.
  const std::vector<leftover_case_t> cases = {
      {"tmp-a1B2c3", kind::own_file, true},
      {"vx-channel-engine-Zz09aA", kind::own_file, true},
      {"tmp-abcde", kind::own_file, false},
      {"tmp-abcdefg", kind::own_file, false},
      {"tmp-abc.ef", kind::own_file, false},
      {"tmp-", kind::own_file, false},
      {"xtmp-abcdef", kind::own_file, false},
      {"vx-channel-engine-abc", kind::own_file, false},
      {"notes.txt", kind::own_file, false},
      {"tmp-link01", kind::symlink_to_file, false},
      {"tmp-folder", kind::folder, false},
      {"tmp-fifo01", kind::fifo, false},
      {"tmp-others", kind::other_users_file, false},
  };
  vx::test::temp_dir_t dir;
  // Kept apart from the scanned folder, so the target can only be reached through the symlink.
  vx::test::temp_dir_t outside;
  const std::string target = outside.file("precious");
  std::ofstream(target) << "keep";
  const bool root = ::geteuid() == 0;
  std::size_t expected = 0;
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    switch (c.kind) {
    case kind::own_file:
      std::ofstream(path) << "copy of a peer's file";
      break;
    case kind::symlink_to_file:
      std::filesystem::create_symlink(target, path);
      break;
    case kind::folder:
      std::filesystem::create_directory(path);
      // "inside" is six letters too, so this file would go if the cleanup descended into
      // subfolders.
      std::ofstream(path + "/tmp-inside") << "x";
      break;
    case kind::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    // For other users the continue also skips the count below, and the checking loop must skip the
    // same case because no file was made.
    case kind::other_users_file:
      // Only root can give a file away; others see this case skipped.
      if (!root) continue;
      std::ofstream(path) << "not ours";
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      break;
    }
    // Comes to 2 with or without root, since the file given away is expected to stay.
    if (c.removed) ++expected;
  }

  EXPECT_EQ(remove_leftovers(dir.path()), expected);
  for (const auto& c : cases) {
    if (c.kind == kind::other_users_file && !root) continue;
    // symlink_status looks at the link itself; following it would report on the target instead.
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(dir.file(c.name))), c.removed) << c.name;
  }
  EXPECT_EQ(vx::test::read_file(target), "keep");
  EXPECT_TRUE(std::filesystem::exists(dir.file("tmp-folder/tmp-inside")));
  // Nothing more the second time, and a folder that is not there is quiet.
  EXPECT_EQ(remove_leftovers(dir.path()), 0u);
  EXPECT_EQ(remove_leftovers(dir.file("missing")), 0u);
}

TEST(Leftovers, AFolderGivenAsASymlinkIsItsTarget)
{
  vx::test::temp_dir_t dir;
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("alias"));
  std::ofstream(dir.file("real/tmp-Abc123")) << "x";
  // The count shows that the alias was followed to the folder behind it, unlike a symlink found
  // among the entries, which is left alone.
  EXPECT_EQ(remove_leftovers(dir.file("alias")), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("real/tmp-Abc123")));
}

}  // namespace
}  // namespace vx::channel::engine
