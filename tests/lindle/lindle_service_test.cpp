// The Lindle client through its service: OrsaD (the daemon's own tie and the
// testbed OrsaD) names the socket, and the stand-in Lindle answers on it.
#include "lindle/lindle_service.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "core/orsad_tie.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "lindle/stand_in.hpp"  // testbed
#include "orsad_peer/orsad_peer.hpp"
#include "orsad_peer/orsad_wire.hpp"
#include "support/full_backlog_listener.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "text/duration_text.hpp"

namespace {

using vx::testbed::path_answer_t;
using vx::testbed::request_t;
using namespace std::chrono_literals;

struct outcome_t {
  int n;
  std::exception_ptr error;
  std::vector<int> categories;
  std::string legal_url;
};

class LindleService : public ::testing::Test, public vx::orsad::tie_t::delegate_t {
protected:
  // Unless `serve`, OrsaD holds every path request until the test scripts an answer.
  explicit LindleService(bool serve = true)
      : pair_(vx::testbed::make_socket_pair(io_)),
        peer_(std::move(pair_.orsad_end)),
        tie_(*this, vx::io::make_length_prefixed_stream(std::move(pair_.daemon_end))),
        socket_path_(dir_.file("lindle.sock"))
  {
    if (serve) peer_.serve_path(request_t::lindle, path_answer_t::path(socket_path_));
  }

  void on_error(std::exception_ptr) override { ADD_FAILURE() << "the OrsaD tie failed"; }

  // The stand-in at `path` (the default socket when empty).
  vx::testbed::lindle_stand_in_t& start_lindle(std::string path = "")
  {
    vx::testbed::lindle_options_t options;
    options.socket_path = path.empty() ? socket_path_ : path;
    options.table = vx::testbed::url_table_t::parse(
        "http://adult/ 3\n"
        "http://mixed/ 1,18,20,13 legal=http://shop/\n"
        "http://down/ 13 legal=http://shop/ error=116\n");
    lindles_.push_back(std::make_unique<vx::testbed::lindle_stand_in_t>(io_, std::move(options)));
    return *lindles_.back();
  }

  void make_service(std::chrono::steady_clock::duration idle = vx::lindle::lindle_t::default_idle_timeout,
                    std::chrono::steady_clock::duration deadline = vx::lindle::lindle_t::default_check_deadline,
                    std::size_t send_queue_limit = vx::lindle::max_lindle_send_queue,
                    const vx::lindle::adaptive_window_limits_t& window = vx::lindle::lindle_window)
  {
    service_ = std::make_unique<vx::service::lindle_t>(io_, tie_, idle, deadline, send_queue_limit, window);
  }

  void check(int n, const std::string& url = "http://adult/", const std::vector<std::string>& addresses = {},
             const vx::share::party_t& party = vx::share::party_t::link(1))
  {
    zt::IPAddressList list;
    for (const auto& a : addresses) list.add_ip()->set_address(a);
    service_->client().check(
        url, list,
        [this, n](std::exception_ptr error, google::protobuf::RepeatedField<int> categories, std::string legal) {
          outcomes_.push_back(
              {n, std::move(error), std::vector<int>(categories.begin(), categories.end()), std::move(legal)});
        },
        party);
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
  {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(10ms);
    }
    return done();
  }

  bool run_until_outcomes(std::size_t n, std::chrono::milliseconds limit = 10s)
  {
    return run_until([&] { return outcomes_.size() >= n; }, limit);
  }

  void settle(std::chrono::milliseconds time = 50ms)
  {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(5ms);
    }
  }

  std::size_t orsad_requests() const { return peer_.count(zt::VexaD2OrsadMessage::GET_LINDLE_REQUEST); }

  static std::vector<std::uint32_t> serials(const vx::testbed::lindle_stand_in_t& lindle)
  {
    std::vector<std::uint32_t> result;
    for (const auto& r : lindle.requests()) result.push_back(r.serial());
    return result;
  }

  vx::test::temp_dir_t dir_;
  boost::asio::io_context io_;
  vx::testbed::socket_pair_t pair_;
  vx::testbed::orsad_peer_t peer_;
  vx::orsad::tie_t tie_;
  std::string socket_path_;
  std::vector<std::unique_ptr<vx::testbed::lindle_stand_in_t>> lindles_;
  std::vector<outcome_t> outcomes_;
  std::unique_ptr<vx::service::lindle_t> service_;
};

