/*
 * Checks, on real files in a temporary folder, how a file is opened for a scan, measured and
 * truncated, and how it is removed or renamed only while its name still leads to the opened file.
 * The fixture builds a small tree before each test, and the tables that alter it build it again
 * for each case. A failure is caught as an errno plus the name of the call that met it. Snapshots
 * taken before and after an act show that a refusal changed nothing.
 */
#include "vx/channel/engine/local_files/os_files.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vx/channel/engine/local_files/tree_snapshot.hpp"  // tests/vx/channel/engine

namespace vx::channel::engine::os {
namespace {

using test::read_file;
using test::tree_snapshot;
using test::write_file;

// What an operation threw: the errno and the call it names, or another text.
struct thrown_t {
  int code = 0;
  std::string what;
};

// The handlers' order matters: system_error also derives from std::exception, so the general
// handler placed first would take it and lose its errno. A plain error comes back with code 0 and
// its text, and nullopt means that nothing was thrown.
std::optional<thrown_t> thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const boost::system::system_error& e) {
    return thrown_t{e.code().value(), e.what()};
  } catch (const std::exception& e) {
    return thrown_t{0, e.what()};
  }
  return std::nullopt;
}

// Takes the text up to the first colon, so a text that starts "unlinkat: " gives "unlinkat".
// Without a colon, find returns npos and the whole text comes back.
std::string call_of(const std::optional<thrown_t>& t) { return t ? t->what.substr(0, t->what.find(':')) : "(none)"; }

class os_files_test : public ::testing::Test {
public:
  void SetUp() override { build_tree(); }
  // A fresh tree: scan/{target, sibling, fifo, link -> target} and other/victim.
  void build_tree() {
    // Both folders go first, as the tables call this once per case and the case before may have
    // moved or replaced names. On the first call there is nothing to remove, which remove_all
    // accepts.
    std::filesystem::remove_all(path("scan"));
    std::filesystem::remove_all(path("other"));
    ::mkdir(dir.file("scan").c_str(), 0755);
    ::mkdir(dir.file("other").c_str(), 0755);
    write_file(path("scan/target"), "target bytes");
    write_file(path("scan/sibling"), "sibling bytes");
    write_file(path("other/victim"), "victim bytes");
    ::mkfifo(path("scan/fifo").c_str(), 0600);
    ::symlink(path("scan/target").c_str(), path("scan/link").c_str());
  }
  std::string path(const std::string& name) const { return dir.file(name); }

  vx::test::temp_dir_t dir;
};

