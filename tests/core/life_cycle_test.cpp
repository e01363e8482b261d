/*
 * Runs the daemon's life cycle inside the test process against a peer that plays OrsaD, both ends
 * of a socket pair sharing one event loop. The fixture passes the daemon's descriptor through an
 * environment variable and collects the log lines. A scenario is driven from the peer's callback,
 * which reacts to a message from the daemon by raising a signal, injecting a fault or working a
 * client socket. Callbacks and configuration therefore have to be in place before the life cycle
 * starts; afterwards the tests check exit status, log and the messages received.
 */
#include "core/life_cycle.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cf/error.hpp"
#include "cf/log_sink.hpp"
#include "core/orsad_tie.hpp"
#include "orsad_peer/orsad_peer.hpp"
#include "orsad_peer/orsad_wire.hpp"
#include "support/temp_dir.hpp"

namespace {

using from_daemon_t = zt::VexaD2OrsadMessage;

const std::string ready_line = "VexaD 11.1.8.2604221123: Ready for service";

// A mutable array, because argv needs char pointers that a string literal does not give.
char program[] = "zelta-vexad";
char* argv[] = {program, nullptr};

// The daemon's side in this process: the tie that make_orsad_tie builds on
// the descriptor named in the environment, the testbed OrsaD on the other end
// of the socket, both on one event loop; the log lines are collected.
class LifeCycle : public ::testing::Test {
protected:
  // Members are initialised in declaration order, so io_ and pair_ exist before peer_ takes its
  // end out of the pair.
  LifeCycle() : pair_(vx::testbed::make_socket_pair(io_)), peer_(std::move(pair_.orsad_end))
  {
    // The number is kept as well as exported, because some tests inspect the descriptor, duplicate
    // it or spell it differently.
    daemon_fd_ = pair_.daemon_end.release();
    ::setenv("COM_ZELTA_MONITOR", std::to_string(daemon_fd_).c_str(), 1);
    vx::util::log_sink = [this](vx::util::log_level_t level, const std::string& text) {
      // An entry is the level, a space and the text, so a Notice line is expected as "2 " followed
      // by its text.
      log_.push_back(std::to_string(level) + " " + text);
    };
    vx::util::log_threshold = 0;
    // The log service copies the level into the threshold the daemon's log
    // sites test: Debug lets every line reach the collecting sink.
    config_text_.set_log_level(zt::LOG_LEVEL_DEBUG);
    // With no log configured the service would fall back to syslog.
    config_text_.mutable_actual_log()->set_type(zt::Log::STDERR);
    // The test's callback is looked up when a message arrives, so a test can assign it after the
    // fixture is built; a test that assigns none just receives.
    peer_.on_received = [this](const from_daemon_t& message) {
      if (on_received) on_received(message);
    };
  }

  ~LifeCycle() override
  {
    ::unsetenv("COM_ZELTA_MONITOR");
    // The sink is process-wide and captures this fixture; left in place, a later log line would
    // write into a destroyed log_.
    vx::util::log_sink = nullptr;
  }

  // Tests that change config_text_ do so before this call. Those that stop the daemon ahead of its
  // first configuration do not call it.
  void serve() { peer_.serve_config(config_text_); }