TEST_F(LindleService, TheFirstCheckConnectsAndOneMadeMeanwhileFollowsIt)
{
  auto& lindle = start_lindle();
  make_service();
  check(1, "http://adult/", {"192.0.2.1", "2001:db8::1"});
  check(2, "http://mixed/");
  // Never from within the call.
  EXPECT_TRUE(outcomes_.empty());
  ASSERT_TRUE(run_until_outcomes(2));

  EXPECT_EQ(orsad_requests(), 1u);
  EXPECT_EQ(lindle.connections_opened(), 1u);
  EXPECT_EQ(serials(lindle), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(lindle.requests()[0].raw_url(), "http://adult/");
  ASSERT_EQ(lindle.requests()[0].addresses().ip_size(), 2);
  EXPECT_EQ(lindle.requests()[0].addresses().ip(1).address(), "2001:db8::1");

  EXPECT_EQ(outcomes_[0].n, 1);
  EXPECT_FALSE(outcomes_[0].error);
  EXPECT_EQ(outcomes_[0].categories, std::vector<int>{3});
  EXPECT_EQ(outcomes_[0].legal_url, "");
  // Category 18 is none of the suite's and stays aside; the black list comes through.
  EXPECT_EQ(outcomes_[1].categories, (std::vector<int>{1, 20, 13}));
  EXPECT_EQ(outcomes_[1].legal_url, "http://shop/");

  // The connection stays for the next check, serials go on.
  check(3);
  ASSERT_TRUE(run_until_outcomes(3));
  EXPECT_EQ(orsad_requests(), 1u);
  EXPECT_EQ(lindle.connections_opened(), 1u);
  EXPECT_EQ(serials(lindle).back(), 3u);
}

TEST_F(LindleService, PackedCategoriesAreAccepted)
{
  start_lindle().options().packed = true;
  make_service();
  check(1, "http://mixed/");
  ASSERT_TRUE(run_until_outcomes(1));
  EXPECT_FALSE(outcomes_[0].error);
  EXPECT_EQ(outcomes_[0].categories, (std::vector<int>{1, 20, 13}));
}

TEST_F(LindleService, AnswersInAnyOrderAreMatchedBySerial)
{
  start_lindle().options().hold = 3;
  make_service();
  check(1, "http://adult/");
  check(2, "http://nothing/");
  check(3, "http://mixed/");
  ASSERT_TRUE(run_until_outcomes(3));
  EXPECT_EQ(outcomes_[0].n, 3);
  EXPECT_EQ(outcomes_[1].n, 2);
  EXPECT_TRUE(outcomes_[1].categories.empty());
  EXPECT_FALSE(outcomes_[1].error);
  EXPECT_EQ(outcomes_[2].n, 1);
  EXPECT_EQ(outcomes_[2].categories, std::vector<int>{3});
}

TEST_F(LindleService, AnErrorAnswerFailsOnlyItsCheck)
{
  auto& lindle = start_lindle();
  make_service();
  check(1, "http://down/");
  check(2, "http://adult/");
  ASSERT_TRUE(run_until_outcomes(2));
  ASSERT_TRUE(outcomes_[0].error);
  EXPECT_EQ(cf_error_code(outcomes_[0].error), zt::EC_NO_LINDLE);
  EXPECT_EQ(vx::util::exception_text(outcomes_[0].error), "Lindle is not available");
  // What Lindle sent with the error comes along.
  EXPECT_EQ(outcomes_[0].categories, std::vector<int>{13});
  EXPECT_EQ(outcomes_[0].legal_url, "http://shop/");
  EXPECT_FALSE(outcomes_[1].error);
  settle();
  EXPECT_EQ(lindle.connections_open(), 1u);
}

TEST_F(LindleService, AnUnexpectedSerialFailsEveryCheck)
{
  auto& lindle = start_lindle();
  lindle.options().unknown_serial = true;
  lindle.options().hold = 2;
  make_service();
  check(1);
  check(2);
  ASSERT_TRUE(run_until_outcomes(2));
  for (const auto& outcome : outcomes_) {
    EXPECT_EQ(vx::util::exception_text(outcome.error), "Unexpected serial");
    EXPECT_EQ(cf_error_code(outcome.error), zt::EC_PROTOCOL_VIOLATION);
    EXPECT_TRUE(outcome.categories.empty());
  }
  EXPECT_EQ(outcomes_[0].n, 1);
  EXPECT_EQ(outcomes_[1].n, 2);
  EXPECT_TRUE(run_until([&] { return lindle.connections_open() == 0; }));
}

TEST_F(LindleService, AnswersItCannotUseFailEveryCheckAndDropTheConnection)
{
  struct case_t {
    const char* name;
    std::function<void(vx::testbed::lindle_options_t&)> fault;
    std::string text;
  };
  const case_t cases[] = {
      {"garbage", [](auto& o) { o.garbage = true; }, "lq.ServerMessage: invalid message format"},
      {"no serial", [](auto& o) { o.no_serial = true; }, "Protocol violation"},
      {"no result", [](auto& o) { o.no_result = true; }, "Protocol violation"},
  };
  make_service();
  auto& lindle = start_lindle();
  std::size_t done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vx::testbed::lindle_options_t fresh;
    fresh.socket_path = lindle.options().socket_path;
    fresh.table = lindle.options().table;
    fresh.hold = 2;
    lindle.options() = fresh;
    c.fault(lindle.options());
    check(1);
    check(2);
    ASSERT_TRUE(run_until_outcomes(done + 2));
    EXPECT_EQ(vx::util::exception_text(outcomes_[done].error), c.text);
    EXPECT_EQ(vx::util::exception_text(outcomes_[done + 1].error), c.text);
    done += 2;
    EXPECT_TRUE(run_until([&] { return lindle.connections_open() == 0; }));
  }
  // Each failure dropped the connection: every round asked OrsaD anew.
  EXPECT_EQ(orsad_requests(), 3u);
}

