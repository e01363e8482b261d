// The Quillon link service: socket paths from OrsaD, one per connection,
// the paths a unix socket cannot hold, failed connects and the trace switch.

#include "ql/ql_service.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "quillon/stand_in.hpp"
#include "remote_engine/engine_fixture.hpp"
#include "support/path_orsad.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vx::remote_engine::engine_t;
using vx::remote_engine::test::held_callbacks_t;
using vx::remote_engine::test::info_recorder_t;
using vx::remote_engine::test::log_capture_t;

// Only Quillon path requests are held.
struct fake_orsad_t : vx::test::path_orsad_t {
  // The pointer to get_ql picks the request the base holds back; a test finds it in `requests` and
  // finishes it by hand with answer or answer_error.
  fake_orsad_t() : path_orsad_t(&vx::util::orsad_t::get_ql) {}
};

using vx::test::path_of_length;

class QlService : public ::testing::Test {
protected:
  // The service works on the very objects of the fixture: a test changes config_ and calls reload,
  // or answers what turns up in orsad_.
  QlService() : service_(io_, config_, orsad_, 60s) {}
  // The switch is static and outlives the fixture, so a test that stops halfway with tracing on
  // would otherwise leave it on for the next one.
  ~QlService() override { vx::ql::ipc_t::trace = false; }

  void run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(5ms);
    }
  }

  // Opens a session and makes a call whose completion tells the outcome.
  engine_t::session_t start() {
    auto session = service_.client().open_session({7, 600, 0}, callbacks_, std::nullopt, info_);
    // The call is made without waiting for a connection, so its completion reports a failed path
    // request or connect as well as the answer of the engine.
    service_.client().get_api_version(session, zt::GetApiVersion(), [this](std::exception_ptr e, std::uint32_t) {
      outcomes_.push_back(e ? vx::util::exception_text(e) : "ok");
    });
    return session;
  }

  log_capture_t log_;
  boost::asio::io_context io_;
  zt::VexaDConfig config_;
  fake_orsad_t orsad_;
  vx::test::temp_dir_t dir_;
  // Declared after io_, config_ and orsad_, which its constructor takes, so they are built before
  // it and destroyed after it.
  vx::service::ql_t service_;
  held_callbacks_t callbacks_;
  info_recorder_t info_;
  std::vector<std::string> outcomes_;
};

// On Linux sun_path has 108 bytes including the closing zero: a path of 107 just fits and one of
// 108 does not.
TEST_F(QlService, a_path_of_107_bytes_connects_and_one_of_108_fails_the_sessions) {
  const std::string good = path_of_length(dir_.path(), 107);
  vx::testbed::quillon_settings_t settings;
  settings.socket_path = good;
  vx::testbed::quillon_stand_in_t stand_in(io_, settings);

  auto session = start();
  // io_ has not run yet, so the request must come straight from opening the session.
  ASSERT_EQ(orsad_.requests.size(), 1u);
  orsad_.answer(good);
  run_until([&] { return !outcomes_.empty(); });
  EXPECT_EQ(outcomes_, std::vector<std::string>{"ok"});
  EXPECT_EQ(stand_in.connections().size(), 1u);
  service_.client().close_session(session);

  // The next connection asks OrsaD again, whose answer is now too long.
  stand_in.close_all();
  // The client learns of the closing only through io_. Without this wait the next session could
  // still join the old connection and no path would be requested.
  run_until([&] { return !service_.client().connected(); });
  outcomes_.clear();
  auto second = start();
  ASSERT_EQ(orsad_.requests.size(), 1u);
  const std::string bad = path_of_length(dir_.path(), 108);
  orsad_.answer(bad);
  run_until([&] { return !outcomes_.empty(); });
  EXPECT_EQ(outcomes_, std::vector<std::string>{"Cannot connect to " + bad + ": File name too long"});
  service_.client().close_session(second);

  // The service goes on: a later session asks again.
  outcomes_.clear();
  auto third = start();
  // One request, not two: answering removes a request from the list. It also shows that the
  // failure before is not remembered.
  EXPECT_EQ(orsad_.requests.size(), 1u);
  orsad_.answer(good);
  run_until([&] { return !outcomes_.empty(); });
  EXPECT_EQ(outcomes_, std::vector<std::string>{"ok"});
  service_.client().close_session(third);
}

TEST_F(QlService, one_path_request_however_many_sessions_wait) {
  const std::string path = dir_.file("ql.sock");
  vx::testbed::quillon_settings_t settings;
  settings.socket_path = path;
  vx::testbed::quillon_stand_in_t stand_in(io_, settings);
  auto a = start();
  auto b = start();
  auto c = start();
  EXPECT_EQ(orsad_.requests.size(), 1u);
  orsad_.answer(path);
  // All three completions are awaited, since the first "ok" says nothing about the other two
  // sessions.
  run_until([&] { return outcomes_.size() == 3; });
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_TRUE(orsad_.requests.empty());
  EXPECT_EQ(stand_in.connections().size(), 1u);
  for (auto s : {a, b, c}) service_.client().close_session(s);
}

