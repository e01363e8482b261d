/*
 * Checks file operations on a small real tree, mostly through tables of cases. The operations that
 * take a path throw when they fail, and thrown() and call_of() turn the exception into an errno
 * and a call name to compare. The *_checked acts return a result instead, and hooks such as
 * before_checked_act let a test change names at fixed moments inside them. Those hooks outlive the
 * locals their lambdas capture, so the tests that set them clear them right after the act.
 * Refusals are judged by what the tree holds afterwards as well as by the error.
 */
#include "vx/channel/engine/os_files.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/engine/tree_snapshot.hpp"  // tests/vx/channel/engine

namespace vx::channel::engine::os {
namespace {

using test::read_file;
using test::tree_snapshot;
using test::write_file;

// What an operation threw: the errno and the call it names, or another text.
struct thrown_t {
  // Stays 0 for an exception that carries no errno; `what` is then compared as a whole text.
  int code = 0;
  std::string what;
};

// Runs f and turns what it throws into a value, so that a table can hold the expected outcome;
// nullopt means that f returned normally. The system_error handler has to come first: that type
// derives from std::exception, and the general handler would drop its errno.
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

// Cuts the text at its first colon, so "open: No such file or directory" gives "open". A text
// without a colon is kept whole, because substr() then runs to the end.
std::string call_of(const std::optional<thrown_t>& t) { return t ? t->what.substr(0, t->what.find(':')) : "(none)"; }

// Gives each test a real tree in a temporary folder. build_tree() can be called again within a
// test, so that the cases of a table do not see each other's changes.
class os_files_test : public ::testing::Test {
public:
  void SetUp() override { build_tree(); }
  // A fresh tree: scan/{target, sibling, fifo, link -> target} and other/victim.
  void build_tree() {
    // Clearing first is what makes a second call work: private names, links and renamed files of
    // an earlier case go too. On the first call there is nothing to remove, which is no error.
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
  // A folder opens for reading and is turned down by its type, while opening it for writing
  // already fails in open(). The fifo has no other end: a plain read-only open of it would wait
  // for a writer, so these cases also show that the open does not hang.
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
    // An errno case is compared by the call it names, a plain error by its whole text, and no
    // error by "(none)".
    EXPECT_EQ(t && t->code == 0 ? t->what : call_of(t), c.what) << c.name << " " << c.writable;
    if (t) continue;
    // O_NONBLOCK must be off on the file handed out, whatever flags it was opened with. Descriptor
    // flags such as FD_CLOEXEC are separate from these status flags and need F_GETFD.
    const int flags = ::fcntl(file.native_handle(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << c.name;
    EXPECT_EQ(flags & O_ACCMODE, c.writable ? O_RDWR : O_RDONLY) << c.name;
    EXPECT_EQ(::fcntl(file.native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
  }
}

TEST_F(os_files_test, inode_info_and_truncation) {
  ::chmod(path("scan/target").c_str(), 0640);
  // The first entry is the access time, the second the modification time. With 999999999
  // nanoseconds, rounding would give 1234567891, so the expected 1234567890 shows that the
  // fraction is cut off and that the second entry is the one reported.
  const struct timespec times[2] = {{1000, 0}, {1234567890, 999999999}};
  ::utimensat(AT_FDCWD, path("scan/target").c_str(), times, 0);
  auto file = open_for_scan(path("scan/target"), true);

  const auto info = get_inode_info(file);
  EXPECT_EQ(info.size(), 12u);
  EXPECT_EQ(info.timestamp(), 1234567890u);
  // The attributes are the whole st_mode, file type included, not just the permission bits.
  EXPECT_EQ(info.attributes(), static_cast<std::uint64_t>(S_IFREG | 0640));

  // Cutting "target bytes" from 12 to 6 bytes leaves "target"; a size past the end, such as 100
  // below, makes the file longer.
  truncate(file, 6);
  EXPECT_EQ(read_file(path("scan/target")), "target");
  truncate(file, 100);
  EXPECT_EQ(get_inode_info(file).size(), 100u);
  // This size does not fit a signed 64-bit offset. Converted as it is, it would become -1, for
  // which ftruncate() reports EINVAL; callers are to see EFBIG, under the name of the same call.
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
  // The errno and call tell the cases apart. Another regular file at the name can be opened but is
  // not the same inode, so the refusal carries the name of the act, unlinkat. A symbolic link is
  // refused with ELOOP even though it leads to the very file that is open, and a missing name
  // fails in openat.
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
    // Taken after the change, so it holds the state the refused act has to preserve, inode numbers
    // included.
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
  // Renaming is allowed only within the file's own folder, and never onto another file. A path
  // with ".." or a relative one counts as elsewhere, and "scan/" ends in a slash and so has no
  // last name to rename to. Renaming a file to its own name succeeds and leaves it there.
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
    // "@target.vir" becomes the relative name "target.vir"; the other entries are put below the
    // temporary folder.
    const std::string to = c.new_path[0] == '@' ? c.new_path.substr(1) : path(c.new_path);
    const auto t = thrown([&] { rename_if_same(file, path("scan/target"), to); });
    EXPECT_EQ(t ? t->code : 0, c.code) << c.name;
    EXPECT_EQ(call_of(t), c.call) << c.name;
    EXPECT_EQ(read_file(path(c.renamed_to)), "target bytes") << c.name;
    // Successful renames change the entries, so only refused ones are compared with the snapshot.
    if (c.code != 0) {
      EXPECT_EQ(tree_snapshot(dir.path()), before) << c.name;
    }
  }
}

TEST_F(os_files_test, rename_if_same_refuses_a_name_that_changed) {
  // Holding the file open keeps its inode alive after the sibling has taken its name, so the two
  // can still be told apart.
  auto file = open_for_scan(path("scan/target"), false);
  ::rename(path("scan/sibling").c_str(), path("scan/target").c_str());
  const auto before = tree_snapshot(dir.path());
  const auto t = thrown([&] { rename_if_same(file, path("scan/target"), path("scan/target.vir")); });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->code, ENOENT);
  EXPECT_EQ(tree_snapshot(dir.path()), before);
}

// A process that may rename in the folder swaps the name with the sibling's
// between the check of the name and the act: the act fails and both files
// stay as the swap left them.
TEST_F(os_files_test, a_name_swapped_after_its_check_is_acted_on_nowhere) {
  // Each act is paired with the call its error has to name.
  const std::vector<std::pair<std::string, std::function<void(const file_t&)>>> acts = {
      {"unlinkat", [&](const file_t& file) { remove_if_same(file, path("scan/target")); }},
      {"renameat", [&](const file_t& file) { rename_if_same(file, path("scan/target"), path("scan/target.vir")); }},
  };
  for (const auto& [call, act] : acts) {
    SCOPED_TRACE(call);
    build_tree();
    auto file = open_for_scan(path("scan/target"), true);
    // Only the first call of the hook swaps. A second exchange would put the names back and hide
    // the first.
    int swaps = 0;
    before_checked_act = [&] {
      if (swaps++ == 0)
        ::renameat2(AT_FDCWD, path("scan/target").c_str(), AT_FDCWD, path("scan/sibling").c_str(), RENAME_EXCHANGE);
    };
    const auto t = thrown([&] { act(file); });
    before_checked_act = nullptr;
    ASSERT_TRUE(t);
    EXPECT_EQ(t->code, ENOENT);
    EXPECT_EQ(call_of(t), call);
    // The expected bytes are crossed because the swap itself stands; the act must neither undo it
    // nor touch either file.
    EXPECT_EQ(read_file(path("scan/target")), "sibling bytes");
    EXPECT_EQ(read_file(path("scan/sibling")), "target bytes");
    // Target, sibling, fifo and link make four entries, so neither a private name nor target.vir
    // was left behind.
    EXPECT_EQ(tree_snapshot(path("scan")).size(), 4u);
  }
}

// The checked acts while other processes change names around them: what
// each did, and where every file is afterwards. A file that cannot go back
// to its name stays where the act had it, and a Warning says where.
TEST_F(os_files_test, checked_acts_never_leave_a_file_unsaid) {
  // Removing first moves the file to a private name in the folder, replacing trades it there
  // against the copy, and renaming moves it straight to the new name. Each table entry changes
  // names at one or more of these stages and states the result, the files left and the Warning
  // expected.
  enum class act_k { remove, rename, replace };
  struct case_t {
    std::string name;
    act_k act;
    // Runs before the act, then just before it moves a name, then once it has.
    std::function<void()> setup;
    std::function<void()> before;
    std::function<void()> within;
    // `done` and `error` are independent: an act can be done and still report EMLINK, when the
    // name is gone but the bytes live on under another link.
    bool done;
    int error;
    // Whether the act says it left the target at its private name.
    bool left;
    // The regular files of scan/ afterwards, a private name as "<private>".
    std::map<std::string, std::string> after;
    // Where the Warning says a file was left, "" for no Warning.
    std::string logged_at;
    // Runs once the file has been checked for the last time, before its name goes.
    std::function<void()> before_unlink = {};
    // Runs once the name is gone, before the act looks where the bytes went.
    std::function<void()> after_unlink = {};
    // Whether a Warning says the bytes remain under another link.
    bool logged_linked = false;
  };
  // Finds the private name by its prefix, since the rest of it is not known beforehand. Gives an
  // empty string when the folder has none.
  auto private_entry = [this] {
    for (const auto& entry : std::filesystem::directory_iterator(path("scan")))
      if (entry.path().filename().string().rfind(private_name_prefix, 0) == 0) return entry.path().string();
    return std::string();
  };
  // The exchange is one step, so at no moment is either name missing.
  auto swap = [this] {
    ::renameat2(AT_FDCWD, path("scan/target").c_str(), AT_FDCWD, path("scan/sibling").c_str(), RENAME_EXCHANGE);
  };
  // Puts a new inode at the name, whether the name is free or taken. Writing to scan/target
  // directly would instead change the bytes of the file that is there, which in a replace is the
  // copy.
  auto save_again = [this] {
    write_file(path("scan/saving"), "saved again");
    ::rename(path("scan/saving").c_str(), path("scan/target").c_str());
  };
  auto second_link = [this] { ::link(path("scan/target").c_str(), path("other/link").c_str()); };
  // The process may open no more descriptors, until the act is over.
  auto no_descriptors = [] {
    // open() gives the lowest free number, and the soft limit is one above the highest number
    // allowed. If the probe gets 9, a limit of 9 makes the next open fail with EMFILE, while
    // descriptors already open keep working.
    const int probe = ::open("/", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is lowered. The hard limit stays, so the test may raise the soft one
    // again after the act.
    limit.rlim_cur = static_cast<rlim_t>(probe);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
  auto link_private = [&] { ::link(private_entry().c_str(), path("other/link").c_str()); };
  // Leaves the sibling's file at the private name, where the act then unlinks it, and the target's
  // file at scan/sibling. When the target gets its name back as well, both names show "target
  // bytes".
  auto swap_private = [&] {
    ::renameat2(AT_FDCWD, path("scan/sibling").c_str(), AT_FDCWD, private_entry().c_str(), RENAME_EXCHANGE);
  };
  // The private name taken by another file once the act removed it.
  std::string taken;
  // Keeps the path while the entry still exists; by the time take_private runs, the act has
  // removed it and private_entry() would find nothing.
  auto link_private_noted = [&] {
    taken = private_entry();
    link_private();
  };
  auto take_private = [&] { write_file(taken, "taker"); };
  const std::string target = "target bytes";
  const std::string sibling = "sibling bytes";
  const std::string saved = "saved again";
  // The swapped cases trace like this: the exchange puts the sibling's file at the target name,
  // the act moves that file and finds it is not the expected one, and it has to go back. If
  // save_again has taken the name meanwhile, going back fails with EEXIST and the file stays where
  // it was moved. `left` is false there, because the file left behind is not the target.
  const std::vector<case_t> cases = {
      {"remove", act_k::remove, {}, {}, {}, true, 0, false, {{"sibling", sibling}}, ""},
      {"remove a file with another link", act_k::remove, second_link, {}, {}, false, EMLINK, false,
       {{"target", target}, {"sibling", sibling}}, ""},
      {"remove, the file linked and the name saved again once moved", act_k::remove, {}, {},
       [&] {
         ::link(private_entry().c_str(), path("other/link").c_str());
         // The extra link forbids the removal, and the file saved here blocks the way back, so the
         // target itself stays at the private name and `left` is true.
         save_again();
       },
       false, EMLINK, true, {{"target", saved}, {"<private>", target}, {"sibling", sibling}}, "<private>"},
      {"remove, the name swapped, then saved again once moved", act_k::remove, {}, swap, save_again, false, ENOENT,
       false, {{"target", saved}, {"<private>", sibling}, {"sibling", target}}, "<private>"},
      {"rename", act_k::rename, {}, {}, {}, true, 0, false, {{"target.vir", target}, {"sibling", sibling}}, ""},
      {"rename, the name swapped, then saved again once moved", act_k::rename, {}, swap, save_again, false, ENOENT,
       false, {{"target", saved}, {"target.vir", sibling}, {"sibling", target}}, "target.vir"},
      {"replace", act_k::replace, {}, {}, {}, true, 0, false, {{"target", "copy bytes"}, {"sibling", sibling}}, ""},
      {"replace a file with another link", act_k::replace, second_link, {}, {}, false, EMLINK, false,
       {{"target", target}, {"sibling", sibling}}, ""},
      {"replace, the name swapped", act_k::replace, {}, swap, {}, false, ENOENT, false,
       {{"target", sibling}, {"sibling", target}}, ""},
      {"replace, the name saved again once traded", act_k::replace, {}, {}, save_again, false, EEXIST, true,
       {{"target", saved}, {"<private>", target}, {"sibling", sibling}}, "<private>"},
      // A link made, or another file put at the private name, after the last
      // check: the file's bytes stay, so it gets its name back and the act
      // is refused. The file swapped in is gone.
      {"remove, the file linked after its last check", act_k::remove, {}, {}, {}, false, EMLINK, false,
       {{"target", target}, {"sibling", sibling}}, "", link_private},
      {"remove, the sibling put at the private name after its last check", act_k::remove, {}, {}, {}, false, EMLINK,
       false, {{"target", target}, {"sibling", target}}, "", swap_private},
      {"replace, the file linked after its last check", act_k::replace, {}, {}, {}, false, EMLINK, false,
       {{"target", target}, {"sibling", sibling}}, "", link_private},
      {"replace, the sibling put at the private name after its last check", act_k::replace, {}, {}, {}, false,
       EMLINK, false, {{"target", target}, {"sibling", target}}, "", swap_private},
      // ... and when the private name is taken before the file can get it
      // back, the name is gone and the bytes stay under the link: done, and
      // no cure.
      {"remove, the file linked after its last check, its private name taken once removed", act_k::remove, {}, {},
       {}, true, EMLINK, false, {{"<private>", "taker"}, {"sibling", sibling}}, "", link_private_noted, take_private,
       true},
      {"replace, the file linked after its last check, its private name taken once removed", act_k::replace, {}, {},
       {}, true, EMLINK, false, {{"target", "copy bytes"}, {"<private>", "taker"}, {"sibling", sibling}}, "",
       link_private_noted, take_private, true},
      // The file out of its name cannot be held or removed: it goes back.
      {"remove, no descriptor left once moved", act_k::remove, {}, {}, no_descriptors, false, EMFILE, false,
       {{"target", target}, {"sibling", sibling}}, ""},
      {"replace, no descriptor left once traded", act_k::replace, {}, {}, no_descriptors, false, EMFILE, false,
       {{"target", target}, {"sibling", sibling}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build_tree();
    std::filesystem::remove(path("other/link"));
    write_file(path("other/copy"), "copy bytes");
    struct stat status {};
    ASSERT_EQ(::stat(path("scan/target").c_str(), &status), 0);
    // Taken before setup and hooks run, so it names the original file whatever is put at the name
    // later.
    const auto identity = identity_of(status);
    const descriptor_t copy(::open(path("other/copy").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(copy);
    ASSERT_EQ(::fstat(copy.get(), &status), 0);
    const auto copy_identity = identity_of(status);
    // Opened before a case can use up the descriptors. The acts work relative to this folder and
    // need no path.
    const descriptor_t folder = open_folder(path("scan"));

    vx::test::log_lines_t log;
    // Setup comes after the identity is taken and before the hooks are set, so it stands for a
    // change made before the act begins.
    if (c.setup) c.setup();
    before_checked_act = c.before;
    within_checked_act = c.within;
    before_checked_unlink = c.before_unlink;
    after_checked_unlink = c.after_unlink;
    // Saved for the cases that lower the limit. It is restored right after the act, because the
    // checks below open files and folders themselves.
    struct rlimit descriptors {};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    act_result_t result;
    switch (c.act) {
      case act_k::remove: result = remove_checked(folder.get(), "target", identity); break;
      case act_k::rename: result = rename_checked(folder.get(), "target", identity, folder.get(), "target.vir"); break;
      case act_k::replace: result = replace_checked(folder.get(), "target", identity, copy.get(), copy_identity); break;
    }
    // Cleared before any check, so that no hook of this case can run in the next one or after the
    // lambdas' captures are gone.
    before_checked_act = nullptr;
    within_checked_act = nullptr;
    before_checked_unlink = nullptr;
    after_checked_unlink = nullptr;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);

    EXPECT_EQ(result.done, c.done);
    EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
    std::string left = private_entry();
    // Keeps the last part of the path. For an empty string rfind() gives npos, and npos + 1 wraps
    // to 0, so the result is empty as well.
    left = left.substr(left.rfind('/') + 1);
    EXPECT_EQ(result.left_at, c.left ? left : "");
    std::map<std::string, std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(path("scan"))) {
      // Skips the fifo, which would block a read, and the link, which symlink_status() does not
      // follow; otherwise the target's bytes would be listed twice.
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(entry.path()))) continue;
      std::string name = entry.path().filename().string();
      // The real private name cannot be written in the table, so a fixed word stands for it.
      if (name.rfind(private_name_prefix, 0) == 0) name = "<private>";
      after[name] = read_file(entry.path().string());
    }
    EXPECT_EQ(after, c.after);
    const auto lines = log.starting_with("Warning: Remote scan: ");
    // Exactly one Warning is expected when a file is left or its bytes remain, and none otherwise.
    // ASSERT stops here on a mismatch, so lines[0] below exists.
    ASSERT_EQ(lines.size(), c.logged_at.empty() && !c.logged_linked ? 0u : 1u);
    // The Warning names the folder by its resolved path, which can differ from path("scan") when a
    // link is on the way.
    const std::string real = std::filesystem::canonical(path("scan")).string();
    // `left` holds the right name here because take_private made a new file at the private name
    // just removed.
    if (c.logged_linked)
      EXPECT_EQ(lines[0], "Warning: Remote scan: the file removed at " + real + "/" + left +
                              " has another link, so its bytes remain under that name");
    if (!c.logged_at.empty()) {
      // The message starts from the target's name even when the file moved was the sibling swapped
      // into it, since that is the name it was taken from.
      EXPECT_EQ(lines[0], "Warning: Remote scan: a file moved from " + real +
                              "/target could not go back (File exists); it is left at " + real + "/" +
                              (c.logged_at == "<private>" ? left : c.logged_at));
    }
  }
}

// A copy takes the access ACL of the file it replaces, and loses one it had
// when the file has none.
TEST_F(os_files_test, access_acls_are_copied) {
  const std::string acl_name = "system.posix_acl_access";
  // user::rw- group::r-- other::--- with user:<uid + 1>:rw- and mask::rw-.
  std::string acl = {2, 0, 0, 0};
  // Appends one 8-byte entry: tag and permissions in two bytes each, then the id in four, low byte
  // first. The string is built from a list of characters because a literal would end at its first
  // zero byte. Five entries after the 4-byte head make 44 bytes.
  auto entry = [&](int tag, int perm, std::uint32_t id) {
    acl += std::string{static_cast<char>(tag), 0, static_cast<char>(perm), 0};
    for (int i = 0; i < 4; ++i) acl += static_cast<char>((id >> (8 * i)) & 0xFF);
  };
  // The order matters: the kernel refuses an ACL whose entries are not sorted owner, named user,
  // group, mask, other. The id of all ones marks entries that name nobody.
  entry(0x01, 6, 0xFFFFFFFF);
  entry(0x02, 6, ::getuid() + 1);
  entry(0x04, 4, 0xFFFFFFFF);
  entry(0x10, 6, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  ASSERT_EQ(::setxattr(path("scan/target").c_str(), acl_name.c_str(), acl.data(), acl.size(), 0), 0)
      << "no access ACL on the test folder's file system";
  auto from = open_for_scan(path("scan/target"), false);
  auto to = open_for_scan(path("scan/sibling"), true);
  ASSERT_TRUE(copy_access_acl(from.native_handle(), to.native_handle()));
  char got[256];
  const ssize_t size = ::getxattr(path("scan/sibling").c_str(), acl_name.c_str(), got, sizeof got);
  ASSERT_GT(size, 0);
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(size)), acl);
  struct stat status {};
  ASSERT_EQ(::stat(path("scan/sibling").c_str(), &status), 0);
  // The group entry itself grants only read, which would be 0040; 0060 shows that the mask came
  // along.
  EXPECT_EQ(status.st_mode & 0070, 0060u) << "the group bits are the ACL's mask";

  // And back: the other file has none, so the copy loses it.
  auto plain = open_for_scan(path("other/victim"), false);
  // A source without an ACL is a success, not an error, and must clear what the copy had.
  ASSERT_TRUE(copy_access_acl(plain.native_handle(), to.native_handle()));
  EXPECT_LT(::getxattr(path("scan/sibling").c_str(), acl_name.c_str(), got, sizeof got), 0);
}

TEST_F(os_files_test, temp_files) {
  auto temp = make_temp_file(dir.path());
  EXPECT_EQ(temp.path.rfind(dir.path() + "/tmp-", 0), 0u) << temp.path;
  // "/tmp-" is 5 characters and mkstemp() fills in 6 more, which makes 11.
  EXPECT_EQ(temp.path.size(), dir.path().size() + 11);
  struct stat status {};
  ASSERT_EQ(::stat(temp.path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFREG | 0600));
  // Writing through the descriptor and reading by path shows that both mean the same file.
  EXPECT_EQ(::write(temp.file.native_handle(), "abc", 3), 3);
  EXPECT_EQ(read_file(temp.path), "abc");

  const auto t = thrown([&] { make_temp_file(path("missing")); });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->code, ENOENT);
  EXPECT_EQ(call_of(t), "mkstemp");
}

TEST(os_paths, split_path_cases) {
  struct case_t {
    std::string path;
    std::optional<split_path_t> split;
  };
  // The split works on the text alone. A bare name lies in ".", and a file directly below the root
  // keeps "/" as its folder. An empty path and one ending in a slash, "." or ".." name no entry
  // and give nothing, while ".b" is an ordinary name.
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
  // Repeated slashes do not matter, but ".." is not resolved: if b were a link, "/a/b/.." could be
  // a folder other than "/a".
  EXPECT_TRUE(same_folder("/a//b", "/a/b"));
  EXPECT_FALSE(same_folder("/a/b/..", "/a"));
  EXPECT_FALSE(same_folder("/a/b", "/a/c"));
  EXPECT_FALSE(same_folder(".", "/a"));
}

}  // namespace
}  // namespace vx::channel::engine::os
