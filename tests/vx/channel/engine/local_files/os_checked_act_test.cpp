#include "vx/channel/engine/local_files/os_checked_act.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/engine/local_files/access_acl.hpp"           // tests/vx/channel/engine
#include "vx/channel/engine/local_files/refused_system_call.hpp"  // tests/vx/channel/engine
#include "vx/channel/engine/local_files/tree_snapshot.hpp"        // tests/vx/channel/engine

namespace vx::channel::engine::os {
namespace {

using test::read_file;
using test::write_file;

std::string holds_text(name_holds_k holds) {
  switch (holds) {
    case name_holds_k::file: return "file";
    case name_holds_k::copy: return "copy";
    case name_holds_k::other: return "other";
  }
  return "?";
}

std::string at_text(file_at_k at) {
  switch (at) {
    case file_at_k::name: return "name";
    case file_at_k::new_name: return "new name";
    case file_at_k::private_name: return "private name";
    case file_at_k::removed: return "removed";
    case file_at_k::other_link: return "other link";
    case file_at_k::elsewhere: return "elsewhere";
  }
  return "?";
}

// scan/{target, sibling} and other/copy, the copy that a replacement puts in.
class checked_act_test : public ::testing::Test {
public:
  std::string path(const std::string& name) const { return dir.file(name); }

  void build_tree() {
    for (const char* folder : {"scan", "other"}) {
      std::filesystem::remove_all(path(folder));
      ::mkdir(path(folder).c_str(), 0755);
    }
    write_file(path("scan/target"), "target bytes");
    write_file(path("scan/sibling"), "sibling bytes");
    write_file(path("other/copy"), "copy bytes");
  }

  // The private name now in scan/, or "" when there is none.
  std::string private_entry() const {
    for (const auto& entry : std::filesystem::directory_iterator(path("scan")))
      if (entry.path().filename().string().rfind(private_name_prefix, 0) == 0) return entry.path().filename().string();
    return {};
  }