TEST_F(QlService, refusals_reach_the_sessions_and_nothing_leaves_through_orsad) {
  // An empty `error` means the text is not pinned down and the outcome only has to differ from
  // "ok".
  struct case_t {
    const char* what;
    std::function<void()> answer;
    std::string error;
  };
  // Nothing creates this file, so the connect fails with "No such file or directory" rather than
  // being refused.
  const std::string nowhere = dir_.file("nobody-listens");
  const std::vector<case_t> cases{
      {"an error answer", [&] { orsad_.answer_error(zt::EC_NOT_INSTALLED, "not installed"); }, ""},
      {"nothing listens", [&] { orsad_.answer(nowhere); },
       "Cannot connect to " + nowhere + ": No such file or directory"},
      {"an empty path", [&] { orsad_.answer(""); }, ""},
  };
  for (const auto& c : cases) {
    outcomes_.clear();
    auto session = start();
    // Each round must produce a request of its own, which also proves that the failure of the
    // round before left the service usable.
    ASSERT_EQ(orsad_.requests.size(), 1u) << c.what;
    c.answer();
    run_until([&] { return !outcomes_.empty(); });
    ASSERT_EQ(outcomes_.size(), 1u) << c.what;
    EXPECT_NE(outcomes_[0], "ok") << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(outcomes_[0], c.error) << c.what;
    }
    service_.client().close_session(session);
  }
}

// Calls pile up in the daemon while Quillon does not read; past the limit
// the connection goes with every session on it instead of the daemon's
// memory growing, and the next session connects again.
TEST_F(QlService, a_quillon_that_stops_reading_fails_its_connection_at_the_send_queue_limit) {
  // Pins the default at 512 MiB, or 536870912 bytes; the test itself passes a far smaller limit to
  // its own service.
  EXPECT_EQ(vx::ql::max_ql_send_queue, std::size_t{512} << 20);
  constexpr std::size_t limit = 1 << 20;
  constexpr int calls = 40;
  const std::string path = dir_.file("ql.sock");
  vx::testbed::quillon_settings_t settings;
  settings.socket_path = path;
  settings.stall_reading = true;
  vx::testbed::quillon_stand_in_t stand_in(io_, settings);
  // A second service beside the one in the fixture, sharing io_ and orsad_. The fixture's own
  // opens no session here, so the requests seen below come from this one.
  vx::service::ql_t service(io_, config_, orsad_, 60s, limit);
  std::vector<engine_t::session_t> sessions;
  // 4 MB in all, far more than the socket and the limit hold.
  for (int n = 0; n < calls; ++n) {
    sessions.push_back(service.client().open_session({7, 600, 0}, callbacks_, std::nullopt, info_));
    zt::ScanFile call;
    call.set_cure(false);
    call.set_heuristic_analysis(true);
    // 40 calls with 100000 bytes of path each make 4000000 bytes, nearly four times the limit of
    // 1048576.
    call.set_path(std::string(100 * 1000, 'p'));
    call.set_size(0);
    service.client().scan_file(sessions.back(), std::move(call), [this](std::exception_ptr e, std::uint32_t) {
      outcomes_.push_back(e ? vx::util::exception_text(e) : "ok");
    });
    // Only the first session causes a request. Answering it at once lets the connection start
    // while the remaining calls are still being queued.
    if (n == 0) orsad_.answer(path);
  }
  run_until([&] { return outcomes_.size() == calls; });
  ASSERT_EQ(outcomes_.size(), static_cast<std::size_t>(calls));
  const std::string bound = "above the limit of " + std::to_string(limit);
  for (const auto& outcome : outcomes_) {
    EXPECT_EQ(outcome.rfind("Client does not read: ", 0), 0u) << outcome;
    // Compares the end of the text. std::min keeps the start of substr at 0 when the outcome is
    // shorter than `bound`; a plain subtraction would wrap and substr would throw.
    EXPECT_EQ(outcome.substr(outcome.size() - std::min(outcome.size(), bound.size())), bound) << outcome;
  }
  for (auto session : sessions) service.client().close_session(session);

  stand_in.resume_reading();
  outcomes_.clear();
  auto session = service.client().open_session({7, 600, 0}, callbacks_, std::nullopt, info_);
  service.client().get_api_version(session, zt::GetApiVersion(), [this](std::exception_ptr e, std::uint32_t) {
    outcomes_.push_back(e ? vx::util::exception_text(e) : "ok");
  });
  ASSERT_EQ(orsad_.requests.size(), 1u);
  orsad_.answer(path);
  run_until([&] { return !outcomes_.empty(); });
  EXPECT_EQ(outcomes_, std::vector<std::string>{"ok"});
  service.client().close_session(session);
}

TEST_F(QlService, reload_sets_the_trace_switch_from_the_configuration) {
  config_.set_engine_debug_ipc(true);
  service_.reload();
  EXPECT_TRUE(vx::ql::ipc_t::trace);
  // Clearing the field, not setting it to false, checks that an absent setting turns tracing off.
  config_.clear_engine_debug_ipc();
  service_.reload();
  EXPECT_FALSE(vx::ql::ipc_t::trace);
}

TEST_F(QlService, a_service_destroyed_with_a_request_pending_calls_nothing) {
  auto service = std::make_unique<vx::service::ql_t>(io_, config_, orsad_);
  auto session = service->client().open_session({7, 600, 0}, callbacks_, std::nullopt, info_);
  (void)session;
  ASSERT_EQ(orsad_.requests.size(), 1u);
  // The request stays with orsad_ when the service goes, so the answer below reaches a handler
  // whose service no longer exists.
  service.reset();
  orsad_.answer(dir_.file("late"));
  io_.restart();
  // Gives anything the late answer may have posted the time to run. There is no value to compare:
  // the test passes by getting to its end.
  io_.run_for(20ms);
  SUCCEED();
}

}  // namespace
