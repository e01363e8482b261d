/*
 * Tests how the adaptor binds its local socket and serves clients on it, against a real socket
 * file in a temporary directory. Each test changes the config, calls rebind() and then checks what
 * can be seen from outside: log lines, the file on disk, the process umask and the usage counters.
 * Client and adaptor share one io_context, so a test that expects an answer or a counter change
 * has to run that context until the condition holds.
 */
#include "vx/channel/url/lindle_adaptor.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "adaptor/lindle/client_ipc.hpp"
#include "service_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "util/stat_hub.hpp"
#include "vx/channel/url/uplink.hpp"

namespace {

using vx::test::ask;
using vx::testbed::url_check_client_t;
using strings_t = std::vector<std::string>;

mode_t current_umask()
{
  // The mask can only be read by setting it, so it is 0 for a moment and then put back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Member order matters: the adaptor is declared last, so it is destroyed before the config,
// uplink, stat hub and io_context that it was built with.
class LindleAdaptor : public ::testing::Test {
protected:
  LindleAdaptor() : stat_hub_(io_, orsad_)
  {
    config_.set_lindle_adaptor_path(dir_.file("lindle-adaptor.sock"));
    config_.set_trusted_group(vx::test::test_group().name);
    adaptor_.emplace(io_, uplink_, config_, stat_hub_);
  }
  // The trace flag is global to the process and would otherwise carry over into the next test.
  ~LindleAdaptor() override { vx::adaptor::lindle::debug_ipc = false; }

  // An empty path means the one configured at the time of the call, which is where the adaptor
  // listens only once rebind() has run.
  std::unique_ptr<url_check_client_t> connect(const std::string& path = "")
  {
    return std::make_unique<url_check_client_t>(io_, path.empty() ? config_.lindle_adaptor_path() : path);
  }

  bool until(const std::function<bool()>& done) { return vx::test::run_until(io_, done); }

  vx::test::log_lines_t log_;
  vx::test::temp_dir_t dir_;
  boost::asio::io_context io_;
  zt::VexaDConfig config_;
  vx::channel::url::uplink_t uplink_{io_};
  vx::test::url_stat_orsad_t orsad_;
  vx::service::stat_hub_t stat_hub_;
  std::optional<vx::service::url::lindle_adaptor_t> adaptor_;
};

TEST_F(LindleAdaptor, RebindTable)
{
  // A fixed mask makes the mode check below independent of the environment and gives the later
  // checks a known value to find restored.
  const mode_t saved = ::umask(022);
  const std::string first = config_.lindle_adaptor_path();

  adaptor_->rebind();
  EXPECT_EQ(log_.lines, strings_t{"Notice: Lindle adaptor: accepting local clients at " + first});
  EXPECT_EQ(current_umask(), 022u);
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 0771 is 0777 without 006. Mask 022 alone would give 0755, without the group write bit that
  // Linux requires for connecting, so the trusted group can connect and others cannot.
  EXPECT_EQ(st.st_mode & 0777, 0771u);
  EXPECT_EQ(st.st_gid, vx::test::test_group().gid);

  // Same path: nothing at all.
  log_.lines.clear();
  adaptor_->rebind();
  EXPECT_TRUE(log_.lines.empty());

  // A new path: the Notice again, and clients find it there.
  const std::string second = dir_.file("moved.sock");
  config_.set_lindle_adaptor_path(second);
  adaptor_->rebind();
  EXPECT_EQ(log_.lines, strings_t{"Notice: Lindle adaptor: accepting local clients at " + second});
  auto client = connect(second);
  auto answer = ask(*client, "http://a/");
  ASSERT_TRUE(until([&] { return !answer->empty(); }));
  EXPECT_EQ(*answer, "error 116 (Lindle is not available)");

  // 108 bytes do not fit a socket address.
  std::string path = dir_.path() + "/";
  // Pads to exactly 108 bytes: a 21-byte prefix, slash included, gets 87 more. On Linux sun_path
  // holds 108 bytes including the terminating null, so 107 is the longest usable name.
  path += std::string(108 - path.size(), 'p');
  config_.set_lindle_adaptor_path(path);
  log_.lines.clear();
  try {
    adaptor_->rebind();
    FAIL() << "a 108-byte path was bound";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
  }
  EXPECT_TRUE(log_.lines.empty());
  // The mask must be intact after a throw as well as after a successful bind.
  EXPECT_EQ(current_umask(), 022u);

  // 107 bytes do.
  path.pop_back();
  config_.set_lindle_adaptor_path(path);
  adaptor_->rebind();
  EXPECT_EQ(log_.lines, strings_t{"Notice: Lindle adaptor: accepting local clients at " + path});
  EXPECT_EQ(current_umask(), 022u);
  ::umask(saved);
}

TEST_F(LindleAdaptor, WhatIsInTheWayFailsTheRebindAndIsLeftAlone)
{
  const std::string path = config_.lindle_adaptor_path();
  const mode_t saved = ::umask(022);

  // A regular file.
  std::ofstream(path) << "in the way";
  EXPECT_THROW(adaptor_->rebind(), boost::system::system_error);
  EXPECT_EQ(current_umask(), 022u);
  std::string content;
  std::getline(std::ifstream(path), content);
  EXPECT_EQ(content, "in the way");
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A live socket of someone else.
  boost::asio::local::stream_protocol::acceptor other(io_, boost::asio::local::stream_protocol::endpoint(path));
  EXPECT_THROW(adaptor_->rebind(), boost::system::system_error);
  struct stat st {};
  // lstat looks at the entry itself, so this shows that the failed rebind did not remove the other
  // listener's socket.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Closing the acceptor leaves its socket file behind, so the next rebind meets a stale file, not
  // a free path.
  other.close();

  // Once its listener is gone the file is taken over: the failed rebinds
  // left nothing bound, so the same path binds now.
  adaptor_->rebind();
  EXPECT_TRUE(log_.has("Notice: Lindle adaptor: accepting local clients at " + path));
  auto client = connect();
  auto answer = ask(*client, "http://a/");
  ASSERT_TRUE(until([&] { return !answer->empty(); }));
  ::umask(saved);
}

TEST_F(LindleAdaptor, AnUnknownTrustedGroupFailsTheRebind)
{
  config_.set_trusted_group("vx-no-such-group");
  try {
    adaptor_->rebind();
    FAIL() << "an unknown group was taken";
  } catch (const std::runtime_error& e) {
    // Boost's system_error is a runtime_error too, so the text is what tells this failure from a
    // bind error.
    EXPECT_STREQ(e.what(), "Cannot get gid for group vx-no-such-group: No such group");
  }
  EXPECT_TRUE(log_.starting_with("Notice:").empty());
}

TEST_F(LindleAdaptor, AnEmptyPathListensNowhere)
{
  config_.set_lindle_adaptor_path("");
  adaptor_->rebind();
  EXPECT_TRUE(log_.lines.empty());

  config_.set_lindle_adaptor_path(dir_.file("a.sock"));
  adaptor_->rebind();
  config_.set_lindle_adaptor_path("");
  log_.lines.clear();
  adaptor_->rebind();
  EXPECT_TRUE(log_.lines.empty());
  struct stat st {};
  // Switching to an empty path also removes the old socket file, without logging anything.
  EXPECT_NE(::lstat(dir_.file("a.sock").c_str(), &st), 0);
}

TEST_F(LindleAdaptor, TheTraceSwitchFollowsEveryRebind)
{
  config_.set_url_debug_ipc(true);
  adaptor_->rebind();
  EXPECT_TRUE(vx::adaptor::lindle::debug_ipc);
  config_.set_url_debug_ipc(false);
  // The path has not changed since the last rebind, so the flag must be applied even when there is
  // nothing to bind.
  adaptor_->rebind();
  EXPECT_FALSE(vx::adaptor::lindle::debug_ipc);
}

TEST_F(LindleAdaptor, ClientsAreNamedInOrderAndCounted)
{
  stat_hub_.reload();
  adaptor_->rebind();
  auto first = connect();
  auto second = connect();
  auto third = connect();
  // Numbering starts at 0, so the third client is number 2; waiting for it lets the two earlier
  // ones be checked without another wait.
  ASSERT_TRUE(until([&] { return log_.has("Info: Lindle adaptor client 2: started"); }));
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: started"));
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 1: started"));

  // One leaves, one breaks the protocol.
  second->close();
  third->send_raw("\xff\xff");
  ASSERT_TRUE(until([&] { return !third->ended().empty(); }));
  // All three were counted in, but only the closed client and the failed one have been counted
  // out.
  ASSERT_TRUE(until([&] { return orsad_.url_in == 3 && orsad_.url_out == 2; }));
  EXPECT_EQ(log_.count("Info: Lindle adaptor client 1: End of file"), 1u);
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 2: lq.ClientMessage: invalid message format"));

  // The one still there is counted out when the adaptor goes.
  adaptor_.reset();
  ASSERT_TRUE(until([&] { return !first->ended().empty(); }));
  ASSERT_TRUE(until([&] { return orsad_.url_out == 3; }));
  EXPECT_EQ(orsad_.url_in, 3u);
}

}  // namespace