  vx::test::temp_dir_t dir;
};

// The checked acts while other processes change names around them: what
// each says it did step by step, where every file is afterwards, and the
// Warning that says where a file went that the act could not bring back.
TEST_F(checked_act_test, checked_acts_never_leave_a_file_unsaid) {
  enum class act_k { remove, rename, replace };
  struct case_t {
    std::string name;
    act_k act;
    // Runs before the act; the hooks run within it.
    std::function<void()> setup;
    act_hooks_t hooks;
    // What the act says: what its name holds, where the file is and under
    // which name ("<private>" for the act's private name), and its error.
    name_holds_k holds;
    file_at_k at;
    std::string at_name;
    int error;
    // The regular files of scan/ afterwards, a private name as "<private>".
    std::map<std::string, std::string> after;
    // The Warning: "left", "moved on" or "linked", and the name it gives; "" for none.
    std::string warned = {};
  };
  // The private name the act used, noted by a hook before it goes.
  std::string noted;
  auto note = [&] { noted = private_entry(); };
  auto swap = [this] {
    ::renameat2(AT_FDCWD, path("scan/target").c_str(), AT_FDCWD, path("scan/sibling").c_str(), RENAME_EXCHANGE);
  };
  auto save_again = [this] {
    write_file(path("scan/saving"), "saved again");
    ::rename(path("scan/saving").c_str(), path("scan/target").c_str());
  };
  auto second_link = [this] { ::link(path("scan/target").c_str(), path("other/link").c_str()); };
  // The process may open no more descriptors, until the act is over.
  auto no_descriptors = [] {
    const int probe = ::open("/", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(probe);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
  auto link_private = [&] {
    note();
    ::link(path("scan/" + noted).c_str(), path("other/link").c_str());
  };
  auto swap_private = [&] {
    note();
    ::renameat2(AT_FDCWD, path("scan/sibling").c_str(), AT_FDCWD, path("scan/" + noted).c_str(), RENAME_EXCHANGE);
  };
  // Another process moves what the act put at its private name on to scan/moved.
  auto move_private = [&] {
    note();
    ::rename(path("scan/" + noted).c_str(), path("scan/moved").c_str());
  };
  auto move_renamed = [this] { ::rename(path("scan/target.vir").c_str(), path("scan/moved").c_str()); };
  // Another process moves what the name holds on to scan/moved.
  auto move_named = [this] { ::rename(path("scan/target").c_str(), path("scan/moved").c_str()); };
  // The private name taken by another file once the act removed it.
  auto take_private = [&] { write_file(path("scan/" + noted), "taker"); };
  const std::string target = "target bytes";
  const std::string sibling = "sibling bytes";
  const std::string saved = "saved again";
  const std::string copy = "copy bytes";
  using h = name_holds_k;
  using f = file_at_k;
  const std::vector<case_t> cases = {
      {"remove", act_k::remove, {}, {}, h::other, f::removed, "", 0, {{"sibling", sibling}}},
      {"remove a file with another link", act_k::remove, second_link, {}, h::file, f::name, "", EMLINK,
       {{"target", target}, {"sibling", sibling}}},
      {"remove, the file linked and the name saved again once moved", act_k::remove, {},
       {.after_move = [&] {
          link_private();
          save_again();
        }},
       h::other, f::private_name, "<private>", EMLINK, {{"target", saved}, {"<private>", target}, {"sibling", sibling}},
       "left <private>"},
      // What the act moved was another file: it never had the file itself.
      {"remove, the name swapped, then saved again once moved", act_k::remove, {},
       {.before_move = swap, .after_move = save_again}, h::other, f::elsewhere, "", ENOENT,
       {{"target", saved}, {"<private>", sibling}, {"sibling", target}}, "left <private>"},
      {"rename", act_k::rename, {}, {}, h::other, f::new_name, "target.vir", 0,
       {{"target.vir", target}, {"sibling", sibling}}},
      {"rename, the name swapped, then saved again once moved", act_k::rename, {},
       {.before_move = swap, .after_move = save_again}, h::other, f::elsewhere, "", ENOENT,
       {{"target", saved}, {"target.vir", sibling}, {"sibling", target}}, "left target.vir"},
      {"replace", act_k::replace, {}, {}, h::copy, f::removed, "", 0, {{"target", copy}, {"sibling", sibling}}},
      {"replace a file with another link", act_k::replace, second_link, {}, h::file, f::name, "", EMLINK,
       {{"target", target}, {"sibling", sibling}}},
      {"replace, the name swapped", act_k::replace, {}, {.before_move = swap}, h::other, f::elsewhere, "", ENOENT,
       {{"target", sibling}, {"sibling", target}}},
      {"replace, the name saved again once traded", act_k::replace, {}, {.after_move = save_again}, h::other,
       f::private_name, "<private>", ENOENT, {{"target", saved}, {"<private>", target}, {"sibling", sibling}},
       "left <private>"},
      // The file linked after its last check gets its private name back, but
      // its name was saved again: it stays out, and the act keeps its reason.
      {"replace, the file linked and the name saved again after its last check", act_k::replace, {},
       {.before_unlink =
            [&] {
              link_private();
              save_again();
            }},
       h::other, f::private_name, "<private>", EMLINK, {{"target", saved}, {"<private>", target}, {"sibling", sibling}},
       "left <private>"},
      // The copy taken from the name once traded: the name is free, so the
      // file goes back to it rather than staying at the private name.
      {"replace, the copy removed from the name once traded", act_k::replace, {},
       {.after_move = [this] { ::unlink(path("scan/target").c_str()); }}, h::file, f::name, "", ENOENT,
       {{"target", target}, {"sibling", sibling}}},
      // A link made, or another file put at the private name, after the last
      // check: the file's bytes stay, so it gets its name back and the act
      // is refused. The file swapped in is gone.
      {"remove, the file linked after its last check", act_k::remove, {}, {.before_unlink = link_private}, h::file,
       f::name, "", EMLINK, {{"target", target}, {"sibling", sibling}}},
      {"remove, the sibling put at the private name after its last check", act_k::remove, {},
       {.before_unlink = swap_private}, h::file, f::name, "", EMLINK, {{"target", target}, {"sibling", target}}},
      {"replace, the file linked after its last check", act_k::replace, {}, {.before_unlink = link_private}, h::file,
       f::name, "", EMLINK, {{"target", target}, {"sibling", sibling}}},
      {"replace, the sibling put at the private name after its last check", act_k::replace, {},
       {.before_unlink = swap_private}, h::file, f::name, "", EMLINK, {{"target", target}, {"sibling", target}}},
      // A file saved over the private name after the last check ends a file
      // with no other name as the removal would: the act counts as done.
      {"remove, a file saved over the private name after its last check", act_k::remove, {},
       {.before_unlink =
            [&] {
              note();
              write_file(path("scan/saving"), "saved");
              ::rename(path("scan/saving").c_str(), path("scan/" + noted).c_str());
            }},
       h::other, f::removed, "", 0, {{"sibling", sibling}}},
      // ... and when the private name is taken before the file can get it
      // back, the name is gone and the bytes stay under the link: not done.
      {"remove, the file linked after its last check, its private name taken once removed", act_k::remove, {},
       {.before_unlink = link_private, .after_unlink = take_private}, h::other, f::other_link, "<private>", EMLINK,
       {{"<private>", "taker"}, {"sibling", sibling}}, "linked <private>"},
      {"replace, the file linked after its last check, its private name taken once removed", act_k::replace, {},
       {.before_unlink = link_private, .after_unlink = take_private}, h::copy, f::other_link, "<private>", EMLINK,
       {{"target", copy}, {"<private>", "taker"}, {"sibling", sibling}}, "linked <private>"},
      // Moved on by another process from where the act had it: not done, and
      // the Warning says where the act last had it.
      {"remove, the parked file moved on", act_k::remove, {}, {.after_move = move_private}, h::other, f::elsewhere,
       "<private>", ENOENT, {{"moved", target}, {"sibling", sibling}}, "moved on <private>"},
      {"remove, the parked file moved on after its last check", act_k::remove, {}, {.before_unlink = move_private},
       h::other, f::elsewhere, "<private>", ENOENT, {{"moved", target}, {"sibling", sibling}}, "moved on <private>"},
      {"rename, the renamed file moved on", act_k::rename, {}, {.after_move = move_renamed}, h::other, f::elsewhere,
       "target.vir", ENOENT, {{"moved", target}, {"sibling", sibling}}, "moved on target.vir"},
      {"replace, the file traded out moved on", act_k::replace, {}, {.after_move = move_private}, h::copy,
       f::elsewhere, "<private>", ENOENT, {{"target", copy}, {"moved", target}, {"sibling", sibling}},
       "moved on <private>"},
      // The copy moved on from the name once traded: the name is free, so
      // the file goes back to it.
      {"replace, the copy moved on once traded", act_k::replace, {}, {.after_move = move_named}, h::file, f::name, "",
       ENOENT, {{"target", target}, {"moved", copy}, {"sibling", sibling}}},
      // The file out of its name cannot be held or removed: it goes back.
      {"remove, no descriptor left once moved", act_k::remove, {}, {.after_move = no_descriptors}, h::file, f::name, "",
       EMFILE, {{"target", target}, {"sibling", sibling}}},
      {"replace, no descriptor left once traded", act_k::replace, {}, {.after_move = no_descriptors}, h::file,
       f::name, "", EMFILE, {{"target", target}, {"sibling", sibling}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build_tree();
    noted.clear();
    struct stat status {};
    ASSERT_EQ(::stat(path("scan/target").c_str(), &status), 0);
    const auto identity = identity_of(status);
    const descriptor_t file(::open(path("scan/target").c_str(), O_RDONLY | O_CLOEXEC));
    const descriptor_t copy_fd(::open(path("other/copy").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file && copy_fd);
    ASSERT_EQ(::fstat(copy_fd.get(), &status), 0);
    const auto copy_identity = identity_of(status);
    const descriptor_t folder = open_folder(path("scan"));
    const descriptor_t copy_folder = open_folder(path("other"));

    vx::test::log_lines_t log;
    if (c.setup) c.setup();
    struct rlimit descriptors {};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    const checked_act_t acts(c.hooks);
    act_outcome_t outcome;
    switch (c.act) {
      case act_k::remove: outcome = acts.remove(folder.get(), "target", identity); break;
      case act_k::rename: outcome = acts.rename(folder.get(), "target", identity, folder.get(), "target.vir"); break;
      case act_k::replace:
        outcome = acts.replace(folder.get(), "target", identity, file.get(),
                               {copy_fd.get(), copy_identity, copy_folder.get(), "copy"});
        break;
    }
    ::setrlimit(RLIMIT_NOFILE, &descriptors);

    const std::string private_name = noted.empty() ? private_entry() : noted;
    auto named = [&](const std::string& name) { return name == "<private>" ? private_name : name; };
    EXPECT_EQ(holds_text(outcome.name), holds_text(c.holds));
    EXPECT_EQ(at_text(outcome.file), at_text(c.at));
    EXPECT_EQ(outcome.file_name, named(c.at_name));
    EXPECT_EQ(outcome.error, c.error) << std::strerror(outcome.error);
    EXPECT_EQ(outcome.done(), c.error == 0);
    std::map<std::string, std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(path("scan"))) {
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(entry.path()))) continue;
      std::string name = entry.path().filename().string();
      if (name.rfind(private_name_prefix, 0) == 0) name = "<private>";
      after[name] = read_file(entry.path().string());
    }
    EXPECT_EQ(after, c.after);
    const auto lines = log.starting_with("Warning: Remote scan: ");
    ASSERT_EQ(lines.size(), c.warned.empty() ? 0u : 1u);
    if (c.warned.empty()) continue;
    const std::string real = std::filesystem::canonical(path("scan")).string();
    const std::string kind = c.warned.substr(0, c.warned.rfind(' '));
    const std::string at = real + "/" + named(c.warned.substr(c.warned.rfind(' ') + 1));
    if (kind == "left")
      EXPECT_EQ(lines[0], "Warning: Remote scan: a file moved from " + real +
                              "/target could not go back (File exists); it is left at " + at);
    else if (kind == "moved on")
      EXPECT_EQ(lines[0], "Warning: Remote scan: a file moved from " + real +
                              "/target was moved on by another process; the daemon last had it at " + at);
    else
      EXPECT_EQ(lines[0], "Warning: Remote scan: the file removed at " + at +
                              " has another link, so its bytes remain under that name");
  }
}

// A copy takes the file's owner, permission bits without set-user-ID, and
// access ACL only as it goes in, and only while its private name is its only
// name: its temporary name is gone by then. A copy refused, or traded back
// out, is the daemon's own again, with a new temporary file's mode and no
// ACL, back at its temporary name while it still has a name to be reached by.
TEST_F(checked_act_test, a_copy_takes_the_files_owner_only_as_it_goes_in) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  const std::string acl_name = "system.posix_acl_access";
  struct case_t {
    std::string name;
    std::function<void()> setup;
    act_hooks_t hooks;
    int error;
    // The copy's owner and mode afterwards, and whether it has an ACL.
    uid_t owner;
    mode_t mode;
    bool acl = false;
    // Another process removed the copy's last name: it cannot be named again.
    bool unnamed = false;
  };
  auto move_named = [this] { ::rename(path("scan/target").c_str(), path("scan/moved").c_str()); };
  auto remove_named = [this] { ::unlink(path("scan/target").c_str()); };
  // The file traded out gets a second name after its last check, so the
  // trade is undone and the copy goes back out.
  auto link_private = [this] { ::link(path("scan/" + private_entry()).c_str(), path("other/link").c_str()); };
  const uid_t daemon = ::geteuid();
  const std::vector<case_t> cases = {
      {"replace", {}, {}, 0, 4242, 0750, true},
      {"refused for another link", [this] { ::link(path("scan/target").c_str(), path("other/link").c_str()); }, {},
       EMLINK, daemon, 0600},
      {"the name moved on before the trade", {}, {.before_move = move_named}, ENOENT, daemon, 0600},
      {"traded back, the file linked after its last check", {}, {.before_unlink = link_private}, EMLINK, daemon, 0600},
      {"traded back, the copy moved on", {}, {.after_move = move_named}, ENOENT, daemon, 0600},
      {"the copy has a name besides its temporary one",
       [this] { ::link(path("other/copy").c_str(), path("other/copy.link").c_str()); }, {}, EMLINK, daemon, 0600},
      {"traded back for a link made after the last check", {}, {.before_unlink = link_private}, EMLINK, daemon, 0600},
      {"traded back as the copy left the name", {}, {.after_move = remove_named}, ENOENT, daemon, 0600, false, true},
      // The copy has taken the file's owner by then.
      {"the trade fails as the name goes", {}, {.before_move = remove_named}, ENOENT, daemon, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build_tree();
    ASSERT_EQ(::chown(path("scan/target").c_str(), 4242, 4242), 0);
    const std::string acl = test::access_acl(4343);
    ASSERT_EQ(::setxattr(path("scan/target").c_str(), acl_name.c_str(), acl.data(), acl.size(), 0), 0)
        << "no access ACL on the test folder's file system: " << std::strerror(errno);
    ::chmod(path("scan/target").c_str(), 04750);
    ::chmod(path("other/copy").c_str(), 0600);
    if (c.setup) c.setup();
    struct stat status {};
    ASSERT_EQ(::stat(path("scan/target").c_str(), &status), 0);
    const auto identity = identity_of(status);
    const descriptor_t file(::open(path("scan/target").c_str(), O_RDONLY | O_CLOEXEC));
    const descriptor_t copy_fd(::open(path("other/copy").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::fstat(copy_fd.get(), &status), 0);
    const descriptor_t folder = open_folder(path("scan"));
    const descriptor_t copy_folder = open_folder(path("other"));
    // While the copy is traded in, no name but its private one reaches it.
    act_hooks_t hooks = c.hooks;
    std::vector<std::string> names_in_trade;
    hooks.after_move = [&] {
      for (const char* name : {"other/copy", "other/copy.link"})
        if (::access(path(name).c_str(), F_OK) == 0) names_in_trade.push_back(name);
      if (c.hooks.after_move) c.hooks.after_move();
    };
    const auto outcome = checked_act_t(hooks).replace(folder.get(), "target", identity, file.get(),
                                                      {copy_fd.get(), identity_of(status), copy_folder.get(), "copy"});
    EXPECT_EQ(outcome.error, c.error) << std::strerror(outcome.error);
    EXPECT_EQ(names_in_trade, std::vector<std::string>{});
    ASSERT_EQ(::fstat(copy_fd.get(), &status), 0);
    EXPECT_EQ(status.st_uid, c.owner);
    EXPECT_EQ(status.st_gid, c.owner == 4242 ? 4242 : ::getegid());
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    EXPECT_EQ(::fgetxattr(copy_fd.get(), acl_name.c_str(), nullptr, 0) > 0, c.acl);
    // A copy that went in has no temporary name left; one given back has it
    // again, unless nothing named it any more.
    struct stat named {};
    const bool at_temporary_name = ::lstat(path("other/copy").c_str(), &named) == 0 && named.st_ino == status.st_ino;
    EXPECT_EQ(at_temporary_name, c.error != 0 && !c.unnamed);
  }
}

// Makes renameat2 with any flag fail with EINVAL in this process, as a FUSE
// file system answers it; a plain rename still works.
bool refuse_rename_flags() { return test::refuse_system_call(__NR_renameat2, EINVAL, 4); }

// On a file system that refuses the flags of renameat2, every act is refused
// at its first move: each file stays at its name, and a copy's private link
// goes again.
TEST_F(checked_act_test, a_file_system_that_refuses_rename_flags_leaves_every_file_at_its_name) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  build_tree();
  // As a temporary file is made.
  ::chmod(path("other/copy").c_str(), 0600);
  const auto before = test::tree_snapshot(dir.path());
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The acts run in a child, whose filter goes with it.
    ::close(answers[0]);
    std::string said = refuse_rename_flags() ? "" : "no filter";
    struct stat status {};
    ::stat(path("scan/target").c_str(), &status);
    const auto identity = identity_of(status);
    const descriptor_t file(::open(path("scan/target").c_str(), O_RDONLY | O_CLOEXEC));
    const descriptor_t copy_fd(::open(path("other/copy").c_str(), O_RDONLY | O_CLOEXEC));
    ::fstat(copy_fd.get(), &status);
    const descriptor_t folder = open_folder(path("scan"));
    const descriptor_t copy_folder = open_folder(path("other"));
    const checked_act_t acts;
    for (const auto& outcome : {acts.remove(folder.get(), "target", identity),
                                acts.rename(folder.get(), "target", identity, folder.get(), "target.vir"),
                                acts.replace(folder.get(), "target", identity, file.get(),
                                             {copy_fd.get(), identity_of(status), copy_folder.get(), "copy"})})
      said += holds_text(outcome.name) + " " + at_text(outcome.file) + " " + std::strerror(outcome.error) + ";";
    (void)!::write(answers[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(answers[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(answers[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(answers[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(said, "file name Invalid argument;file name Invalid argument;file name Invalid argument;");
  EXPECT_EQ(test::tree_snapshot(dir.path()), before);
}

}  // namespace
}  // namespace vx::channel::engine::os
