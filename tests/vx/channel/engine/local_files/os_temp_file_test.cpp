/*
 * Checks that a temporary file is made in the given folder, open for writing and private to its
 * owner, and that a failure names the call and its errno.
 */
#include "vx/channel/engine/local_files/os_temp_file.hpp"

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vx/channel/engine/local_files/tree_snapshot.hpp"  // tests/vx/channel/engine

namespace vx::channel::engine::os {
namespace {

TEST(os_temp_file, made_in_the_folder_and_failing_there) {
  vx::test::temp_dir_t dir;
  auto temp = make_temp_file(dir.path());
  EXPECT_EQ(temp.path.rfind(dir.path() + "/tmp-", 0), 0u) << temp.path;
  // The 11 characters are the 5 of "/tmp-" and 6 more that make the name unique.
  EXPECT_EQ(temp.path.size(), dir.path().size() + 11);
  struct stat status {};
  ASSERT_EQ(::stat(temp.path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFREG | 0600));
  EXPECT_EQ(::write(temp.file.native_handle(), "abc", 3), 3);
  EXPECT_EQ(test::read_file(temp.path), "abc");

  try {
    make_temp_file(dir.file("missing"));
    // Reached only when nothing was thrown; without it the test would pass silently.
    ADD_FAILURE() << "made a file in a missing folder";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()).substr(0, 8), "mkstemp:");
  }
}

}  // namespace
}  // namespace vx::channel::engine::os
