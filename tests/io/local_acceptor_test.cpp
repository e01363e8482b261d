/*
 * Exercises a unix-domain socket acceptor against the real filesystem and kernel: client delivery,
 * file mode and group, files already in the way, rebinding, destruction and running out of
 * descriptors. A typical test makes an event loop, a temporary directory and a delegate that owns
 * the acceptor, starts listening, connects from the same thread, then turns the loop until the
 * delegate's counter reaches the wanted number. Connecting before the loop runs works because the
 * kernel queues the connection in the listener's backlog. Umask, descriptor limit and log sink
 * belong to the whole process, so a test that changes one has to put it back for the tests after
 * it.
 */
#include "io/local_acceptor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cf/log_sink.hpp"
#include "support/temp_dir.hpp"

namespace {

using socket_t = boost::asio::local::stream_protocol::socket;
using endpoint_t = boost::asio::local::stream_protocol::endpoint;
using vx::io::local_acceptor_t;

// Runs the loop until done() holds; false when 10 s pass first.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before any handler runs, so one that already holds costs no loop turn.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // An io_context that ran out of work stays stopped and would run nothing more, hence the
    // restart before each turn. The 10 ms slice bounds the wait, so the condition and the deadline
    // are looked at again even when no handler becomes ready.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  // Asked once more, so a condition met by the last handler before the deadline still counts as
  // success.
  return done();
}

// Delegate that records what the acceptor hands over. The acceptor is given *this while the fields
// declared after it are not yet constructed, so on_local_client may only be called once
// construction is complete. Those fields are also destroyed before the acceptor.
struct acceptor_owner_t : local_acceptor_t::delegate_t {
  explicit acceptor_owner_t(boost::asio::io_context& io) : io(io), acceptor(*this, io) {}

  void on_local_client(socket_t socket) override {
    // A call made from inside another call would raise depth to 2, and max_depth keeps that peak
    // after depth has returned to 0.
    ++depth;
    max_depth = std::max(max_depth, depth);
    // With keep off, the socket stays in the by-value parameter and closes when the call is over.
    if (keep) clients.push_back(std::move(socket));
    // Counted before the hook runs, so a hook sees accepted == 1 while the first client is being
    // handled.
    ++accepted;
    if (hook) hook();
    --depth;
  }

  // The count is never reset, so n is the total since construction: a test that has seen one
  // client waits for 2 to see the next.
  bool run_until_accepted(int n) {
    return run_until(io, [this, n] { return accepted >= n; });
  }

  boost::asio::io_context& io;
  local_acceptor_t acceptor;
  std::vector<socket_t> clients;
  std::function<void()> hook;
  bool keep = true;
  int accepted = 0;
  int depth = 0;
  int max_depth = 0;
};

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  // As with exists(), a symlink yields its own inode and not that of its target.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries; the other names are descriptor numbers.
    if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
  }
  // Without the one opendir used.
  fds.erase(std::remove(fds.begin(), fds.end(), ::dirfd(dir)), fds.end());
  ::closedir(dir);
  return fds;
}

// A connected client, or the connect error.
boost::system::error_code connect(boost::asio::io_context& io, const std::string& path, socket_t* out = nullptr) {
  socket_t client(io);
  boost::system::error_code ec;
  // Blocking, but returns as soon as the connection is queued, so the loop need not be running. A
  // full backlog would make it wait.
  client.connect(endpoint_t(path), ec);
  // Without out the client closes on return; its queued connection can still be accepted, which is
  // enough for tests that only count.
  if (out != nullptr) *out = std::move(client);
  return ec;
}

TEST(local_acceptor, hands_every_client_over) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  acceptor_owner_t owner(io);
  const std::string path = dir.file("s");
  owner.acceptor.listen(endpoint_t(path));
  std::vector<socket_t> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(io);
    ASSERT_FALSE(connect(io, path, &clients.back()));
  }
  ASSERT_TRUE(owner.run_until_accepted(3));
  // Writing to the second accepted socket and reading from the second client shows that clients
  // arrive in the order they connected, not merely that three arrived.
  boost::asio::write(owner.clients[1], boost::asio::buffer("x", 1));
  char byte = 0;
  ASSERT_EQ(clients[1].receive(boost::asio::buffer(&byte, 1)), 1u);
  EXPECT_EQ(byte, 'x');
}