TEST_F(LindleService, LindleClosingTheConnectionFailsWhatIsPending)
{
  auto& lindle = start_lindle();
  lindle.options().close_after = 2;
  make_service();
  check(1);
  ASSERT_TRUE(run_until_outcomes(1));
  EXPECT_FALSE(outcomes_[0].error);
  check(2);
  ASSERT_TRUE(run_until_outcomes(2));
  ASSERT_TRUE(outcomes_[1].error);
  EXPECT_NE(vx::util::exception_text(outcomes_[1].error), "");

  // No retry; the next check connects anew.
  lindle.options().close_after.reset();
  check(3);
  ASSERT_TRUE(run_until_outcomes(3));
  EXPECT_FALSE(outcomes_[2].error);
  EXPECT_EQ(lindle.connections_opened(), 2u);
  EXPECT_EQ(orsad_requests(), 2u);
}

TEST_F(LindleService, OrsaDErrorsFailTheWaitingChecks)
{
  start_lindle();
  make_service();
  peer_.script_path(request_t::lindle, path_answer_t::error(zt::EC_NOT_INSTALLED, "no Lindle here"));
  check(1);
  check(2);
  ASSERT_TRUE(run_until_outcomes(2));
  for (const auto& outcome : outcomes_) {
    EXPECT_EQ(cf_error_code(outcome.error), zt::EC_NOT_INSTALLED);
    EXPECT_EQ(vx::util::exception_text(outcome.error), "no Lindle here");
  }
  EXPECT_EQ(orsad_requests(), 1u);

  // The standing answer is back for the next one.
  check(3);
  ASSERT_TRUE(run_until_outcomes(3));
  EXPECT_FALSE(outcomes_[2].error);
}

TEST_F(LindleService, NoSocketAtThePath)
{
  make_service();
  check(1);
  check(2);
  ASSERT_TRUE(run_until_outcomes(2));
  for (const auto& outcome : outcomes_) {
    EXPECT_EQ(vx::util::exception_text(outcome.error), "Cannot connect to " + socket_path_ + ": No such file or directory");
    EXPECT_EQ(vx::util::error_code_of(outcome.error)->value(), ENOENT);
  }
}