TEST_F(os_files_test, open_for_scan_cases) {
  struct case_t {
    std::string name;
    bool writable;
    int code;          // errno thrown, 0 for none
    std::string what;  // call named, or the whole text of a plain error
  };
  // The fifo has no process at its other end, so an open that blocked would hang the test instead
  // of failing it. A folder can be opened for reading and gets the plain error, while the kernel
  // itself refuses to open one for writing, with EISDIR.
  const std::vector<case_t> cases = {
      {"scan/target", false, 0, "(none)"},
      {"scan/target", true, 0, "(none)"},
      {"scan/link", false, 0, "(none)"},  // the client named it; links are followed
      {"scan/missing", false, ENOENT, "open"},
      {"scan", false, 0, "Not a regular file"},
      {"scan", true, EISDIR, "open"},
      {"scan/fifo", false, 0, "Not a regular file"},
      {"scan/fifo", true, 0, "Not a regular file"},
  };
  for (const auto& c : cases) {
    file_t file;
    const auto t = thrown([&] { file = open_for_scan(path(c.name), c.writable); });
    EXPECT_EQ(t ? t->code : 0, c.code) << c.name << " " << c.writable;
    // A plain error names no call, so its whole text is compared; otherwise only the call is, or
    // "(none)" after a success. A missing file gives "open", a fifo "Not a regular file".
    EXPECT_EQ(t && t->code == 0 ? t->what : call_of(t), c.what) << c.name << " " << c.writable;
    if (t) continue;
    const int flags = ::fcntl(file.native_handle(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << c.name;
    // O_RDONLY is 0 and has no bit of its own to test, so the access mode is compared under its
    // mask.
    EXPECT_EQ(flags & O_ACCMODE, c.writable ? O_RDWR : O_RDONLY) << c.name;
    EXPECT_EQ(::fcntl(file.native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
  }
}

TEST_F(os_files_test, inode_info_and_truncation) {
  ::chmod(path("scan/target").c_str(), 0640);
  // The first entry is the access time, the second the modification time. The nanoseconds just
  // short of a full second show that the timestamp is cut to 1234567890, not rounded up.
  const struct timespec times[2] = {{1000, 0}, {1234567890, 999999999}};
  ::utimensat(AT_FDCWD, path("scan/target").c_str(), times, 0);
  auto file = open_for_scan(path("scan/target"), true);

  const auto info = get_inode_info(file);
  EXPECT_EQ(info.size(), 12u);
  EXPECT_EQ(info.timestamp(), 1234567890u);
  // The attributes hold the whole mode, the file type bits as well as the permissions.
  EXPECT_EQ(info.attributes(), static_cast<std::uint64_t>(S_IFREG | 0640));

  truncate(file, 6);
  EXPECT_EQ(read_file(path("scan/target")), "target");
  // The call also lengthens a file: the 6 bytes left above become 100.
  truncate(file, 100);
  EXPECT_EQ(get_inode_info(file).size(), 100u);
  // This size does not fit a signed file offset; passed on unchecked it would turn into -1, for
  // which ftruncate answers EINVAL, not EFBIG.
  const auto t = thrown([&] { truncate(file, ~std::uint64_t{0}); });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->code, EFBIG);
  EXPECT_EQ(call_of(t), "ftruncate");
}

TEST_F(os_files_test, remove_if_same_removes_only_the_opened_file) {
  auto file = open_for_scan(path("scan/target"), false);
  remove_if_same(file, path("scan/target"));
  EXPECT_FALSE(std::filesystem::exists(path("scan/target")));
}

TEST_F(os_files_test, remove_if_same_refuses_a_name_that_changed) {
  struct case_t {
    std::string name;
    std::function<void(os_files_test&)> change;
    int code;
    std::string call;
  };
  // In the first case the name still exists but leads to another file, and that too is reported as
  // ENOENT. In the second the link leads to the very file that was opened, yet a link in the last
  // place is refused with ELOOP.
  const std::vector<case_t> cases = {
      {"replaced by another file",
       [](os_files_test& t) { ::rename(t.path("scan/sibling").c_str(), t.path("scan/target").c_str()); }, ENOENT,
       "unlinkat"},
      {"replaced by a link to it",
       [](os_files_test& t) {
         ::rename(t.path("scan/target").c_str(), t.path("scan/moved").c_str());
         ::symlink(t.path("scan/moved").c_str(), t.path("scan/target").c_str());
       },
       ELOOP, "openat"},
      {"gone", [](os_files_test& t) { ::unlink(t.path("scan/target").c_str()); }, ENOENT, "openat"},
  };
  for (const auto& c : cases) {
    build_tree();
    auto file = open_for_scan(path("scan/target"), false);
    c.change(*this);
    // Taken after the change, so that a difference later can only come from remove_if_same.
    const auto before = tree_snapshot(dir.path());
    const auto t = thrown([&] { remove_if_same(file, path("scan/target")); });
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->code, c.code) << c.name;
    EXPECT_EQ(call_of(t), c.call) << c.name;
    EXPECT_EQ(tree_snapshot(dir.path()), before) << c.name;
  }
}

TEST_F(os_files_test, rename_if_same_cases) {
  struct case_t {
    std::string name;
    std::string new_path;  // below the tree unless it starts with '@' (taken as it is)
    int code;
    std::string call;
    std::string renamed_to;  // where the target's bytes are afterwards
  };
  // The new name has to be in the same folder as the old one, or EPERM is thrown; a path ending in
  // a slash has no last name and fails alike. An existing sibling is not overwritten but gives
  // EEXIST, while renaming a file to its own name succeeds.
  const std::vector<case_t> cases = {
      {"within the folder", "scan/target.vir", 0, "(none)", "scan/target.vir"},
      {"to its own name", "scan/target", 0, "(none)", "scan/target"},
      {"into another folder", "other/target", EPERM, "renameat", "scan/target"},
      {"up and into another folder", "scan/../other/target", EPERM, "renameat", "scan/target"},
      {"to a relative name elsewhere", "@target.vir", EPERM, "renameat", "scan/target"},
      {"onto a sibling", "scan/sibling", EEXIST, "renameat", "scan/target"},
      {"to a name that is a folder", "scan/", EPERM, "renameat", "scan/target"},
  };
  for (const auto& c : cases) {
    build_tree();
    auto file = open_for_scan(path("scan/target"), false);
    const auto before = tree_snapshot(dir.path());
    const std::string to = c.new_path[0] == '@' ? c.new_path.substr(1) : path(c.new_path);
    const auto t = thrown([&] { rename_if_same(file, path("scan/target"), to); });
    EXPECT_EQ(t ? t->code : 0, c.code) << c.name;
    EXPECT_EQ(call_of(t), c.call) << c.name;
    EXPECT_EQ(read_file(path(c.renamed_to)), "target bytes") << c.name;
    if (c.code != 0) {
      EXPECT_EQ(tree_snapshot(dir.path()), before) << c.name;
    }
  }
}

TEST_F(os_files_test, rename_if_same_refuses_a_name_that_changed) {
  auto file = open_for_scan(path("scan/target"), false);
  ::rename(path("scan/sibling").c_str(), path("scan/target").c_str());
  const auto before = tree_snapshot(dir.path());
  // The sibling now stands at the old name, while the open file has lost its only name; a rename
  // by name alone would move the sibling.
  const auto t = thrown([&] { rename_if_same(file, path("scan/target"), path("scan/target.vir")); });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->code, ENOENT);
  EXPECT_EQ(tree_snapshot(dir.path()), before);
}

// A process that may rename in the folder swaps the name with the sibling's
// between the check of the name and the act: the act fails and both files
// stay as the swap left them.
TEST_F(os_files_test, a_name_swapped_after_its_check_is_acted_on_nowhere) {
  // The acts capture the hooks by reference, so the before_move set in each round below is the one
  // they run.
  act_hooks_t hooks;
  const std::vector<std::pair<std::string, std::function<void(const file_t&)>>> acts = {
      {"unlinkat", [&](const file_t& file) { remove_if_same(file, path("scan/target"), hooks); }},
      {"renameat",
       [&](const file_t& file) { rename_if_same(file, path("scan/target"), path("scan/target.vir"), hooks); }},
  };
  for (const auto& [call, act] : acts) {
    SCOPED_TRACE(call);
    build_tree();
    auto file = open_for_scan(path("scan/target"), true);
    int swaps = 0;
    hooks.before_move = [&] {
      // Only the first call swaps, since a second exchange would put both names back and undo the
      // change under test.
      if (swaps++ == 0)
        ::renameat2(AT_FDCWD, path("scan/target").c_str(), AT_FDCWD, path("scan/sibling").c_str(), RENAME_EXCHANGE);
    };
    const auto t = thrown([&] { act(file); });
    ASSERT_TRUE(t);
    EXPECT_EQ(t->code, ENOENT);
    EXPECT_EQ(call_of(t), call);
    EXPECT_EQ(read_file(path("scan/target")), "sibling bytes");
    EXPECT_EQ(read_file(path("scan/sibling")), "target bytes");
    // These are the four entries build_tree makes in the folder; a fifth would be a name the
    // failed act left behind.
    EXPECT_EQ(tree_snapshot(path("scan")).size(), 4u);
  }
}

}  // namespace
}  // namespace vx::channel::engine::os