TEST(local_acceptor, socket_file_has_mode_0771_the_real_user_and_the_trusted_group) {
  // Each mask would spoil the mode differently if it were applied: 0771 under 022 becomes 0751 and
  // under 077 becomes 0700, while 0 removes nothing.
  for (const mode_t outer_umask : {022, 077, 0}) {
    boost::asio::io_context io;
    vx::test::temp_dir_t dir;
    acceptor_owner_t owner(io);
    const auto group = vx::test::test_group();
    const std::string path = dir.file("s");
    const mode_t saved = ::umask(outer_umask);
    vx::io::listen_local(owner.acceptor, path, group.name);
    // The umask can only be read by setting it, so this one call both fetches what listen_local
    // left behind and restores the test's own value.
    const mode_t after = ::umask(saved);
    EXPECT_EQ(after, outer_umask) << "umask restored";
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The 07777 mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
    // one of those fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0771u) << std::oct << outer_umask;
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, group.gid);
  }
}

TEST(local_acceptor, path_length_limit) {
  struct case_t {
    std::size_t length;
    bool accepted;
  };
  // On Linux sun_path holds 108 bytes including the terminating null: 107 characters fit and 108
  // do not.
  for (const case_t c : {case_t{107, true}, case_t{108, false}}) {
    boost::asio::io_context io;
    vx::test::temp_dir_t dir;
    acceptor_owner_t owner(io);
    std::string path = dir.file("");
    // Pads to the exact length: a 20-character prefix gets 87 letters for the 107 case. The
    // temporary directory's path must be shorter than the target, or the unsigned subtraction
    // wraps.
    path += std::string(c.length - path.size(), 'p');
    ASSERT_EQ(path.size(), c.length);
    const auto fds_before = open_descriptors();
    const mode_t saved = ::umask(022);
    try {
      vx::io::listen_local(owner.acceptor, path, vx::test::test_group().name);
      EXPECT_TRUE(c.accepted) << c.length;
      EXPECT_TRUE(exists(path));
      ASSERT_FALSE(connect(io, path));
      EXPECT_TRUE(owner.run_until_accepted(1));
    } catch (const boost::system::system_error& e) {
      EXPECT_FALSE(c.accepted) << c.length << ": " << e.what();
      EXPECT_EQ(e.code(), boost::asio::error::name_too_long);
      EXPECT_FALSE(exists(path));
      EXPECT_EQ(open_descriptors(), fds_before) << "no socket was created";
    }
    // Checked after both outcomes, so a listen that throws must also leave the umask as it found
    // it.
    EXPECT_EQ(::umask(saved), 022u);
  }
}

// A unix socket bound at `path`; listening with `backlog` unless it is negative.
int bound_socket(const std::string& path, int backlog, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_UNIX, type, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most 107 bytes into the zeroed address, which keeps the terminating null.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  // A backlog of 0 still listens. A negative one leaves the socket bound only, so its file exists
  // but connecting to it is refused. Closing the descriptor does not remove the file in either
  // case.
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  return fd;
}