// sun_path holds 108 bytes with the terminating zero: 107 bytes of path fit.
TEST_F(LindleService, SocketPathLimitAndTheLoopGoesOn)
{
  std::string folder = dir_.path();
  while (folder.size() < 107 - 20) {
    folder += "/" + std::string(std::min<std::size_t>(10, 107 - 20 - folder.size()), 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  }
  const std::string fits = folder + "/" + std::string(107 - folder.size() - 1, 's');
  ASSERT_EQ(fits.size(), 107u);
  const std::string too_long = fits + "x";

  start_lindle(fits);
  make_service();
  peer_.script_path(request_t::lindle, path_answer_t::path(too_long));
  check(1);
  ASSERT_TRUE(run_until_outcomes(1));
  ASSERT_TRUE(outcomes_[0].error);
  EXPECT_EQ(vx::util::error_code_of(outcomes_[0].error)->value(), ENAMETOOLONG);
  EXPECT_EQ(vx::util::exception_text(outcomes_[0].error),
            "Cannot connect to " + too_long + ": " + std::string(std::strerror(ENAMETOOLONG)));

  // The event loop is still running, and a path of 107 bytes connects.
  peer_.script_path(request_t::lindle, path_answer_t::path(fits));
  check(2);
  ASSERT_TRUE(run_until_outcomes(2));
  EXPECT_FALSE(outcomes_[1].error);
  EXPECT_EQ(outcomes_[1].categories, std::vector<int>{3});
  EXPECT_EQ(lindles_.back()->connections_opened(), 1u);
}

// A Lindle that accepts nobody and whose backlog is full would hold a
// blocking connect, and with it every link, channel and timer of the daemon.
TEST_F(LindleService, ALindleThatAcceptsNobodyDoesNotHoldTheEventLoop)
{
  start_lindle();
  make_service();
  const std::string stuck = dir_.file("stuck.sock");
  vx::test::full_backlog_listener_t listener(stuck);
  peer_.script_path(request_t::lindle, path_answer_t::path(stuck));

  bool ticked = false;
  boost::asio::steady_timer tick(io_, 50ms);
  tick.async_wait([&](const boost::system::error_code&) { ticked = true; });
  check(1);
  check(2);
  ASSERT_TRUE(run_until([&] { return ticked && outcomes_.size() == 2; }));
  for (const auto& outcome : outcomes_) {
    ASSERT_TRUE(outcome.error);
    const auto code = vx::util::error_code_of(outcome.error);
    ASSERT_TRUE(code);
    EXPECT_EQ(vx::util::exception_text(outcome.error), "Cannot connect to " + stuck + ": " + code->message());
    EXPECT_TRUE(outcome.categories.empty());
  }
  EXPECT_EQ(outcomes_[0].n, 1);
  EXPECT_EQ(outcomes_[1].n, 2);

  // Nothing is left behind: the next check asks OrsaD again and connects.
  check(3);
  ASSERT_TRUE(run_until_outcomes(3));
  EXPECT_FALSE(outcomes_[2].error);
  EXPECT_EQ(orsad_requests(), 2u);
}

TEST_F(LindleService, IdleConnectionsCloseAndTheNextCheckAsksOrsaDAgain)
{
  EXPECT_EQ(vx::lindle::lindle_t::default_idle_timeout, std::chrono::seconds(180));
  auto& lindle = start_lindle();
  make_service(30ms);
  check(1);
  ASSERT_TRUE(run_until_outcomes(1));
  ASSERT_TRUE(run_until([&] { return lindle.connections_open() == 0; }));
  EXPECT_EQ(orsad_requests(), 1u);

  check(2);
  ASSERT_TRUE(run_until_outcomes(2));
  EXPECT_FALSE(outcomes_[1].error);
  EXPECT_EQ(orsad_requests(), 2u);
  EXPECT_EQ(lindle.connections_opened(), 2u);
}

TEST_F(LindleService, APendingCheckKeepsTheConnectionOpen)
{
  auto& lindle = start_lindle();
  make_service(30ms);
  check(1);
  ASSERT_TRUE(run_until_outcomes(1));
  // A check while the timer runs stops it; nothing closes under the check.
  lindle.options().silent = true;
  check(2);
  settle(200ms);
  EXPECT_EQ(lindle.connections_open(), 1u);
  EXPECT_EQ(outcomes_.size(), 1u);
}

// An idle expiry already on its way when a check is sent must not close the
// connection under that check: the check would then never be answered.
TEST_F(LindleService, AStaleIdleExpiryLeavesABusyConnectionAlone)
{
  auto& lindle = start_lindle();
  make_service(50ms);
  check(1);
  ASSERT_TRUE(run_until_outcomes(1));
  io_.restart();
  io_.poll();
  // A timer due with the idle timer: when its cancel finds nothing to cancel,
  // both expiries have been taken from the timer queue and wait to run.
  boost::asio::steady_timer control(io_, 50ms);
  control.async_wait([](const boost::system::error_code&) {});
  std::this_thread::sleep_for(150ms);

  bool stale = false;
  boost::asio::post(io_, [&] {
    stale = control.cancel() == 0;
    check(2);
  });
  ASSERT_TRUE(run_until_outcomes(2));
  EXPECT_FALSE(outcomes_[1].error);
  if (!stale) GTEST_SKIP() << "the loop did not line the expiry up behind the check this time";
  EXPECT_EQ(lindle.connections_opened(), 1u);
  EXPECT_EQ(orsad_requests(), 1u);
}

TEST_F(LindleService, DestroyingTheServiceDropsPendingChecks)
{
  auto& lindle = start_lindle();
  lindle.options().silent = true;
  make_service();
  check(1);
  ASSERT_TRUE(run_until([&] { return lindle.requests().size() == 1; }));
  check(2);
  service_.reset();
  settle();
  EXPECT_TRUE(outcomes_.empty());
  EXPECT_TRUE(run_until([&] { return lindle.connections_open() == 0; }));

  // And one whose OrsaD answer comes after it has gone.
  make_service();
  check(3);
  service_.reset();
  settle();
  EXPECT_TRUE(outcomes_.empty());
}

// Short enough to wait for, long enough that a Lindle that answers is never
// taken for a stuck one.
constexpr std::chrono::milliseconds short_deadline{1000};

TEST_F(LindleService, ChecksWithoutAnAnswerFailAtTheirDeadlineAndTheNextCheckReconnects)
{
  EXPECT_EQ(vx::lindle::lindle_t::default_check_deadline, std::chrono::seconds(60));
  vx::test::log_lines_t log;
  auto& lindle = start_lindle();
  lindle.options().silent = true;
  make_service(vx::lindle::lindle_t::default_idle_timeout, short_deadline);
  check(1);
  check(2);
  ASSERT_TRUE(run_until_outcomes(2));
  for (const auto& outcome : outcomes_) {
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(cf_error_code(outcome.error), zt::EC_NO_LINDLE);
    EXPECT_EQ(vx::util::exception_text(outcome.error),
              "Lindle is not available: no answer within " + vx::util::duration_text(short_deadline));
    EXPECT_TRUE(outcome.categories.empty());
  }
  EXPECT_EQ(outcomes_[0].n, 1);
  EXPECT_EQ(outcomes_[1].n, 2);
  EXPECT_EQ(log.count("Warning: Lindle: no answer within 1 s, failing 2 checks and dropping the connection"), 1u);
  // The stuck connection is gone.
  EXPECT_TRUE(run_until([&] { return lindle.connections_open() == 0; }));

  lindle.options().silent = false;
  check(3);
  ASSERT_TRUE(run_until_outcomes(3));
  EXPECT_FALSE(outcomes_[2].error);
  EXPECT_EQ(outcomes_[2].categories, std::vector<int>{3});
  EXPECT_EQ(lindle.connections_opened(), 2u);
  EXPECT_EQ(orsad_requests(), 2u);
}

// Each check has its own deadline: the oldest one, answered in time, hands
// the wait on to a younger one, which still fails at its own.
TEST_F(LindleService, AnAnsweredCheckHandsTheDeadlineOnToTheNextOldest)
{
  auto& lindle = start_lindle();
  // Check 1 waits for check 3; check 2 is never answered.
  lindle.options().hold = 2;
  lindle.options().silent_urls = {"http://slow/"};
  make_service(vx::lindle::lindle_t::default_idle_timeout, short_deadline);
  check(1, "http://adult/");
  // Halfway through check 1's time, so that check 2 is due well after it.
  boost::asio::steady_timer later(io_, short_deadline / 2);
  later.async_wait([this](const boost::system::error_code&) {
    check(2, "http://slow/");
    check(3, "http://adult/");
  });
  ASSERT_TRUE(run_until_outcomes(3));
  EXPECT_EQ(outcomes_[0].n, 3);
  EXPECT_FALSE(outcomes_[0].error);
  EXPECT_EQ(outcomes_[1].n, 1);
  EXPECT_FALSE(outcomes_[1].error);
  EXPECT_EQ(outcomes_[2].n, 2);
  EXPECT_EQ(cf_error_code(outcomes_[2].error), zt::EC_NO_LINDLE);
  EXPECT_EQ(lindle.connections_opened(), 1u);
}

class LindleServiceOrsaDHolds : public LindleService {
protected:
  LindleServiceOrsaDHolds() : LindleService(false) {}
};

// The deadline runs from the check: waiting for OrsaD or the connect counts.
TEST_F(LindleServiceOrsaDHolds, ChecksWaitingForTheConnectionFailAtTheirDeadline)
{
  auto& lindle = start_lindle();
  make_service(vx::lindle::lindle_t::default_idle_timeout, short_deadline);
  check(1);
  ASSERT_TRUE(run_until_outcomes(1));
  EXPECT_EQ(cf_error_code(outcomes_[0].error), zt::EC_NO_LINDLE);
  EXPECT_EQ(peer_.held(request_t::lindle), 1u);

  // The next check asks anew; the answer to the request given up connects
  // nothing.
  check(2);
  ASSERT_TRUE(run_until([&] { return peer_.held(request_t::lindle) == 2; }));
  peer_.script_path(request_t::lindle, path_answer_t::path(socket_path_));
  peer_.script_path(request_t::lindle, path_answer_t::path(socket_path_));
  ASSERT_TRUE(run_until_outcomes(2));
  EXPECT_FALSE(outcomes_[1].error);
  EXPECT_EQ(outcomes_[1].categories, std::vector<int>{3});
  settle();
  EXPECT_EQ(lindle.connections_open(), 1u);
}

// Checks given their places in the window while the connection comes are
// written once it comes, after the window's first pin has ended: their
// answers still measure the least round trip, from when they were written,
// and the window moves on from there.
TEST_F(LindleServiceOrsaDHolds, ChecksWrittenWhenTheConnectionComesMeasureTheWindow)
{
  start_lindle();
  make_service();
  for (int n = 1; n <= 8; ++n) check(n);
  ASSERT_TRUE(run_until([&] { return peer_.held(request_t::lindle) == 1; }));
  // Far past the pin's bound at start-up.
  constexpr auto connection_late = 1s;
  settle(connection_late);
  ASSERT_FALSE(service_->client().window().pinned());
  EXPECT_TRUE(service_->client().window().measuring());
  peer_.script_path(request_t::lindle, path_answer_t::path(socket_path_));
  ASSERT_TRUE(run_until_outcomes(8));
  EXPECT_FALSE(service_->client().window().measuring());
  ASSERT_TRUE(service_->client().window().least());
  EXPECT_LT(*service_->client().window().least(), connection_late);
}

// Checks made while the connection comes wait for it in the daemon, at most
// the bytes the connection takes at once: past them a new check fails alone
// at once, and those waiting go out when the connection comes.
TEST_F(LindleServiceOrsaDHolds, ChecksWaitingForTheConnectionStayWithinItsSendQueueLimit)
{
  vx::test::log_lines_t log;
  constexpr std::size_t limit = 1024 * 1024;
  auto& lindle = start_lindle();
  make_service(vx::lindle::lindle_t::default_idle_timeout, vx::lindle::lindle_t::default_check_deadline, limit);
  // About 100 KB a check: ten fit.
  const std::string url = "http://long/" + std::string(100 * 1000, 'a');
  constexpr int checks = 30;
  constexpr int fit = 10;
  for (int n = 1; n <= checks; ++n) check(n, url);
  ASSERT_TRUE(run_until_outcomes(checks - fit));
  ASSERT_TRUE(run_until([&] { return peer_.held(request_t::lindle) == 1; }));
  for (const auto& outcome : outcomes_) {
    EXPECT_GT(outcome.n, fit);
    EXPECT_EQ(cf_error_code(outcome.error), zt::EC_NO_LINDLE);
  }
  const auto warnings = log.starting_with("Warning: Lindle: checks of ");
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.front().find(" bytes would wait to be written, above the limit of " +
                                  std::to_string(limit) + "; failing the check"),
            std::string::npos)
      << warnings.front();

  peer_.script_path(request_t::lindle, path_answer_t::path(socket_path_));
  ASSERT_TRUE(run_until_outcomes(checks));
  for (int n = checks - fit; n < checks; ++n) {
    EXPECT_LE(outcomes_[n].n, fit);
    EXPECT_FALSE(outcomes_[n].error) << vx::util::exception_text(outcomes_[n].error);
  }
  EXPECT_EQ(lindle.connections_opened(), 1u);
}

