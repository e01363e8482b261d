// The temporary files a killed daemon left: only regular files with the
// names the daemon gives are removed, only from a folder of this user that
// nobody else may write in, and only by the daemon that finds the folder
// free; a claim that finds the folder's lock held alone waits, never blocks.

#include "vx/channel/engine/local_files/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vx/channel/engine/local_files/lone_lock_holder.hpp"
#include "vx/channel/engine/local_files/temp_file_names.hpp"

namespace vx::channel::engine {
namespace {

using namespace std::chrono_literals;

enum class leftover_kind_t { own_file, symlink_to_file, folder, fifo, other_users_file };

struct leftover_case_t {
  const char* name;
  leftover_kind_t kind;
  bool removed;
};

TEST(Leftovers, OnlyRegularFilesOfTheDaemonsNamesGo)
{
  using kind = leftover_kind_t;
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
      // A cured copy given its original's owner, left by a crash before the
      // act put it back.
      {"tmp-others", kind::other_users_file, true},
  };
  vx::test::temp_dir_t dir;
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
      std::ofstream(path + "/tmp-inside") << "x";
      break;
    case kind::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case kind::other_users_file:
      // Only root can give a file away; others see this case skipped.
      if (!root) continue;
      std::ofstream(path) << "cured copy of another user's file";
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      break;
    }
    if (c.removed) ++expected;
  }

  std::optional<temp_dir_claim_t> claim(dir.path());
  EXPECT_EQ(claim->outcome(), temp_dir_claim_t::outcome_t::cleaned);
  EXPECT_EQ(claim->removed(), expected);
  for (const auto& c : cases) {
    if (c.kind == kind::other_users_file && !root) continue;
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(dir.file(c.name))), c.removed) << c.name;
  }
  EXPECT_EQ(vx::test::read_file(target), "keep");
  EXPECT_TRUE(std::filesystem::exists(dir.file("tmp-folder/tmp-inside")));
  // Nothing more the second time, and a folder that is not there is quiet.
  claim.reset();
  EXPECT_EQ(temp_dir_claim_t(dir.path()).removed(), 0u);
  EXPECT_EQ(temp_dir_claim_t(dir.file("missing")).outcome(), temp_dir_claim_t::outcome_t::unusable);
}

TEST(Leftovers, AFolderGivenAsASymlinkIsItsTarget)
{
  vx::test::temp_dir_t dir;
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("alias"));
  std::ofstream(dir.file("real/tmp-Abc123")) << "x";
  EXPECT_EQ(temp_dir_claim_t(dir.file("alias")).removed(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("real/tmp-Abc123")));
}

TEST(Leftovers, OnlyAFolderOfOursThatNobodyElseMayWriteInIsCleaned)
{
  const uid_t self = 1000;
  struct case_t {
    uid_t owner;
    mode_t mode;
    temp_dir_kind_t kind;
  };
  const case_t cases[] = {
      {self, S_IFDIR | 0700, temp_dir_kind_t::own},
      {self, S_IFDIR | 0755, temp_dir_kind_t::own},
      {self, S_IFDIR | 0500, temp_dir_kind_t::own},
      {self, S_IFDIR | 0770, temp_dir_kind_t::others_may_write},
      {self, S_IFDIR | 0702, temp_dir_kind_t::others_may_write},
      {self, S_IFDIR | 0777, temp_dir_kind_t::others_may_write},
      {self, S_IFDIR | 01700, temp_dir_kind_t::others_may_write},
      {self, S_IFDIR | 01777, temp_dir_kind_t::others_may_write},
      {0, S_IFDIR | 0700, temp_dir_kind_t::not_owned},
      {1001, S_IFDIR | 0755, temp_dir_kind_t::not_owned},
      {1001, S_IFDIR | 01777, temp_dir_kind_t::not_owned},
  };
  for (const case_t& c : cases)
    EXPECT_EQ(check_temp_dir(c.owner, c.mode, self), c.kind) << c.owner << " " << std::oct << c.mode;
}