TEST(local_acceptor, file_left_by_someone_else_makes_bind_fail) {
  struct case_t {
    const char* name;
    // Makes the file; returns descriptors to keep open while the acceptor tries.
    std::function<std::vector<int>(const std::string&)> make;
  };
  const case_t cases[] = {
      {"regular file",
       [](const std::string& path) {
         ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
         return std::vector<int>{};
       }},
      {"live socket of another process", [](const std::string& path) { return std::vector<int>{bound_socket(path, 5)}; }},
      {"live socket with a full backlog",
       [](const std::string& path) {
         // The listener goes first in the list and the clients that fill its queue follow. All
         // stay open while the acceptor tries, so the queue remains full.
         std::vector<int> fds{bound_socket(path, 0)};
         for (int i = 0; i < 64; ++i) {
           // Non-blocking, so that a full queue reports EAGAIN instead of hanging the test. That
           // error ends the loop; 64 is only an upper bound.
           const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
           fds.push_back(fd);
           if (::connect(fd, reinterpret_cast<const sockaddr*>(endpoint_t(path).data()), endpoint_t(path).size()) != 0) {
             EXPECT_EQ(errno, EAGAIN);
             break;
           }
         }
         return fds;
       }},
      {"symlink to a dead socket",
       [](const std::string& path) {
         ::close(bound_socket(path + "-target", -1));
         // The target is a dead socket, which would be replaceable on its own, but the path holds
         // a link, and that must be left alone.
         EXPECT_EQ(::symlink((path + "-target").c_str(), path.c_str()), 0);
         return std::vector<int>{};
       }},
      {"dangling symlink",
       [](const std::string& path) {
         EXPECT_EQ(::symlink("/nonexistent", path.c_str()), 0);
         return std::vector<int>{};
       }},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    vx::test::temp_dir_t dir;
    const std::string path = dir.file("s");
    const auto keep = c.make(path);
    // Comparing inodes later also catches a file that was deleted and recreated under the same
    // name, which a mere existence check would miss.
    const ino_t inode = inode_of(path);
    {
      // The inner scope ends before the inode is compared, so the check covers the acceptor's
      // destructor as well as the failed bind.
      acceptor_owner_t owner(io);
      try {
        owner.acceptor.listen(endpoint_t(path));
        ADD_FAILURE() << c.name << ": bound";
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::address_in_use) << c.name;
        // rfind with position 0 matches only at the start, making this a prefix test; the system's
        // error text after it is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot bind to " + path + ": ", 0), 0u) << e.what();
      }
      // Half open: the next listen starts over.
      owner.acceptor.listen(endpoint_t(dir.file("other")));
      ASSERT_FALSE(connect(io, dir.file("other")));
      EXPECT_TRUE(owner.run_until_accepted(1)) << c.name;
    }
    EXPECT_EQ(inode_of(path), inode) << c.name << ": someone else's file is left alone";
    // Closed only now, because the live-socket cases need their listener alive during the bind
    // attempt.
    for (int fd : keep) ::close(fd);
  }
}

// What a daemon killed without a chance to clean up leaves behind: a socket
// file that nobody listens on. It does not stand in the way.
TEST(local_acceptor, dead_socket_file_is_replaced) {
  struct case_t {
    const char* name;
    std::function<std::vector<int>(const std::string&)> make;
  };
  // What the cases share is that nobody listens, not that the socket is closed: the second keeps
  // its descriptor open and its file is replaced all the same.
  const case_t cases[] = {
      {"closed listener",
       [](const std::string& path) {
         ::close(bound_socket(path, 5));
         return std::vector<int>{};
       }},
      {"bound, never listening", [](const std::string& path) { return std::vector<int>{bound_socket(path, -1)}; }},
      {"closed datagram socket",
       [](const std::string& path) {
         ::close(bound_socket(path, -1, SOCK_DGRAM));
         return std::vector<int>{};
       }},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    vx::test::temp_dir_t dir;
    const std::string path = dir.file("s");
    const auto keep = c.make(path);
    {
      acceptor_owner_t owner(io);
      vx::io::listen_local(owner.acceptor, path, vx::test::test_group().name);
      ASSERT_FALSE(connect(io, path)) << c.name;
      EXPECT_TRUE(owner.run_until_accepted(1)) << c.name;
    }
    EXPECT_FALSE(exists(path)) << c.name << ": the acceptor's own file goes with it";
    for (int fd : keep) ::close(fd);
  }
}

TEST(local_acceptor, unknown_trusted_group_is_named) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  acceptor_owner_t owner(io);
  try {
    vx::io::listen_local(owner.acceptor, dir.file("s"), "vx-no-such-group");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot get gid for group vx-no-such-group: No such group");
  }
}

TEST(local_acceptor, rebinding_accepts_at_the_new_path_and_removes_the_old_file) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  acceptor_owner_t owner(io);
  const std::string a = dir.file("a"), b = dir.file("b");
  // Each listen on the same acceptor drops the previous socket and its file, so the test walks
  // from a to b, back to a, and then to a once more.
  owner.acceptor.listen(endpoint_t(a));
  io.poll();  // the accept at a is pending
  owner.acceptor.listen(endpoint_t(b));
  EXPECT_FALSE(exists(a));
  // connect returns an error code, so true means the connection failed.
  EXPECT_TRUE(connect(io, a));
  ASSERT_FALSE(connect(io, b));
  EXPECT_TRUE(owner.run_until_accepted(1));
  // Gives a completion left over from the first accept its chance to run, so the unchanged count
  // means something.
  io.restart();
  io.poll();
  EXPECT_EQ(owner.accepted, 1) << "the old pending accept never reaches the delegate";
  // Back to the earlier path, as a configuration may do.
  owner.acceptor.listen(endpoint_t(a));
  EXPECT_FALSE(exists(b));
  ASSERT_FALSE(connect(io, a));
  EXPECT_TRUE(owner.run_until_accepted(2));
  // The same path again: the acceptor's own file does not stand in its way.
  owner.acceptor.listen(endpoint_t(a));
  ASSERT_FALSE(connect(io, a));
  EXPECT_TRUE(owner.run_until_accepted(3));
}