// Checks pile up in the daemon while Lindle does not read; past the limit
// the connection goes with every check on it instead of the daemon's memory
// growing.
TEST_F(LindleService, ALindleThatNeverReadsFailsItsChecksAtTheSendQueueLimit)
{
  EXPECT_EQ(vx::lindle::max_lindle_send_queue, 128u * 1024 * 1024);
  constexpr std::size_t limit = 1024 * 1024;
  constexpr int checks = 100;
  auto& lindle = start_lindle();
  lindle.options().never_read = true;
  // A window that gives it them all at once: one that measures first gives
  // a Lindle that never answers only a few.
  make_service(vx::lindle::lindle_t::default_idle_timeout, vx::lindle::lindle_t::default_check_deadline, limit,
               vx::lindle::fixed_window(1024, vx::lindle::lindle_window_bytes));
  // The connection first: checks waiting for it stay within the limit.
  check(0);
  ASSERT_TRUE(run_until([&] { return service_->client().linked(); }));
  // 10 MB in all, far more than the socket and the limit hold.
  const std::string url = "http://long/" + std::string(100 * 1000, 'a');
  for (int n = 1; n <= checks; ++n) check(n, url);
  ASSERT_TRUE(run_until_outcomes(checks + 1));
  // Those given to Lindle go with the connection; those past the bytes that
  // may wait to be written fail alone at once.
  const std::string bound = "above the limit of " + std::to_string(limit);
  std::size_t with_the_connection = 0;
  for (const auto& outcome : outcomes_) {
    ASSERT_TRUE(outcome.error);
    const std::string text = vx::util::exception_text(outcome.error);
    if (cf_error_code(outcome.error) == zt::EC_NO_LINDLE) continue;
    ++with_the_connection;
    EXPECT_EQ(text.rfind("Client does not read: ", 0), 0u) << text;
    ASSERT_GE(text.size(), bound.size()) << text;
    EXPECT_EQ(text.substr(text.size() - bound.size()), bound) << text;
  }
  EXPECT_GT(with_the_connection, 0u);

  lindle.options().never_read = false;
  check(checks + 1);
  ASSERT_TRUE(run_until_outcomes(checks + 2));
  EXPECT_FALSE(outcomes_.back().error);
  EXPECT_EQ(lindle.connections_opened(), 2u);
}

}  // namespace

