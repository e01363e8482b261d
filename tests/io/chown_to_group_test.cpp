/*
 * Runs `chown_to_group` on files in a temporary directory and reads the outcome back with lstat.
 * The successful cases check owner and group, also on a symlink; the failing ones check which
 * exception type and text come out for an unknown group and for a missing file.
 */
#include "io/chown_to_group.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

// Does not follow a symlink, so it shows the link's own owner. A failed lstat is reported but does
// not end the test, and the caller then gets a zeroed struct.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Returns void because ASSERT_GE needs that; a failed assertion leaves only this helper, not the
// calling test. O_EXCL makes an already existing file an error.
void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

TEST(chown_to_group, gives_the_file_to_the_real_user_and_the_group) {
  vx::test::temp_dir_t dir;
  const auto group = vx::test::test_group();
  const std::string path = dir.file("file");
  touch(path);
  vx::util::chown_to_group(path.c_str(), group.name.c_str());
  const auto st = lstat_of(path);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, group.gid);
}

TEST(chown_to_group, changes_a_symlink_itself_not_its_target) {
  vx::test::temp_dir_t dir;
  const auto group = vx::test::test_group();
  const std::string target = dir.file("target"), link = dir.file("link");
  touch(target);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The group a new file gets depends on its directory and the process, so the target is compared
  // with its own earlier state.
  const auto before = lstat_of(target);
  vx::util::chown_to_group(link.c_str(), group.name.c_str());
  EXPECT_EQ(lstat_of(target).st_gid, before.st_gid);
  EXPECT_EQ(lstat_of(link).st_gid, group.gid);
}

TEST(chown_to_group, unknown_group_is_named_in_the_error) {
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("file");
  touch(path);
  // system_error derives from std::runtime_error, so its handler must come first, or the second
  // one would take both.
  try {
    vx::util::chown_to_group(path.c_str(), "vx-no-such-group");
    FAIL() << "no error";
  } catch (const boost::system::system_error& e) {
    FAIL() << "a lookup failure, not an unknown group: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot get gid for group vx-no-such-group: No such group");
  }
}

TEST(chown_to_group, missing_file_gives_a_system_error_with_the_path) {
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("missing");
  try {
    vx::util::chown_to_group(path.c_str(), vx::test::test_group().name.c_str());
    FAIL() << "no error";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::system_category()));
    // rfind from position 0 tests for a prefix, leaving the system's own error text after it open.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot change ownership of " + path + ": ", 0), 0u) << e.what();
  }
}

}  // namespace
