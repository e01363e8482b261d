#include "vx/channel/file/file_service.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "pellow/pellow.hpp"
#include "pellow/stand_in_link.hpp"
#include "support/temp_dir.hpp"
#include "util/orsad.hpp"
#include "util/stat_hub.hpp"
#include "vx/channel/channel_service_base.hpp"  // tests/vx/channel
#include "vx/channel/file/requester.hpp"

namespace {

using namespace std::chrono_literals;
using vx::test::requester_t;
using vx::test::run_until;
using vx::test::seen;
using strings_t = std::vector<std::string>;

// OrsaD as the statistics hub sees it: keeps every report.
class orsad_t : public vx::util::orsad_t {
public:
  void get_pellow(path_callback_t callback) override { callback(nullptr, ""); }
  void get_ql(path_callback_t callback) override { callback(nullptr, ""); }
  void get_lindle(path_callback_t callback) override { callback(nullptr, ""); }
  boost::signals2::connection connect_app_info(const app_info_signal_t::slot_type& slot) override
  {
    return app_info_.connect(slot);
  }
  void set_app_info(const zt::VexaDAppInfo&) override {}
  void send_app_stat(zt::VexaDAppStat&& stat) override
  {
    // Reports are summed, so a test need not know how the hub groups events: two clients counted
    // in one report or in two both give file_in == 2.
    file_in += stat.file().in();
    file_out += stat.file().out();
    ++reports;
  }

  std::uint64_t file_in = 0;
  std::uint64_t file_out = 0;
  int reports = 0;

private:
  app_info_signal_t app_info_;
};

// The fixture builds the service on top of the base class's configuration, log and io_context.
// Every test starts with the channel switched on, a socket path in the temporary directory and a
// group that exists, and changes only what it is about.
class FileService : public vx::channel::test::channel_service_base_t {
protected:
  FileService()
      : stand_in_(io_, {}),
        link_(io_, stand_in_),
        pellow_(io_, zt::APP_VEXAD, link_),
        stat_hub_(io_, orsad_)
  {
    config_.set_file_channel(true);
    config_.set_file_channel_socket_path(dir_.file("file.sock"));
    config_.set_trusted_group(vx::test::test_group().name);
    // Construction does not apply the configuration: remote_scanner() is still null here, and
    // tests call reload() when they want the channel up.
    service_.emplace(io_, config_, link_store_, node_connector_, resolver_.resolver(), dns_config_, discovery_, pki_,
                     pellow_, stat_hub_);
  }
  ~FileService() override
  {
    // Destroyed by hand because requesters_ is declared after service_ and would otherwise go
    // first; this way the service ends while its clients, Pellow and the hub still exist.
    service_.reset();
    // The trace switches are static and outlive the fixture. Clearing them here keeps one test
    // from turning tracing on for the next, even when it stops at a failed assertion.
    vx::channel::file::client_ipc_t::trace = false;
    vx::channel::file::uplink_ipc_t::trace = false;
  }

  void reload() { service_->reload(); }

  requester_t& connect()
  {
    // The path is read at call time, so a client connected after a path change goes to the new
    // socket. Each requester sits behind its own pointer and stays until the fixture ends, so
    // returned references survive later calls.
    return *requesters_.emplace_back(std::make_unique<requester_t>(io_, config_.file_channel_socket_path()));
  }

  bool until(const std::function<bool()>& done) { return run_until(io_, done); }