  // Runs the daemon's life cycle to its end; the exception that ends it, if
  // any, is returned.
  std::exception_ptr run()
  {
    try {
      // The tie lives only inside the try block, so it is destroyed on both paths before the
      // caller looks at the peer.
      auto tie = vx::core::make_orsad_tie(io_, 1, argv);
      vx::core::run_life_cycle(io_, config_, *tie, exit_status_);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Revisions in order of arrival, so comparing the whole vector checks the order of the reports
  // as well as their number.
  std::vector<unsigned> info_revisions() const
  {
    std::vector<unsigned> revisions;
    for (const auto& message : peer_.received())
      if (message.tag() == from_daemon_t::MY_INFO_NOTIFICATION) revisions.push_back(message.config_revision());
    return revisions;
  }

  // Counts entries equal to the whole line, level prefix included.
  std::size_t logged(const std::string& line) const
  {
    std::size_t n = 0;
    for (const auto& entry : log_) n += entry == line;
    return n;
  }

  boost::asio::io_context io_;
  vx::testbed::socket_pair_t pair_;
  vx::testbed::orsad_peer_t peer_;
  int daemon_fd_ = -1;
  zt::VexaDConfig config_text_;
  // The record that the life cycle fills from the answers, separate from config_text_, which is
  // what the peer serves.
  zt::VexaDConfig config_;
  int exit_status_ = 0;
  std::vector<std::string> log_;
  std::function<void(const from_daemon_t&)> on_received;
};

TEST_F(LifeCycle, tie_is_built_on_the_named_descriptor_marked_close_on_exec)
{
  // Raised before the first answer arrives, so the daemon stops at once.
  on_received = [](const from_daemon_t& message) {
    // The default action of SIGTERM would end the test program itself, so the signal is raised
    // from a callback, once the loop of the life cycle is running.
    if (message.tag() == from_daemon_t::GET_CONFIG_REQUEST) ::raise(SIGTERM);
  };
  auto tie = vx::core::make_orsad_tie(io_, 1, argv);
  // Checked between building the tie and running the life cycle, while the descriptor is still
  // open.
  EXPECT_EQ(::fcntl(daemon_fd_, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  vx::core::run_life_cycle(io_, config_, *tie, exit_status_);
  EXPECT_EQ(exit_status_, 107);
  EXPECT_EQ(peer_.count(from_daemon_t::GET_CONFIG_REQUEST), 1u);
}

TEST_F(LifeCycle, monitor_values_that_are_no_whole_int_are_refused)
{
  // Besides stray characters the list covers overflow: 4294967303 is 2^32 + 7 and would turn into
  // 7 if cut to 32 bits, and 2147483648 is one more than the largest 32-bit int.
  for (const char* value : {"7x", "", " 7", "7 ", "0x7", "4294967303", "2147483648", "++7"}) {
    ::setenv("COM_ZELTA_MONITOR", value, 1);
    EXPECT_THROW(vx::core::make_orsad_tie(io_, 1, argv), boost::bad_lexical_cast) << '"' << value << '"';
  }
}

TEST_F(LifeCycle, monitor_value_with_sign_names_the_descriptor)
{
  ::setenv("COM_ZELTA_MONITOR", ("+" + std::to_string(daemon_fd_)).c_str(), 1);
  serve();
  on_received = [](const from_daemon_t& message) {
    if (message.tag() == from_daemon_t::MY_INFO_NOTIFICATION) ::raise(SIGTERM);
  };
  EXPECT_FALSE(run());
  EXPECT_EQ(info_revisions(), std::vector<unsigned>{1});
}

TEST_F(LifeCycle, descriptor_that_is_not_open_fails_in_fcntl)
{
  // Duplicating and closing yields a number that was valid a moment ago and now names nothing,
  // without touching the daemon's own descriptor.
  const int closed = ::dup(daemon_fd_);
  ::close(closed);
  for (const std::string& value : {std::to_string(closed), std::string("-1")}) {
    ::setenv("COM_ZELTA_MONITOR", value.c_str(), 1);
    try {
      vx::core::make_orsad_tie(io_, 1, argv);
      ADD_FAILURE() << value;
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code().value(), EBADF) << value;
      // rfind() with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("fcntl", 0), 0u) << e.what();
      EXPECT_EQ(cf_error_code(e), zt::EC_UNEXPECTED_ERROR);
    }
  }
}

TEST_F(LifeCycle, without_monitor_the_command_line_ends_the_process)
{
  ::unsetenv("COM_ZELTA_MONITOR");
  // The statement runs in a child process, so the exit with status 1 does not take the test
  // program with it.
  EXPECT_EXIT(vx::core::make_orsad_tie(io_, 1, argv), ::testing::ExitedWithCode(1), "");
}

TEST_F(LifeCycle, each_configuration_is_applied_then_reported_as_ready)
{
  serve();
  on_received = [this](const from_daemon_t& message) {
    if (message.tag() != from_daemon_t::MY_INFO_NOTIFICATION) return;
    // Applied into the one record before the report went out.
    EXPECT_EQ(config_.log_level(), zt::LOG_LEVEL_DEBUG);
    ::raise(SIGTERM);
  };
  EXPECT_FALSE(run());
  EXPECT_EQ(exit_status_, 107);
  EXPECT_EQ(info_revisions(), std::vector<unsigned>{1});
  EXPECT_EQ(logged("2 " + ready_line), 1u);
  EXPECT_EQ(logged("2 Termination signal received, exiting..."), 1u);
  // back() on an empty vector is undefined, so this check has to stop the test first.
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "0 Inventory stopped");
}

TEST_F(LifeCycle, two_sighups_ask_twice_and_apply_the_answers_in_order)
{
  serve();
  on_received = [this](const from_daemon_t& message) {
    if (message.tag() != from_daemon_t::MY_INFO_NOTIFICATION) return;
    // Revision 1 answers the initial request and triggers both SIGHUPs, whose answers are
    // revisions 2 and 3. Termination waits for 3, so neither answer is cut off, and the peer
    // counts 1 + 2 = 3 requests.
    if (message.config_revision() == 1) {
      ::raise(SIGHUP);
      ::raise(SIGHUP);
    } else if (message.config_revision() == 3) {
      ::raise(SIGTERM);
    }
  };
  EXPECT_FALSE(run());
  EXPECT_EQ(exit_status_, 107);
  EXPECT_EQ(peer_.count(from_daemon_t::GET_CONFIG_REQUEST), 3u);
  EXPECT_EQ(info_revisions(), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(logged("2 SIGHUP received, config will be ordered from OrsaD"), 2u);
  EXPECT_EQ(logged("2 " + ready_line), 3u);
}

TEST_F(LifeCycle, termination_before_the_first_answer_discards_the_request)
{
  on_received = [](const from_daemon_t& message) {
    // SIGINT is used here and leads to the same log line and exit status as SIGTERM does
    // elsewhere.
    if (message.tag() == from_daemon_t::GET_CONFIG_REQUEST) ::raise(SIGINT);
  };
  EXPECT_FALSE(run());
  EXPECT_EQ(exit_status_, 107);
  EXPECT_EQ(logged("2 Termination signal received, exiting..."), 1u);
  EXPECT_EQ(logged("2 " + ready_line), 0u);
  // The daemon closed its end: the peer read end of file.
  EXPECT_FALSE(peer_.is_open());
  EXPECT_TRUE(peer_.failure());
}

// A second termination signal while the loop drains, or a SIGHUP right behind
// the termination signal, is not acted on: nothing is asked of the closed tie.
TEST_F(LifeCycle, signals_after_the_termination_signal_change_nothing)
{
  struct case_t {
    const char* name;
    int second;
  };
  for (const case_t c : {case_t{"SIGTERM twice", SIGTERM}, case_t{"SIGHUP behind SIGTERM", SIGHUP}}) {
    SCOPED_TRACE(c.name);
    // Each case needs its own loop, socket pair and peer, because a life cycle ends with its tie
    // closed. The log sink and config_text_ are still the fixture's, which is why log_ is cleared
    // before the run.
    boost::asio::io_context io;
    auto pair = vx::testbed::make_socket_pair(io);
    vx::testbed::orsad_peer_t peer(std::move(pair.orsad_end));
    ::setenv("COM_ZELTA_MONITOR", std::to_string(pair.daemon_end.release()).c_str(), 1);
    peer.serve_config(config_text_);
    peer.on_received = [&](const from_daemon_t& message) {
      if (message.tag() != from_daemon_t::MY_INFO_NOTIFICATION) return;
      ::raise(SIGTERM);
      ::raise(c.second);
    };
    log_.clear();
    int status = 0;
    zt::VexaDConfig config;
    auto tie = vx::core::make_orsad_tie(io, 1, argv);
    vx::core::run_life_cycle(io, config, *tie, status);
    EXPECT_EQ(status, 107);
    EXPECT_EQ(peer.count(from_daemon_t::GET_CONFIG_REQUEST), 1u);
    EXPECT_EQ(logged("2 Termination signal received, exiting..."), 1u);
    EXPECT_EQ(logged("2 SIGHUP received, config will be ordered from OrsaD"), 0u);
  }
}

// The daemon reports every second from its first configuration on, whether
// a figure changed or not: the stand-in OrsaD prints only reports that
// changed, so a daemon that stopped reporting would not show there. A local
// client comes and goes between the reports, then two idle reports follow.
TEST_F(LifeCycle, statistics_come_every_second_while_figures_change_and_after)
{
  vx::test::temp_dir_t dir;
  config_text_.set_file_channel(true);
  config_text_.set_file_channel_socket_path(dir.file("file.sock"));
  config_text_.set_trusted_group(vx::test::test_group().name);
  serve();
  boost::asio::local::stream_protocol::socket client(io_);
  // The scenario moves on with the reports: the first one connects the client, one with in() at 1
  // closes it, one with out() at 1 starts the idle phase, and the second idle report ends the
  // daemon. A report that does not yet show the expected count leaves the phase as it is.
  enum class phase_t { first_report, client_in, client_out, idle } phase = phase_t::first_report;
  std::vector<zt::VexaDAppStat> reports;
  std::size_t idle_reports = 0;
  on_received = [&](const from_daemon_t& message) {
    if (message.tag() != from_daemon_t::MY_STAT_NOTIFICATION) return;
    reports.push_back(message.stat());
    const zt::VexaDClientStat& file = message.stat().file();
    switch (phase) {
    case phase_t::first_report:
      // A blocking connect works although the daemon accepts on this same thread: the kernel
      // completes it through the listening socket's queue, and the accept follows when the loop
      // continues.
      client.connect(boost::asio::local::stream_protocol::endpoint(dir.file("file.sock")));
      phase = phase_t::client_in;
      break;
    case phase_t::client_in:
      if (file.in() != 1) break;
      client.close();
      phase = phase_t::client_out;
      break;
    case phase_t::client_out:
      if (file.out() == 1) phase = phase_t::idle;
      break;
    case phase_t::idle:
      if (++idle_reports == 2) ::raise(SIGTERM);
      break;
    }
  };
  EXPECT_FALSE(run());
  EXPECT_EQ(exit_status_, 107);
  // Three reports to get through the first phases and two idle ones make five; there are more if a
  // count shows up a period later.
  ASSERT_GE(reports.size(), 5u);
  // Each report carries its period's counts; the next one starts from them.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    const zt::VexaDClientStat& before = reports[i - 1].file();
    // For example, base 0 with one client in gives base 1 next, and base 1 with one client out
    // gives base 0 again.
    EXPECT_EQ(reports[i].file().base(), before.base() + before.in() - before.out()) << i;
  }
  // The idle reports at the end: the same figures, each sent.
  const zt::VexaDAppStat& last = reports.back();
  // Comparing the serialised messages covers all figures of the report, not just those of the file
  // channel.
  EXPECT_EQ(last.SerializeAsString(), reports[reports.size() - 2].SerializeAsString());
  EXPECT_EQ(last.file().base() + last.file().in() + last.file().out(), 0u);
}

TEST_F(LifeCycle, configuration_that_cannot_be_applied_ends_with_bad_config)
{
  config_text_.set_file_channel(true);
  config_text_.mutable_file_uplink()->mutable_dns()->set_service_name("vexad");
  // The uplink is found through DNS, so applying the configuration has to open this resolver file,
  // and the path does not exist.
  config_text_.set_dns_resolver_conf_path("/nonexistent/vx-resolv.conf");
  serve();
  const std::exception_ptr error = run();
  ASSERT_TRUE(error);
  try {
    // An exception_ptr cannot be inspected directly; throwing it again lets the handlers sort it
    // by type. The expected object is the error code itself, caught by value.
    std::rethrow_exception(error);
  } catch (zt::ErrorCode code) {
    EXPECT_EQ(code, zt::EC_BAD_CONFIG);
  } catch (...) {
    ADD_FAILURE() << "not a zt::ErrorCode";
  }
  // Still the initial value: on this path the exception carries the error.
  EXPECT_EQ(exit_status_, 0);
  // Copied in before the failing reload; nothing is rolled back.
  EXPECT_TRUE(config_.file_channel());
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_[log_.size() - 2].rfind("4 Cannot apply configuration (revision 1): Cannot open "
                                        "/nonexistent/vx-resolv.conf",
                                        0),
            0u)
      << log_[log_.size() - 2];
  EXPECT_EQ(log_.back(), "0 Inventory stopped");
  EXPECT_EQ(logged("2 " + ready_line), 0u);
  // Not reported as running, and the tie is closed: the peer reads end of file.
  EXPECT_TRUE(info_revisions().empty());
  // A stopped loop returns from run() at once until it is restarted. This second run gives the
  // peer the chance to read the end of file.
  io_.restart();
  io_.run();
  EXPECT_FALSE(peer_.is_open());
}

TEST_F(LifeCycle, broken_link_ends_with_the_owner_exception)
{
  // A fault is injected when the daemon reports its information, so the link breaks after a
  // configuration has been applied.
  struct case_t {
    const char* name;
    std::function<void(vx::testbed::orsad_peer_t&)> fault;
    std::string text;
  };
  const case_t cases[] = {
      {"OrsaD closes its end", [](auto& peer) { peer.close(); }, "OrsaD: End of file"},
      {"a garbage frame", [](auto& peer) { peer.send_bytes("garbage"); },
       "OrsaD: zt.Orsad2VexaDMessage: invalid message format"},
      {"an unsolicited answer",
       [](auto& peer) {
         // The initial request has been answered by now, so none is waiting for this message.
         // Calling mutable_config() marks the empty configuration as present.
         zt::Orsad2VexaDMessage answer;
         answer.set_tag(zt::Orsad2VexaDMessage::GET_CONFIG_RESPONSE);
         answer.set_config_revision(9);
         answer.mutable_config();
         peer.send(answer);
       },
       "OrsaD: Unexpected GET_CONFIG_RESPONSE"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto pair = vx::testbed::make_socket_pair(io);
    vx::testbed::orsad_peer_t peer(std::move(pair.orsad_end));
    ::setenv("COM_ZELTA_MONITOR", std::to_string(pair.daemon_end.release()).c_str(), 1);
    peer.serve_config(config_text_);
    peer.on_received = [&](const from_daemon_t& message) {
      if (message.tag() == from_daemon_t::MY_INFO_NOTIFICATION) c.fault(peer);
    };
    log_.clear();
    int status = 0;
    zt::VexaDConfig config;
    auto tie = vx::core::make_orsad_tie(io, 1, argv);
    try {
      vx::core::run_life_cycle(io, config, *tie, status);
      ADD_FAILURE() << "returned";
    } catch (const cf_exception_t& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      // All three faults differ in text but map to the same error code.
      EXPECT_EQ(cf_error_code(e), zt::EC_MONITOR_IPC_ERROR);
    }
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back(), "0 Inventory stopped");
  }
}

TEST(add_signal, refusal_is_a_system_error_named_signal)
{
  boost::asio::io_context io;
  boost::asio::signal_set set(io);
  try {
    // 12345 is outside the range of signal numbers, so the set refuses to add it.
    vx::core::add_signal(set, 12345);
    ADD_FAILURE() << "accepted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("signal", 0), 0u) << e.what();
    EXPECT_EQ(cf_error_code(e), 60);
  }
}

}  // namespace
