// The real daemon with its ENGINE channel's temporary folder locked by
// another process of its user: the daemon runs on without the folder and
// takes it once the lock is free.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"

namespace vx::test {
namespace {

bool left_in_folder(const std::string& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The ENGINE channel's lock on a folder, held by this process as another
// daemon of the same user would hold it.
class folder_lock_t {
public:
  explicit folder_lock_t(const std::string& folder)
      : fd_(::open((folder + "/.vexad-engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
  {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~folder_lock_t() { release(); }
  folder_lock_t(const folder_lock_t&) = delete;
  folder_lock_t& operator=(const folder_lock_t&) = delete;

  bool held() const { return held_; }
  void release()
  {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

private:
  int fd_;
  bool held_ = false;
};

std::string engine_config(const std::string& temp_dir)
{
  return base_config + "engine_channel: true\ntemp_dir: \"" + temp_dir + "\"\ntrusted_group: \"" + own_group() +
         "\"\n";
}

TEST(engine_temp_dir, a_folder_another_process_keeps_locked_leaves_the_daemon_running_and_is_taken_once_free)
{
  temp_dir_t folder;
  const std::string tmp = folder.path() + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  std::ofstream(tmp + "/tmp-ABCDEF") << "a killed daemon's copy of a peer's file";
  folder_lock_t lock(tmp);
  ASSERT_TRUE(lock.held());

  stand_in_run_t run(engine_config(tmp));
  const pid_t daemon = run.daemon_pid();
  ASSERT_GT(daemon, 0) << run.out() << run.err();
  const std::string quoted = "\"" + tmp + "\"";
  const std::string refused = "Error: ENGINE channel: Cannot use temporary folder " + quoted +
                              ": another process kept its lock file locked for more than 1000 ms";
  EXPECT_TRUE(run.process().wait_for_err(ready_line)) << run.err();
  EXPECT_TRUE(run.process().wait_for_err(refused)) << run.err();
  EXPECT_EQ(process_t::count(run.err(), refused), 1u) << run.err();
  EXPECT_TRUE(left_in_folder(tmp + "/tmp-ABCDEF"));

  lock.release();
  EXPECT_TRUE(run.process().wait_for_err("Notice: ENGINE channel: removed 1 leftover temporary files from " + quoted))
      << run.err();
  EXPECT_EQ(process_t::count(run.err(), "Notice: ENGINE channel: using temporary folder " + quoted), 1u);
  EXPECT_FALSE(left_in_folder(tmp + "/tmp-ABCDEF"));
  EXPECT_EQ(process_t::count(run.err(), "Error: "), 1u) << run.err();

  ::kill(daemon, SIGTERM);
  EXPECT_EQ(run.process().wait_exit(), 107) << run.err();
}

// The lines of `text` that hold one of `markers`, each given as its marker's
// index, in the order they were written.
std::vector<std::size_t> marker_order(const std::string& text, const std::vector<std::string>& markers)
{
  std::vector<std::size_t> order;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    for (std::size_t i = 0; i < markers.size(); ++i)
      if (line.find(markers[i]) != std::string::npos) order.push_back(i);
    begin = end + 1;
  }
  return order;
}

// Each SIGHUP reloads while another process keeps the folder's lock: the
// reload ends, and the daemon says it is ready for service, before the claim
// of the folder has given up; nothing waits for the lock on the event loop.
TEST(engine_temp_dir, reloads_while_another_process_keeps_the_folder_locked_do_not_wait_for_the_lock)
{
  temp_dir_t folder;
  const std::string tmp = folder.path() + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  folder_lock_t lock(tmp);
  ASSERT_TRUE(lock.held());

  stand_in_run_t run(engine_config(tmp));
  const pid_t daemon = run.daemon_pid();
  ASSERT_GT(daemon, 0) << run.out() << run.err();
  const std::string refused = "Error: ENGINE channel: Cannot use temporary folder \"" + tmp + "\"";
  ASSERT_TRUE(run.process().wait_for_err(refused)) << run.err();
  for (std::size_t reloads = 1; reloads <= 3; ++reloads) {
    ::kill(daemon, SIGHUP);
    // Each claim gives up before the next SIGHUP, so that each reload's
    // lines come in one piece.
    ASSERT_TRUE(run.process().wait_for_err(ready_line, reloads + 1)) << run.err();
    ASSERT_TRUE(run.process().wait_for_err(refused, reloads + 1)) << run.err();
  }
  // Ready, then the folder refused, for the first configuration and for
  // each SIGHUP's: a reload that waited for the lock would refuse it first.
  const std::vector<std::size_t> ready_then_refused = {0, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(marker_order(run.err(), {ready_line, refused}), ready_then_refused) << run.err();

  lock.release();
  ::kill(daemon, SIGTERM);
  EXPECT_EQ(run.process().wait_exit(), 107) << run.err();
}

}  // namespace
}  // namespace vx::test
