#include "util/stat_hub.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/orsad_tie.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "orsad_peer/orsad_peer.hpp"
#include "orsad_peer/orsad_wire.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using vx::service::stat_hub_t;

// Reports arrive once a second; the tests only ever bound them from one side
// (never earlier than the timer allows), so a slow machine cannot fail them.
// Each is measured from the reload, not from the report before: a report
// comes after it was sent, however late the peer takes it, while the gap
// between two arrivals shrinks when the first is taken late.
constexpr auto period = std::chrono::milliseconds(1000);

// The hub on a tie in the daemon's place, the testbed OrsaD on the other end
// of its socket, all on one event loop.
class StatHub : public ::testing::Test, public vx::orsad::tie_t::delegate_t {
protected:
  StatHub()
      : pair_(vx::testbed::make_socket_pair(io_)),
        peer_(std::move(pair_.orsad_end)),
        tie_(*this, vx::io::make_length_prefixed_stream(std::move(pair_.daemon_end))),
        hub_(std::make_unique<stat_hub_t>(io_, tie_))
  {
    peer_.on_received = [this](const zt::VexaD2OrsadMessage& message) {
      if (message.tag() != zt::VexaD2OrsadMessage::MY_STAT_NOTIFICATION) return;
      reports_.push_back(message.stat());
      arrivals_.push_back(clock_type::now());
      if (on_report) on_report(reports_.size());
    };
  }

  ~StatHub() override
  {
    hub_.reset();
    EXPECT_TRUE(owner_errors_.empty());
    // The peer parses strictly: an incomplete record would have broken its link.
    EXPECT_FALSE(peer_.failure());
  }

  void on_error(std::exception_ptr error) override { owner_errors_.push_back(error); }

  // Runs the loop until `count` reports have arrived, for at most `limit`.
  bool run_until_reports(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(15))
  {
    const auto deadline = clock_type::now() + limit;
    while (reports_.size() < count && clock_type::now() < deadline) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return reports_.size() >= count;
  }

  void run_for(clock_type::duration duration)
  {
    const auto deadline = clock_type::now() + duration;
    while (clock_type::now() < deadline) {
      io_.restart();
      io_.run_until(deadline);
    }
  }

  boost::asio::io_context io_;
  vx::testbed::socket_pair_t pair_;
  vx::testbed::orsad_peer_t peer_;
  vx::orsad::tie_t tie_;
  std::unique_ptr<stat_hub_t> hub_;
  std::vector<std::exception_ptr> owner_errors_;
  std::vector<zt::VexaDAppStat> reports_;
  std::vector<clock_type::time_point> arrivals_;
  std::function<void(std::size_t)> on_report;
};

std::string text(const zt::VexaDClientStat& entry)
{
  return std::to_string(entry.base()) + "," + std::to_string(entry.in()) + "," + std::to_string(entry.out());
}

// All five entries with all three counters present and 0.
const std::string idle_record_bytes = std::string(
    "\x0a\x06\x08\x00\x10\x00\x18\x00"
    "\x12\x06\x08\x00\x10\x00\x18\x00"
    "\x1a\x06\x08\x00\x10\x00\x18\x00"
    "\x22\x06\x08\x00\x10\x00\x18\x00"
    "\xa2\x01\x06\x08\x00\x10\x00\x18\x00",
    41);

TEST_F(StatHub, NoReportBeforeTheFirstReload)
{
  hub_->file_in();
  run_for(period + period / 2);
  EXPECT_TRUE(reports_.empty());

  const auto reloaded = clock_type::now();
  hub_->reload();
  ASSERT_TRUE(run_until_reports(1));
  EXPECT_GE(arrivals_[0] - reloaded, period);
  // What was counted before the configuration is in the first report.
  EXPECT_EQ(text(reports_[0].file()), "0,1,0");
}

TEST_F(StatHub, ReportsComeOncePerSecond)
{
  const auto reloaded = clock_type::now();
  hub_->reload();
  run_for(2 * period + period / 2);
  // Never more than the timer allows...
  EXPECT_LE(reports_.size(), 2u);
  // ...and they go on coming, the n-th no sooner than n periods after the reload.
  ASSERT_TRUE(run_until_reports(4));
  EXPECT_GE(arrivals_[0] - reloaded, period);
  for (std::size_t i = 1; i < arrivals_.size(); ++i) EXPECT_GE(arrivals_[i] - reloaded, (i + 1) * period) << i;
}