// Restores the working directory a case changed.
class working_directory_t {
public:
  working_directory_t() : saved_(std::filesystem::current_path()) {}
  ~working_directory_t() { std::filesystem::current_path(saved_); }
  working_directory_t(const working_directory_t&) = delete;
  working_directory_t& operator=(const working_directory_t&) = delete;

private:
  std::filesystem::path saved_;
};

// Files of another daemon's that it still uses, or leftovers.
void plant_live_files(const std::string& folder)
{
  std::ofstream(folder + "/tmp-AbCd12") << "live copy of a peer's file";
  std::ofstream(folder + "/vx-channel-engine-QWErty") << "live file of a cure";
}

// Each case puts a leftover in a folder, arranges the folder and claims it:
// the leftover goes only when the claim cleans.
TEST(Leftovers, ClaimsThatMustNotClean)
{
  using outcome_t = temp_dir_claim_t::outcome_t;
  struct case_t {
    const char* name;
    // Arranges the folder and gives the path to claim; what it keeps alive
    // (another daemon's claim) goes into `held`.
    std::function<std::string(const std::string& folder, std::vector<temp_dir_claim_t>& held)> arrange;
    outcome_t outcome;
  };
  const auto mode = [](mode_t bits) {
    return [bits](const std::string& folder, std::vector<temp_dir_claim_t>&) {
      std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(bits));
      return folder;
    };
  };
  const case_t cases[] = {
      {"a folder of ours", [](const std::string& folder, auto&) { return folder; }, outcome_t::cleaned},
      {"temp_dir unset: the working directory is not cleaned",
       [](const std::string& folder, auto&) {
         std::filesystem::current_path(folder);
         return std::string();
       },
       outcome_t::unusable},
      {"another daemon holds the folder",
       [](const std::string& folder, auto& held) {
         held.emplace_back(folder);
         EXPECT_EQ(held.back().outcome(), outcome_t::cleaned);
         plant_live_files(folder);
         return folder;
       },
       outcome_t::in_use},
      {"the first daemon switched off and on while a second one uses the folder",
       [](const std::string& folder, auto& held) {
         std::optional<temp_dir_claim_t> first(folder);
         held.emplace_back(folder);
         EXPECT_EQ(held.back().outcome(), outcome_t::in_use);
         first.reset();
         plant_live_files(folder);
         return folder;
       },
       outcome_t::in_use},
      {"world-writable and sticky, as /tmp", mode(01777), outcome_t::shared},
      {"world-writable", mode(0777), outcome_t::shared},
      {"group-writable", mode(0770), outcome_t::shared},
      {"sticky", mode(01700), outcome_t::shared},
      {"a lock file that cannot be made", mode(0500), outcome_t::unusable},
      {"another daemon uses the folder since others could write in it, and it was made ours",
       [](const std::string& folder, auto& held) {
         std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(0770));
         held.emplace_back(folder);
         EXPECT_EQ(held.back().outcome(), outcome_t::shared);
         std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
         return folder;
       },
       outcome_t::in_use},
  };
  const bool root = ::geteuid() == 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Root writes in a folder whatever its mode.
    if (root && c.outcome == outcome_t::unusable && std::string(c.name).rfind("a lock file", 0) == 0) continue;
    vx::test::temp_dir_t dir;
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    plant_live_files(folder);
    working_directory_t cwd;
    std::vector<temp_dir_claim_t> held;
    const std::string path = c.arrange(folder, held);
    {
      const temp_dir_claim_t claim(path);
      EXPECT_EQ(claim.outcome(), c.outcome);
      const bool cleaned = c.outcome == outcome_t::cleaned;
      EXPECT_EQ(claim.removed(), cleaned ? 2u : 0u);
      EXPECT_EQ(std::filesystem::exists(folder + "/tmp-AbCd12"), !cleaned);
      EXPECT_EQ(std::filesystem::exists(folder + "/vx-channel-engine-QWErty"), !cleaned);
      EXPECT_EQ(claim.reason().empty(), c.outcome == outcome_t::cleaned || c.outcome == outcome_t::in_use);
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
}