TEST(local_acceptor, switching_off_and_on_reuses_the_path) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  // The second round can bind only if the first owner's destruction released the path; the loop is
  // shared by both.
  for (int round = 0; round < 2; ++round) {
    acceptor_owner_t owner(io);
    vx::io::listen_local(owner.acceptor, path, vx::test::test_group().name);
    ASSERT_FALSE(connect(io, path));
    EXPECT_TRUE(owner.run_until_accepted(1)) << round;
  }
  EXPECT_FALSE(exists(path));
}

TEST(local_acceptor, file_put_at_its_path_by_someone_else_is_not_removed) {
  // The two ways an acceptor lets go of its path: listening elsewhere and being destroyed.
  const std::vector<std::function<void(local_acceptor_t&, const std::string&)>> stops = {
      [](local_acceptor_t& acceptor, const std::string& path) { acceptor.listen(endpoint_t(path + "-new")); },
      [](local_acceptor_t&, const std::string&) {},  // destruction
  };
  for (const auto& stop : stops) {
    boost::asio::io_context io;
    vx::test::temp_dir_t dir;
    const std::string path = dir.file("s");
    {
      acceptor_owner_t owner(io);
      owner.acceptor.listen(endpoint_t(path));
      // The acceptor still holds its bound socket while its name now leads to a regular file.
      // Cleaning up by path alone would delete that file.
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
      stop(owner.acceptor, path);
    }
    EXPECT_TRUE(exists(path));
  }
}

TEST(local_acceptor, next_accept_waits_for_the_delegate_to_return) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  acceptor_owner_t owner(io);
  const std::string path = dir.file("s");
  owner.acceptor.listen(endpoint_t(path));
  socket_t second(io);
  owner.hook = [&] {
    // Only the first call connects another client, which is therefore already queued while the
    // delegate is still running. Accepting it before the delegate returned would show as a
    // max_depth of 2.
    if (owner.accepted == 1) {
      ASSERT_FALSE(connect(io, path, &second));
    }
  };
  ASSERT_FALSE(connect(io, path));
  EXPECT_TRUE(owner.run_until_accepted(2));
  EXPECT_EQ(owner.max_depth, 1);
}

TEST(local_acceptor, client_the_delegate_does_not_keep_is_closed) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  acceptor_owner_t owner(io);
  owner.keep = false;
  const std::string path = dir.file("s");
  owner.acceptor.listen(endpoint_t(path));
  socket_t client(io);
  ASSERT_FALSE(connect(io, path, &client));
  ASSERT_TRUE(owner.run_until_accepted(1));
  char byte;
  boost::system::error_code ec;
  // A blocking read that ends only with data or with the peer's close. End of file shows that the
  // accepted socket was closed when the delegate returned.
  boost::asio::read(client, boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST(local_acceptor, destruction_with_an_accept_pending_calls_nothing) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  // Held by pointer so that the acceptor can be destroyed while the loop lives on and still has a
  // completion to deliver.
  auto owner = std::make_unique<acceptor_owner_t>(io);
  owner->acceptor.listen(endpoint_t(path));
  socket_t client(io);
  ASSERT_FALSE(connect(io, path, &client));
  owner.reset();  // the accept completion is not run yet
  // Runs without a time limit, so it returns only if the destroyed acceptor left no outstanding
  // work. A late completion must not touch the freed delegate.
  io.run();
  SUCCEED();
}

// Takes every descriptor the process may open: lowers the limit to just above
// the highest one in use and fills the gaps. release() (or destruction) gives
// them back and restores the limit.
class descriptor_exhaustion_t {
public:
  descriptor_exhaustion_t() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const auto fds = open_descriptors();
    rlimit lowered = saved_;
    // The limit is one above the highest permitted number. With 9 as the highest in use it becomes
    // 13, leaving 10, 11 and 12 plus any gaps below to be filled.
    lowered.rlim_cur = static_cast<rlim_t>(*std::max_element(fds.begin(), fds.end()) + 4);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // Duplicates descriptor 0, which must be open, until the kernel refuses.
    for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
    // Saved at once, before another call can overwrite errno; a test can then confirm that the
    // limit was the reason.
    error_ = errno;
  }
  ~descriptor_exhaustion_t() { release(); }

  int error() const { return error_; }

  void release() {
    for (int fd : fillers_) ::close(fd);
    // Emptying the list makes a second release harmless: the destructor will not close numbers
    // that may since have been reused.
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

private:
  rlimit saved_{};
  std::vector<int> fillers_;
  int error_ = 0;
};

