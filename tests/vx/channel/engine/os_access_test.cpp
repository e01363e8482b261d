#include "vx/channel/engine/os_access.hpp"

#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vx/channel/engine/os_descriptor.hpp"
#include "vx/channel/engine/tree_snapshot.hpp"  // tests/vx/channel/engine

namespace vx::channel::engine::os {
namespace {

using test::write_file;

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
  const std::string acl_name = "system.posix_acl_access";
  // user::rw- group::r-- other::--- with user:<uid + 1>:rw- and mask::rw-.
  std::string acl = {2, 0, 0, 0};
  auto entry = [&](int tag, int perm, std::uint32_t id) {
    acl += std::string{static_cast<char>(tag), 0, static_cast<char>(perm), 0};
    for (int i = 0; i < 4; ++i) acl += static_cast<char>((id >> (8 * i)) & 0xFF);
  };
  entry(0x01, 6, 0xFFFFFFFF);
  entry(0x02, 6, ::getuid() + 1);
  entry(0x04, 4, 0xFFFFFFFF);
  entry(0x10, 6, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  ASSERT_EQ(::setxattr(path("target").c_str(), acl_name.c_str(), acl.data(), acl.size(), 0), 0)
      << "no access ACL on the test folder's file system";
  const auto from = open_file("target");
  const auto to = open_file("sibling");
  ASSERT_TRUE(copy_access_acl(from.get(), to.get()));
  char got[256];
  const ssize_t size = ::getxattr(path("sibling").c_str(), acl_name.c_str(), got, sizeof got);
  ASSERT_GT(size, 0);
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(size)), acl);
  struct stat status {};
  ASSERT_EQ(::stat(path("sibling").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0070, 0060u) << "the group bits are the ACL's mask";

  // And back: the other file has none, so the copy loses it.
  const auto plain = open_file("victim");
  ASSERT_TRUE(copy_access_acl(plain.get(), to.get()));
  EXPECT_LT(::getxattr(path("sibling").c_str(), acl_name.c_str(), got, sizeof got), 0);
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
}

}  // namespace
}  // namespace vx::channel::engine::os