namespace {

// An error told at once (Lindle has no database) says nothing of how long
// Lindle takes over a check: only answers it worked for measure the least
// round trip of its window. The errors still end the window's pin, so a
// Lindle that answers nothing else is not held to the window's floor; the
// first answer it works for has its least measured.
TEST_F(LindleService, ErrorAnswersDoNotMeasureTheWindow)
{
  start_lindle();
  // Pins that only their answers end, however loaded the machine.
  vx::lindle::adaptive_window_limits_t window = vx::lindle::lindle_window;
  window.sample_time = 60s;
  make_service(vx::lindle::lindle_t::default_idle_timeout, vx::lindle::lindle_t::default_check_deadline,
               vx::lindle::max_lindle_send_queue, window);
  // A measure's checks: one of each party, the floor's at a time.
  int n = 0;
  const auto measure = [&](const std::string& url) {
    for (std::size_t given = 0; given < window.remeasure_answers; given += window.floor) {
      for (std::size_t k = 0; k < window.floor; ++k, ++n) check(n + 1, url, {}, vx::share::party_t::link(n + 1));
      if (!run_until_outcomes(n)) return false;
    }
    return true;
  };
  ASSERT_TRUE(measure("http://down/"));
  EXPECT_FALSE(service_->client().window().pinned());
  EXPECT_FALSE(service_->client().window().least());
  EXPECT_EQ(service_->client().window().checks(), window.initial);
  check(++n, "http://adult/");
  ASSERT_TRUE(run_until_outcomes(n));
  EXPECT_TRUE(service_->client().window().pinned());
  ASSERT_TRUE(measure("http://adult/"));
  EXPECT_FALSE(service_->client().window().pinned());
  EXPECT_TRUE(service_->client().window().least());
}

// Lindle is given a window of checks; the others wait in the daemon, so a
// Lindle that reads everything and answers nothing holds no more than that.
TEST_F(LindleService, LindleIsGivenAtMostAWindowOfChecks)
{
  auto& lindle = start_lindle();
  lindle.options().silent = true;
  make_service(vx::lindle::lindle_t::default_idle_timeout, vx::lindle::lindle_t::default_check_deadline,
               vx::lindle::max_lindle_send_queue, vx::lindle::fixed_window(3, 1024 * 1024));
  vx::test::log_lines_t log;
  for (int n = 1; n <= 10; ++n) check(n);
  ASSERT_TRUE(run_until([&] { return lindle.requests().size() >= 3; }));
  settle();
  EXPECT_EQ(lindle.requests().size(), 3u);
  EXPECT_FALSE(log.starting_with("Info: Lindle: holds 3 checks of ").empty());
  EXPECT_EQ(service_->client().held(), 3u);
  EXPECT_EQ(service_->client().waiting(), 7u);
  EXPECT_TRUE(outcomes_.empty());
}

// A Lindle that takes long over each check but works on any number at once
// is given as many as it answers without queueing them: far more than the
// thousand that would leave it a thousand a second.
TEST_F(LindleService, ALindleThatIsSlowPerCheckButWorksOnManyAtOnceIsGivenMany)
{
  auto& lindle = start_lindle();
  lindle.options().quiet = true;
  lindle.options().latency = 1s;
  // The stand-in answers in the test's own loop: on a loaded machine that
  // loop, not Lindle, queues the answers, and a window that reads that as
  // Lindle queueing stops short of where Lindle alone would take it. Only
  // latency past five times Lindle's own counts as queueing here; how the
  // window moves with the latency is the controller's own tests' part.
  vx::lindle::adaptive_window_limits_t window = vx::lindle::lindle_window;
  window.tolerance = 4;
  make_service(vx::lindle::lindle_t::default_idle_timeout, vx::lindle::lindle_t::default_check_deadline,
               vx::lindle::max_lindle_send_queue, window);
  constexpr int checks = 6000;
  for (int n = 1; n <= checks; ++n) check(n);
  // About ten seconds; the time limits are for a loaded machine, where a
  // window fixed at a thousand never gives this many however long it runs.
  std::size_t most = 0;
  ASSERT_TRUE(run_until(
      [&] {
        most = std::max(most, service_->client().held());
        return most > 2048;
      },
      120s))
      << most << " checks at most, the window at " << service_->client().window().checks();
  EXPECT_LE(lindle.answers_delayed(), lindle.requests_received());
  ASSERT_TRUE(run_until_outcomes(checks, 120s));
  for (const auto& outcome : outcomes_) EXPECT_FALSE(outcome.error) << outcome.n;
}

// Checks waiting for the window are taken by turns of party: the one check
// of a quiet party, with nothing in Lindle's hands, goes beside the flood's
// first, past the window of one.
TEST_F(LindleService, WaitingChecksGoToLindleByTurnsOfParty)
{
  auto& lindle = start_lindle();
  make_service(vx::lindle::lindle_t::default_idle_timeout, vx::lindle::lindle_t::default_check_deadline,
               vx::lindle::max_lindle_send_queue, vx::lindle::fixed_window(1, 1024 * 1024));
  for (int n = 1; n <= 5; ++n) check(n, "http://adult/", {}, vx::share::party_t::link(2));
  check(6, "http://mixed/", {}, vx::share::party_t::link(3));
  ASSERT_TRUE(run_until_outcomes(6));
  std::vector<int> order;
  for (const auto& outcome : outcomes_) order.push_back(outcome.n);
  EXPECT_EQ(order, (std::vector<int>{1, 6, 2, 3, 4, 5}));
  ASSERT_EQ(lindle.requests().size(), 6u);
  EXPECT_EQ(lindle.requests()[1].raw_url(), "http://mixed/");
}

// One party's long checks, which Lindle never answers, fill most of the
// window's bytes. Another party's long checks, though it has nothing there,
// are not given from the reserve, which they would take far past its
// guaranteed part: they wait for room, as the first party's next does. The
// ordinary checks of parties with nothing in Lindle's hands are still given,
// and answered, past them.
TEST_F(LindleService, APartyWaitingForRoomKeepsNoPartyWithNothingThereWaiting)
{
  auto& lindle = start_lindle();
  const std::string slow = "http://slow/" + std::string(250 * 1024, 's');
  lindle.options().silent_urls.insert(slow);
  make_service(vx::lindle::lindle_t::default_idle_timeout, vx::lindle::lindle_t::default_check_deadline,
               vx::lindle::max_lindle_send_queue, vx::lindle::fixed_window(1024, 1024 * 1024));
  for (int n = 1; n <= 5; ++n) check(n, slow, {}, vx::share::party_t::link(2));
  for (int n = 6; n <= 7; ++n) check(n, slow, {}, vx::share::party_t::link(5));
  ASSERT_TRUE(run_until([&] { return lindle.requests().size() >= 4; }));
  settle();
  ASSERT_EQ(lindle.requests().size(), 4u) << "the first party's fifth and the other's wait for room";
  check(8, "http://adult/", {}, vx::share::party_t::link(3));
  check(9, "http://mixed/", {}, vx::share::party_t::link(4));
  ASSERT_TRUE(run_until_outcomes(2));
  EXPECT_EQ(outcomes_[0].n, 8);
  EXPECT_EQ(outcomes_[1].n, 9);
  EXPECT_EQ(service_->client().waiting(), 3u);
}

// Lindle's deadline runs for the checks it holds: a Lindle that answers
// steadily, slower than the checks come, fails none, however long a check
// waited for the window before Lindle was given it.
TEST_F(LindleService, TheDeadlineRunsFromWhenLindleIsGivenTheCheck)
{
  constexpr std::chrono::seconds deadline{2};
  auto& lindle = start_lindle();
  // One answer every 1.25 s, each well within the deadline of the check it
  // answers; the third check is answered 3.75 s after it was made.
  lindle.options().rate = 0.8;
  make_service(vx::lindle::lindle_t::default_idle_timeout, deadline, vx::lindle::max_lindle_send_queue,
               vx::lindle::fixed_window(1, 1024 * 1024));
  for (int n = 1; n <= 3; ++n) check(n);
  ASSERT_TRUE(run_until_outcomes(3));
  for (const auto& outcome : outcomes_)
    EXPECT_FALSE(outcome.error) << outcome.n << ": " << vx::util::exception_text(outcome.error);
  EXPECT_EQ(lindle.connections_opened(), 1u);
}

// When Lindle fails, every check fails with it, waiting or held, and the
// callbacks run a batch per turn of the loop: failing them all never holds
// the loop for longer than one batch.
TEST_F(LindleService, FailingManyChecksTakesABatchPerTurnOfTheLoop)
{
  auto& lindle = start_lindle();
  lindle.options().silent = true;
  make_service(vx::lindle::lindle_t::default_idle_timeout, vx::lindle::lindle_t::default_check_deadline,
               vx::lindle::max_lindle_send_queue, vx::lindle::fixed_window(16, 1024 * 1024));
  const int checks = static_cast<int>(3 * vx::lindle::lindle_fail_batch);
  for (int n = 1; n <= checks; ++n) check(n);
  ASSERT_TRUE(run_until([&] { return lindle.requests().size() >= 16; }));
  std::vector<std::size_t> per_turn;
  lindle.close_connections();
  while (outcomes_.size() < static_cast<std::size_t>(checks)) {
    const std::size_t before = outcomes_.size();
    io_.restart();
    if (io_.run_one_for(std::chrono::seconds(10)) == 0) break;
    if (outcomes_.size() > before) per_turn.push_back(outcomes_.size() - before);
  }
  ASSERT_EQ(outcomes_.size(), static_cast<std::size_t>(checks));
  for (const std::size_t n : per_turn) EXPECT_LE(n, vx::lindle::lindle_fail_batch);
  EXPECT_GE(per_turn.size(), 3u);
  for (int n = 0; n < checks; ++n) {
    EXPECT_EQ(outcomes_[n].n, n + 1);
    EXPECT_TRUE(outcomes_[n].error);
  }
}

// One party's checks of URLs that Lindle takes 3 s over, enough to fill
// any window; another party's checks, which Lindle answers at once, are each
// answered within a second, not after the slow ones: the slow party holds
// only its share of the window's places, and a party with nothing there
// takes one of the reserve however far the window shrank.
TEST_F(LindleService, APartysSlowChecksDoNotHoldEveryPlaceInTheWindow)
{
  auto& lindle = start_lindle();
  lindle.options().quiet = true;
  lindle.options().url_latency["http://slow/"] = 3s;
  make_service();
  // Lindle's least round trip is measured on fast answers first.
  for (int n = 1; n <= 8; ++n) check(n, "http://adult/", {}, vx::share::party_t::link(3));
  ASSERT_TRUE(run_until_outcomes(8));
  for (int n = 100; n < 400; ++n) check(n, "http://slow/" + std::to_string(n), {}, vx::share::party_t::link(2));
  // Their answers have shrunk the window by now.
  settle(6000ms);
  for (int n = 0; n < 4; ++n) {
    const std::size_t before = outcomes_.size();
    const auto made = std::chrono::steady_clock::now();
    check(1000 + n, "http://adult/", {}, vx::share::party_t::link(3));
    ASSERT_TRUE(run_until(
        [&] {
          for (std::size_t i = before; i < outcomes_.size(); ++i)
            if (outcomes_[i].n == 1000 + n) return true;
          return false;
        },
        30s));
    EXPECT_LT(std::chrono::steady_clock::now() - made, 1s)
        << "window at " << service_->client().window().checks() << ", held " << service_->client().held();
  }
}

}  // namespace
