#include "vx/channel/engine/local_files/os_access.hpp"

#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vx/channel/engine/local_files/access_acl.hpp"           // tests/vx/channel/engine
#include "vx/channel/engine/local_files/os_descriptor.hpp"
#include "vx/channel/engine/local_files/refused_system_call.hpp"  // tests/vx/channel/engine
#include "vx/channel/engine/local_files/tree_snapshot.hpp"        // tests/vx/channel/engine

namespace vx::channel::engine::os {
namespace {

using test::write_file;

constexpr const char* acl_name = "system.posix_acl_access";

class os_access_test : public ::testing::Test {
public:
  void SetUp() override {
    for (const char* name : {"target", "sibling", "victim"}) write_file(path(name), name);
  }
  std::string path(const std::string& name) const { return dir.file(name); }
  descriptor_t open_file(const std::string& name) const {
    return descriptor_t(::open(path(name).c_str(), O_RDONLY | O_CLOEXEC));
  }

  vx::test::temp_dir_t dir;
};

// A copy takes the access ACL of the file it replaces, and loses one it had
// when the file has none.
TEST_F(os_access_test, access_acls_are_copied) {
  const std::string acl = test::access_acl(::getuid() + 1);
  ASSERT_EQ(::setxattr(path("target").c_str(), acl_name, acl.data(), acl.size(), 0), 0)
      << "no access ACL on the test folder's file system";
  const auto from = open_file("target");
  const auto to = open_file("sibling");
  ASSERT_TRUE(copy_access_acl(from.get(), to.get()));
  char got[256];
  const ssize_t size = ::getxattr(path("sibling").c_str(), acl_name, got, sizeof got);
  ASSERT_GT(size, 0);
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(size)), acl);
  struct stat status {};
  ASSERT_EQ(::stat(path("sibling").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0070, 0060u) << "the group bits are the ACL's mask";

  // And back: the other file has none, so the copy loses it.
  const auto plain = open_file("victim");
  ASSERT_TRUE(copy_access_acl(plain.get(), to.get()));
  EXPECT_LT(::getxattr(path("sibling").c_str(), acl_name, got, sizeof got), 0);
}

// Owner and permission bits go along, set-user-ID and set-group-ID never;
// the copy can be made the daemon's own again.
TEST_F(os_access_test, owner_and_mode_without_set_id_bits) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  ASSERT_EQ(::chown(path("target").c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(path("target").c_str(), 06751), 0);
  ASSERT_EQ(::chmod(path("sibling").c_str(), 0600), 0);
  const auto from = open_file("target");
  const auto to = open_file("sibling");
  ASSERT_TRUE(copy_access(from.get(), to.get()));
  struct stat status {};
  ASSERT_EQ(::stat(path("sibling").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4242u);
  EXPECT_EQ(status.st_gid, 4343u);
  EXPECT_EQ(status.st_mode & 07777, 0751u);

  ASSERT_TRUE(make_own(to.get()));
  ASSERT_EQ(::stat(path("sibling").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_gid, ::getegid());
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Made the daemon's own again, a copy keeps nothing of what it took: not the
// file's permission bits, nor the ACL that names other users.
TEST_F(os_access_test, made_own_again_a_copy_grants_nobody_else_anything) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  const std::string acl = test::access_acl(4343);
  ASSERT_EQ(::setxattr(path("target").c_str(), acl_name, acl.data(), acl.size(), 0), 0)
      << "no access ACL on the test folder's file system";
  ASSERT_EQ(::chown(path("target").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(path("sibling").c_str(), 0600), 0);
  const auto from = open_file("target");
  const auto to = open_file("sibling");
  ASSERT_TRUE(copy_access(from.get(), to.get()));
  ASSERT_TRUE(make_own(to.get()));
  struct stat status {};
  ASSERT_EQ(::stat(path("sibling").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_LT(::getxattr(path("sibling").c_str(), acl_name, nullptr, 0), 0);
}

// The ACL goes to the copy before the permission bits: a copy whose ACL
// cannot be set never grants the file's group what only the ACL's mask
// stands for.
TEST_F(os_access_test, a_copy_that_cannot_take_the_acl_grants_the_group_nothing) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  const std::string acl = test::access_acl(4343);
  ASSERT_EQ(::setxattr(path("target").c_str(), acl_name, acl.data(), acl.size(), 0), 0)
      << "no access ACL on the test folder's file system";
  ASSERT_EQ(::chmod(path("sibling").c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The ACL cannot be set, as on a file system that refuses it.
    if (!test::refuse_system_call(__NR_fsetxattr, EIO)) ::_exit(2);
    const auto from = open_file("target");
    const auto to = open_file("sibling");
    ::_exit(copy_access(from.get(), to.get()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the copy took the ACL, or no filter";
  struct stat copy {};
  ASSERT_EQ(::stat(path("sibling").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 0077, 0u);
}

}  // namespace
}  // namespace vx::channel::engine::os
