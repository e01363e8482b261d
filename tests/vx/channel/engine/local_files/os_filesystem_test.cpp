/*
 * Checks how a path is split into its folder and last name, and which folder paths count as the
 * same.
 */
#include "vx/channel/engine/local_files/os_filesystem.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::channel::engine::os {
namespace {

TEST(os_paths, split_path_cases) {
  struct case_t {
    std::string path;
    std::optional<split_path_t> split;
  };
  // No split comes back when the last part is empty, "." or "..", while ".b" is a name like
  // others. A bare "b" gets the folder ".".
  const std::vector<case_t> cases = {
      {"/a/b", split_path_t{"/a", "b"}}, {"/b", split_path_t{"/", "b"}},   {"b", split_path_t{".", "b"}},
      {"a/b", split_path_t{"a", "b"}},   {"", std::nullopt},               {"/", std::nullopt},
      {"/a/", std::nullopt},             {".", std::nullopt},              {"/a/..", std::nullopt},
      {"/a/.", std::nullopt},            {"/a/.b", split_path_t{"/a", ".b"}},
  };
  for (const auto& c : cases) {
    const auto split = split_path(c.path);
    ASSERT_EQ(split.has_value(), c.split.has_value()) << c.path;
    if (!split) continue;
    EXPECT_EQ(split->folder, c.split->folder) << c.path;
    EXPECT_EQ(split->name, c.split->name) << c.path;
  }
  EXPECT_TRUE(same_folder("/a/b", "/a/b"));
  EXPECT_TRUE(same_folder("/a//b", "/a/b"));
  // A doubled slash makes no difference, but ".." is not resolved, as b may be a link to
  // elsewhere.
  EXPECT_FALSE(same_folder("/a/b/..", "/a"));
  EXPECT_FALSE(same_folder("/a/b", "/a/c"));
  EXPECT_FALSE(same_folder(".", "/a"));
}

}  // namespace
}  // namespace vx::channel::engine::os