  std::size_t pellow_count(const std::string& prefix) const
  {
    std::size_t n = 0;
    // rfind with position 0 can match only at the start of the line, so this counts lines
    // beginning with the prefix and not those that merely contain it.
    for (const auto& line : seen(stand_in_, 1)) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  // What the remote scanner's callback says about one scan.
  std::string remote_scan(const std::string& path)
  {
    // Empty means that the callback has not run yet, so it must always store some text: "verdict"
    // on success, the error's text otherwise. The channel must be enabled first, as
    // remote_scanner() is dereferenced unchecked.
    std::string outcome;
    service_->remote_scanner()->scan(path, [&](std::exception_ptr error, const vx::channel::file::verdict_t&) {
      outcome = error ? vx::util::exception_text(error) : "verdict";
    });
    until([&] { return !outcome.empty(); });
    return outcome;
  }

  // Declaration order matters: stand_in_ is handed to link_, link_ to pellow_ and orsad_ to
  // stat_hub_, and members are initialised in this order and destroyed in reverse.
  vx::testbed::pellow_stand_in_t stand_in_;
  vx::test::stand_in_link_t link_;
  vx::pellow::pellow_t pellow_;
  orsad_t orsad_;
  vx::service::stat_hub_t stat_hub_;
  std::optional<vx::service::file_t> service_;
  std::list<std::unique_ptr<requester_t>> requesters_;
};

TEST_F(FileService, the_first_configuration_listens_and_enables_the_channel_without_an_uplink)
{
  EXPECT_TRUE(log_.has("Info: FILE channel: protocol version 1.0"));
  EXPECT_EQ(service_->remote_scanner(), nullptr);
  reload();
  EXPECT_EQ(log_.starting_with("Notice: FILE channel: "),
            (strings_t{"Notice: FILE channel: accepting local clients at " + config_.file_channel_socket_path(),
                       "Notice: FILE channel: enabled"}));
  struct stat st {};
  ASSERT_EQ(::stat(config_.file_channel_socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits. 0771 gives owner and group full access and others execute
  // only; on Linux connecting needs write permission, so the trusted group checked next decides
  // who gets in.
  EXPECT_EQ(st.st_mode & 0777, 0771u);
  EXPECT_EQ(st.st_gid, vx::test::test_group().gid);

  const std::string file = dir_.file("some file");
  std::ofstream(file) << "content";
  // Without an uplink there is still a scanner once the channel is enabled, but its scans end in
  // an error.
  EXPECT_EQ(remote_scan(file), "No uplink configured");

  // The same configuration again changes and logs nothing.
  const auto lines = log_.lines.size();
  reload();
  EXPECT_EQ(log_.lines.size(), lines);
}

TEST_F(FileService, local_clients_have_their_files_checked_and_are_counted)
{
  stat_hub_.reload();
  reload();
  auto& first = connect();
  first.offer("clean", "nothing here");
  first.offer("detect", "x PELLOW-DETECT:Test.Eicar y");
  first.offer("unknown", "PELLOW-UNKNOWN");
  ASSERT_TRUE(until([&] { return first.answers().size() == 3; }));
  EXPECT_EQ(first.answers(), (strings_t{"ANSWER clean clean", "ANSWER detect detect Test.Eicar", "ANSWER unknown unknown"}));
  auto& second = connect();
  // Of the same uid: its line goes at Debug within the interval.
  ASSERT_TRUE(until([&] { return log_.has("Debug: FILE channel local client 1: started"); }));
  EXPECT_TRUE(log_.has("Info: FILE channel local client 0: started"));
  second.close();
  // Both clients were counted in, but only the closed one out.
  ASSERT_TRUE(until([&] { return orsad_.file_in == 2 && orsad_.file_out == 1; }));
  EXPECT_TRUE(first.open());
}

// Switched off, the channel ends every client: their scans are cancelled
// (Pellow hears of it), and each is counted out.
TEST_F(FileService, switching_off_ends_every_client_and_switching_on_starts_afresh)
{
  stat_hub_.reload();
  reload();
  auto& first = connect();
  auto& second = connect();
  first.offer("quiet", "PELLOW-FAULT:silence");
  ASSERT_TRUE(until([&] { return pellow_count("SCAN_REQUEST") == 1; }));
  // Both clients must have been accepted before the switch, or the totals of two in and two out
  // below could not be reached.
  ASSERT_TRUE(until([&] { return service_->clients()->size() == 2; }));

  config_.set_file_channel(false);
  reload();
  EXPECT_TRUE(log_.has("Notice: FILE channel: disabled"));
  EXPECT_EQ(service_->clients(), nullptr);
  EXPECT_EQ(service_->remote_scanner(), nullptr);
  ASSERT_TRUE(until([&] { return !first.ended.empty() && !second.ended.empty(); }));
  ASSERT_TRUE(until([&] { return pellow_count("RESET") == 1; }));
  ASSERT_TRUE(until([&] { return orsad_.file_in == 2 && orsad_.file_out == 2; }));
  EXPECT_TRUE(first.answers().empty());
  // Off stays quiet.
  const auto lines = log_.lines.size();
  reload();
  EXPECT_EQ(log_.lines.size(), lines);

  config_.set_file_channel(true);
  reload();
  EXPECT_EQ(log_.count("Notice: FILE channel: enabled"), 2u);
  auto& third = connect();
  third.offer("a", "fine");
  ASSERT_TRUE(until([&] { return third.answers().size() == 1; }));
  // Numbering restarts with the channel: the first client before the switch and the one after it
  // are both number 0.
  EXPECT_EQ(log_.count("Info: FILE channel local client 0: started"), 2u);
}

TEST_F(FileService, a_socket_path_must_fit_a_socket_address)
{
  std::string path = dir_.path() + "/";
  // Pads the path to exactly 107 characters: a 20-character prefix gets 87 more. The subtraction
  // is unsigned, so the temporary directory's path has to be shorter than that.
  path += std::string(107 - path.size(), 's');
  ASSERT_EQ(path.size(), 107u);
  config_.set_file_channel_socket_path(path);
  reload();
  EXPECT_TRUE(log_.has("Notice: FILE channel: accepting local clients at " + path));

  // On Linux a socket address holds 108 bytes of path. 107 characters and the terminating null
  // just fit; one more character leaves no room for the null.
  config_.set_file_channel_socket_path(path + "s");
  try {
    reload();
    FAIL() << "a 108-byte path was taken";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
  }
}

TEST_F(FileService, a_new_socket_path_keeps_the_clients_already_connected)
{
  reload();
  auto& old_client = connect();
  // Wait for the accept before moving the listener, since a connection still queued on the old
  // socket would not be a connected client yet.
  ASSERT_TRUE(until([&] { return service_->clients()->size() == 1; }));
  config_.set_file_channel_socket_path(dir_.file("other.sock"));
  reload();
  EXPECT_TRUE(log_.has("Notice: FILE channel: accepting local clients at " + dir_.file("other.sock")));
  auto& new_client = connect();
  old_client.offer("a", "old");
  new_client.offer("b", "new");
  ASSERT_TRUE(until([&] { return old_client.answers().size() == 1 && new_client.answers().size() == 1; }));
  EXPECT_EQ(log_.count("Notice: FILE channel: enabled"), 1u);
}

TEST_F(FileService, a_socket_path_that_cannot_be_bound_fails_the_configuration)
{
  // An ordinary file at the path makes the reload throw instead of being replaced.
  std::ofstream(config_.file_channel_socket_path()) << "in the way";
  EXPECT_THROW(reload(), boost::system::system_error);
  config_.set_trusted_group("vx-no-such-group");
  // A free path, so that only the unknown group is left to fail; the exact message tells the two
  // failures apart.
  config_.set_file_channel_socket_path(dir_.file("free.sock"));
  try {
    reload();
    FAIL() << "an unknown group was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot get gid for group vx-no-such-group: No such group");
  }
}

// An uplink that accepts TCP and never answers: a scan waits for its channel
// until the uplink choice changes.
TEST_F(FileService, a_new_uplink_choice_cancels_the_waiting_scans_and_is_logged)
{
  // Port 0 lets the system pick a free one. Nothing calls accept, yet the kernel completes the
  // handshake for a listening socket, so the uplink connects and then hears nothing.
  boost::asio::ip::tcp::acceptor silent(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  silent.listen();
  auto* choice = config_.mutable_file_uplink()->mutable_socket();
  choice->set_address("127.0.0.1");
  choice->set_port(silent.local_endpoint().port());
  reload();
  EXPECT_TRUE(log_.has("Notice: FILE channel: using uplink socket { address: \"127.0.0.1\" port: " +
                       std::to_string(silent.local_endpoint().port()) + " }"));

  const std::string file = dir_.file("f");
  std::ofstream(file) << "content";
  std::string outcome;
  service_->remote_scanner()->scan(file, [&](std::exception_ptr error, const vx::channel::file::verdict_t&) {
    outcome = vx::util::exception_text(error);
  });
  ASSERT_TRUE(until([&] { return log_.has("Debug: FILE channel uplink: requesting channel"); }));
  // Lets outstanding work run, so the empty outcome shows a scan that is really waiting and not
  // one whose callback was merely still queued.
  vx::test::settle(io_);
  EXPECT_TRUE(outcome.empty());

  choice->set_port(1);
  reload();
  // No until() in between: the waiting scan's callback has run by the time reload() returns.
  EXPECT_EQ(outcome, "Canceled");
  EXPECT_TRUE(log_.has("Notice: FILE channel: using uplink socket { address: \"127.0.0.1\" port: 1 }"));

  // Back to none: no provider, nothing else touched.
  config_.clear_file_uplink();
  reload();
  EXPECT_TRUE(log_.has("Notice: FILE channel: using uplink "));
  EXPECT_EQ(remote_scan(file), "No uplink configured");
}

TEST_F(FileService, an_uplink_address_that_does_not_parse_fails_the_configuration)
{
  auto* choice = config_.mutable_file_uplink()->mutable_socket();
  choice->set_address("not an address");
  choice->set_port(1);
  EXPECT_THROW(reload(), boost::system::system_error);
}

TEST_F(FileService, the_trace_switches_follow_every_reload)
{
  config_.set_file_debug_ipc(true);
  // With the channel off, the switches must still be set, so they do not depend on its being
  // enabled.
  config_.set_file_channel(false);
  reload();
  EXPECT_TRUE(vx::channel::file::client_ipc_t::trace);
  EXPECT_TRUE(vx::channel::file::uplink_ipc_t::trace);
  config_.set_file_channel(true);
  reload();
  auto& r = connect();
  r.offer("a", "abc");
  ASSERT_TRUE(until([&] { return r.answers().size() == 1; }));
  EXPECT_FALSE(log_.containing("FILE channel local client 0: --> ASSIST ").empty());
  config_.set_file_debug_ipc(false);
  reload();
  EXPECT_FALSE(vx::channel::file::client_ipc_t::trace);
  EXPECT_FALSE(vx::channel::file::uplink_ipc_t::trace);
}

TEST_F(FileService, with_no_socket_path_nothing_listens)
{
  config_.set_file_channel_socket_path("");
  reload();
  EXPECT_TRUE(log_.has("Notice: FILE channel: enabled"));
  EXPECT_TRUE(log_.starting_with("Notice: FILE channel: accepting").empty());
  // Enabling and listening are separate: without a path no local client can connect, but the
  // remote scanner exists.
  EXPECT_NE(service_->remote_scanner(), nullptr);
}

TEST_F(FileService, a_socket_path_taken_away_stops_listening_until_one_is_given_again)
{
  const std::string path = config_.file_channel_socket_path();
  reload();
  config_.set_file_channel_socket_path("");
  reload();
  struct stat st {};
  // Stopping also removes the socket file, so stat finds nothing at the old path.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(log_.count("Notice: FILE channel: accepting local clients at " + path), 1u);

  config_.set_file_channel_socket_path(path);
  reload();
  EXPECT_EQ(log_.count("Notice: FILE channel: accepting local clients at " + path), 2u);
  auto& client = connect();
  client.offer("a", "content");
  ASSERT_TRUE(until([&] { return client.answers().size() == 1; }));
  // Still one: losing and regaining the path restarts the listener, not the channel.
  EXPECT_EQ(log_.count("Notice: FILE channel: enabled"), 1u);
}

}  // namespace