using test::lock_file_of;
using test::lone_holder_t;

// Whether anybody holds the folder's lock.
bool lock_held(const std::string& folder)
{
  const int fd = ::open(lock_file_of(folder).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

void expect_live_files(const std::string& folder)
{
  EXPECT_TRUE(std::filesystem::exists(folder + "/tmp-AbCd12"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/vx-channel-engine-QWErty"));
}

// A daemon claims the folder while another lists its leftovers alone: it
// waits, without blocking, to share the lock, so that the other, switched
// off and on later, finds the folder in use and leaves its live files alone.
TEST(Leftovers, AClaimWhileAnotherDaemonListsWaitsToShareTheLock)
{
  using outcome_t = temp_dir_claim_t::outcome_t;
  vx::test::temp_dir_t dir;
  lone_holder_t lister(dir.path());
  temp_dir_claim_t second(dir.path());
  EXPECT_EQ(second.outcome(), outcome_t::waiting);
  EXPECT_EQ(second.try_again(), outcome_t::waiting);
  EXPECT_TRUE(second.reason().empty());
  // Made while it waits: not a leftover to it, nor to the lister.
  plant_live_files(dir.path());
  lister.release();
  EXPECT_EQ(second.try_again(), outcome_t::in_use);
  EXPECT_EQ(second.removed(), 0u);
  EXPECT_TRUE(lock_held(dir.path()));
  // The lister switched its channel off and on.
  const temp_dir_claim_t again(dir.path());
  EXPECT_EQ(again.outcome(), outcome_t::in_use);
  EXPECT_EQ(again.removed(), 0u);
  expect_live_files(dir.path());
  // Settled: nothing more to try or give up.
  second.give_up(std::chrono::milliseconds(1));
  EXPECT_EQ(second.outcome(), outcome_t::in_use);
}

// A folder whose lock another process keeps to itself is not to be used: a
// claim that gives up holds nothing and removes nothing.
TEST(Leftovers, AFolderWhoseLockAnotherKeepsToItselfIsUnusable)
{
  vx::test::temp_dir_t dir;
  plant_live_files(dir.path());
  lone_holder_t holder(dir.path());
  temp_dir_claim_t claim(dir.path());
  ASSERT_EQ(claim.outcome(), temp_dir_claim_t::outcome_t::waiting);
  claim.give_up(20ms);
  EXPECT_EQ(claim.outcome(), temp_dir_claim_t::outcome_t::unusable);
  EXPECT_EQ(claim.reason(), "another process kept its lock file locked for more than 20 ms");
  EXPECT_EQ(claim.try_again(), temp_dir_claim_t::outcome_t::unusable);
  EXPECT_EQ(claim.removed(), 0u);
  holder.release();
  EXPECT_FALSE(lock_held(dir.path())) << "the unusable claim holds the lock";
  expect_live_files(dir.path());
}

// A cured copy takes its original's owner before it is put back: one left
// by a crash is the daemon's own in a folder of ours that nobody else may
// write in, and nobody's to remove in a folder that others may write in.
TEST(Leftovers, ACopyOfAnotherOwnerGoesOnlyFromAPrivateFolder)
{
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file away";
  struct case_t {
    mode_t mode;
    bool removed;
  };
  const case_t cases[] = {{0700, true}, {0755, true}, {0770, false}, {0777, false}, {01777, false}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    vx::test::temp_dir_t dir;
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(c.mode));
    const std::string copy = folder + "/vx-channel-engine-Cur3d0";
    std::ofstream(copy) << "cured copy";
    ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    const temp_dir_claim_t claim(folder);
    EXPECT_EQ(claim.removed(), c.removed ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(copy), !c.removed);
  }
}

}  // namespace
}  // namespace vx::channel::engine