// Swaps the process-wide log sink for one that records, for one test.
class captured_log_t {
public:
  captured_log_t() : saved_sink_(vx::util::log_sink), saved_threshold_(vx::util::log_threshold) {
    // The sink captures this, so the object must stay where it is until the destructor reinstates
    // the old sink. Tests declare it first, so it outlives the acceptor that logs.
    vx::util::log_sink = [this](vx::util::log_level_t level, const std::string& text) {
      // Stored as the level number, a space and the text, for example "4 Cannot accept ...".
      lines.push_back(std::to_string(level) + " " + text);
    };
    vx::util::log_threshold = 0;
  }
  ~captured_log_t() {
    vx::util::log_sink = saved_sink_;
    vx::util::log_threshold = saved_threshold_;
  }

  std::vector<std::string> lines;

private:
  std::function<void(vx::util::log_level_t, const std::string&)> saved_sink_;
  int saved_threshold_;
};

TEST(local_acceptor, recovers_when_descriptors_run_out) {
  captured_log_t log;
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  acceptor_owner_t owner(io);
  const std::string path = dir.file("s");
  owner.acceptor.listen(endpoint_t(path));
  socket_t client(io);
  // Opened while descriptors are still available; connecting later then needs no new one on the
  // client side.
  client.open();
  {
    descriptor_exhaustion_t exhaustion;
    EXPECT_EQ(exhaustion.error(), EMFILE);
    client.connect(endpoint_t(path));
    // The failed accept and a few failed retries, which log nothing more.
    ASSERT_TRUE(run_until(io, [&] { return !log.lines.empty(); }));
    io.restart();
    // With a 100 ms retry delay, 350 ms leaves room for about three further failures.
    io.run_for(std::chrono::milliseconds(350));
  }
  EXPECT_EQ(owner.accepted, 0);
  const std::string expected = "4 Cannot accept local client at " + path + ": " +
                               boost::system::error_code(EMFILE, boost::system::system_category()).message() +
                               ", retrying in 100 ms";
  // Comparing the whole list checks the wording and also that the later retries added no line.
  EXPECT_EQ(log.lines, std::vector<std::string>{expected});
  // Accepted at a retry once descriptors are back.
  EXPECT_TRUE(owner.run_until_accepted(1));
  // A fresh client checks that normal accepting has resumed, beyond the one retry that succeeded.
  ASSERT_FALSE(connect(io, path));
  EXPECT_TRUE(owner.run_until_accepted(2));
}

TEST(local_acceptor, retry_pending_when_rebinding_or_destroyed_calls_nothing) {
  for (const bool rebind : {true, false}) {
    captured_log_t log;
    boost::asio::io_context io;
    vx::test::temp_dir_t dir;
    auto owner = std::make_unique<acceptor_owner_t>(io);
    const std::string path = dir.file("s");
    owner->acceptor.listen(endpoint_t(path));
    socket_t client(io);
    client.open();
    {
      descriptor_exhaustion_t exhaustion;
      client.connect(endpoint_t(path));
      // The accept fails, the retry waits.
      ASSERT_TRUE(run_until(io, [&] { return !log.lines.empty(); }));
    }
    if (rebind) {
      // Descriptors are available again here, so a retry left over from the old socket could
      // succeed and be counted.
      owner->acceptor.listen(endpoint_t(dir.file("t")));
    } else {
      owner.reset();
    }
    io.restart();
    // Longer than the 100 ms retry delay, so a timer that was not cancelled would fire within it.
    io.run_for(std::chrono::milliseconds(300));
    // The one line is the failure provoked above; a second would mean the abandoned retry ran and
    // failed.
    EXPECT_EQ(log.lines.size(), 1u);
    if (owner) {
      EXPECT_EQ(owner->accepted, 0) << "the client of the old socket went with it";
    }
  }
}

}  // namespace