TEST_F(StatHub, IdleReportIsTheExactCompleteRecord)
{
  hub_->reload();
  ASSERT_TRUE(run_until_reports(2));
  for (const auto& report : reports_) {
    EXPECT_TRUE(report.IsInitialized());
    EXPECT_EQ(report.SerializeAsString(), idle_record_bytes);
  }
}

TEST_F(StatHub, CountersRollOverAfterEachReport)
{
  using count_t = void (stat_hub_t::*)();
  using entry_t = const zt::VexaDClientStat& (zt::VexaDAppStat::*)() const;
  struct kind_t {
    const char* name;
    count_t in_a, in_b, out_a, out_b;
    entry_t entry;
  };
  // Local URL-check clients and peer nodes' URL channels share one entry.
  const kind_t kinds[] = {
      {"file", &stat_hub_t::file_in, &stat_hub_t::file_in, &stat_hub_t::file_out, &stat_hub_t::file_out,
       &zt::VexaDAppStat::file},
      {"engine", &stat_hub_t::engine_in, &stat_hub_t::engine_in, &stat_hub_t::engine_out, &stat_hub_t::engine_out,
       &zt::VexaDAppStat::engine},
      {"url", &stat_hub_t::url_in, &stat_hub_t::lindle_adaptor_in, &stat_hub_t::url_out,
       &stat_hub_t::lindle_adaptor_out, &zt::VexaDAppStat::url},
      {"ql_adaptor", &stat_hub_t::ql_adaptor_in, &stat_hub_t::ql_adaptor_in, &stat_hub_t::ql_adaptor_out,
       &stat_hub_t::ql_adaptor_out, &zt::VexaDAppStat::ql_adaptor},
  };
  auto each = [&](auto action) {
    for (const kind_t& kind : kinds) action(kind, *hub_);
  };

  // Period 1, before the configuration: two clients arrive.
  each([](const kind_t& k, stat_hub_t& hub) { (hub.*k.in_a)(); (hub.*k.in_b)(); });
  // Reports arrive after the hub has rolled its counters over, so what is
  // counted here belongs to the next period.
  on_report = [&](std::size_t reported) {
    if (reported == 1)  // three arrive and one leaves
      each([](const kind_t& k, stat_hub_t& hub) { (hub.*k.in_a)(); (hub.*k.in_b)(); (hub.*k.in_a)(); (hub.*k.out_a)(); });
    if (reported == 3)  // two leave
      each([](const kind_t& k, stat_hub_t& hub) { (hub.*k.out_b)(); (hub.*k.out_b)(); });
  };
  hub_->reload();
  ASSERT_TRUE(run_until_reports(5));

  const char* expected[] = {"0,2,0", "2,3,1", "4,0,0", "4,0,2", "2,0,0"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(text(reports_[i].update()), "0,0,0") << i;
    for (const kind_t& kind : kinds) EXPECT_EQ(text((reports_[i].*kind.entry)()), expected[i]) << kind.name << " " << i;
  }
}

TEST_F(StatHub, SecondReloadAddsNoSecondTimer)
{
  const auto reloaded = clock_type::now();
  hub_->reload();
  hub_->reload();
  on_report = [&](std::size_t reported) {
    if (reported == 1) hub_->reload();
  };
  run_for(2 * period + period / 2);
  EXPECT_LE(reports_.size(), 2u);
  ASSERT_TRUE(run_until_reports(4));
  EXPECT_GE(arrivals_[0] - reloaded, period);
  for (std::size_t i = 1; i < arrivals_.size(); ++i) EXPECT_GE(arrivals_[i] - reloaded, (i + 1) * period) << i;
}

TEST_F(StatHub, DestroyedHubSendsNothingMore)
{
  hub_->reload();
  ASSERT_TRUE(run_until_reports(1));
  hub_.reset();
  // The cancelled wait completes and must neither report nor throw.
  EXPECT_NO_THROW(run_for(2 * period));
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(StatHub, HubDestroyedBeforeTheFirstReloadLeavesNothing)
{
  hub_->file_in();
  hub_.reset();
  EXPECT_NO_THROW(run_for(period + period / 2));
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
