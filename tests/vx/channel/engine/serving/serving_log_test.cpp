// What a peer's churn costs the log: an aux session refused for its source's
// share, or given way to another source, followed by a scan whose session
// starts, calls for that aux session and is aborted, again and again. Its
// Info and Warning lines stay within one of each kind per interval, however
// many rounds; every round still shows at Debug.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx/channel/engine/serving/clients.hpp"
#include "vx/channel/engine/serving/serving_fixture.hpp"

namespace vx::channel::engine::test {
namespace {

std::string churn_aux_start(const std::string& id) {
  return "aux { id: \"" + id + "\" start_session { file_size: 100 } }";
}

std::string churn_session_start(std::size_t id) {
  return "engine { session_id: " + std::to_string(id) +
         " start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } } }";
}

// A scan of the aux session `aux_id` in session `id`.
std::string churn_scan(std::size_t id, const std::string& aux_id) {
  return "engine { session_id: " + std::to_string(id) + " call { scan_sparse_file { id: \"" + aux_id +
         "\" orig_path: \"/f\" inode_info { size: 100 timestamp: 1 attributes: 33188 } } } }";
}

class ChurnLog : public serving_test_t {
protected:
  // One round: what each of the two channels' peers sends, in turn.
  struct step_t {
    bool on_holder;
    std::function<std::vector<std::string>(std::size_t)> messages;
  };
  struct churn_t {
    const char* what;
    link_limits_t limits;
    // The aux sessions each holds before the churn.
    std::vector<std::string> holder_held;
    std::vector<std::string> churner_held;
    std::vector<step_t> round;
    // Aux alarms that each round brings the holder and the churner.
    std::size_t holder_alarms;
    std::size_t churner_alarms;
  };

  std::size_t loud_lines() const {
    std::size_t loud = 0;
    for (const auto& line : log_.lines)
      if (line.rfind("0 ", 0) != 0) ++loud;
    return loud;
  }

  clients_t::clock_t::time_point now_{};
};

TEST_F(ChurnLog, a_churn_of_refused_aux_sessions_and_their_scans_costs_a_line_of_each_kind) {
  const std::string aux_alarm = "alarm { what: \"Internal server error\" }";
  const std::vector<churn_t> churns = {
      {"aux sessions refused for the source's share",
       link_limits_t{.node_aux_sessions = 4, .guaranteed_aux_sessions = 1, .aux_session_reserve = 2},
       {},
       {"k0", "k1"},
       {{false,
         [](std::size_t n) {
           const std::string id = "r" + std::to_string(n);
           return std::vector<std::string>{churn_aux_start(id), churn_session_start(n), churn_scan(n, id)};
         }}},
       0, 1},
      {"aux sessions given way to another source",
       link_limits_t{.node_aux_sessions = 4, .guaranteed_aux_sessions = 4, .aux_session_reserve = 0},
       {"h0", "h1", "h2", "h3"},
       {},
       {{false, [](std::size_t n) { return std::vector<std::string>{churn_aux_start("t" + std::to_string(n))}; }},
        {true,
         [](std::size_t n) {
           return std::vector<std::string>{churn_session_start(n), churn_scan(n, "h3")};
         }},
        {false,
         [](std::size_t n) {
           return std::vector<std::string>{"aux { id: \"t" + std::to_string(n) + "\" alarm { } }"};
         }},
        {true, [](std::size_t) { return std::vector<std::string>{churn_aux_start("h3")}; }}},
       1, 0},
  };
  for (const churn_t& churn : churns) {
    SCOPED_TRACE(churn.what);
    log_.take();
    clients_t clients(local_, dir_.path(), info_, churn.limits, [this] { return now_; });
    auto holder = add_link_channel(clients, 1, "holder", "192.0.2.1");
    auto churner = add_link_channel(clients, 2, "churner", "198.51.100.2");
    for (const auto& id : churn.holder_held) push(holder, churn_aux_start(id));
    for (const auto& id : churn.churner_held) push(churner, churn_aux_start(id));
    run();
    std::size_t holder_seen = 0, churner_seen = 0;
    ASSERT_TRUE(sent(holder, holder_seen).empty());
    ASSERT_TRUE(sent(churner, churner_seen).empty());
    std::size_t rounds = 0;
    const auto churn_for = [&](std::size_t count) {
      for (std::size_t n = 0; n < count; ++n, ++rounds) {
        for (const step_t& step : churn.round) {
          for (const auto& text : step.messages(rounds)) push(step.on_holder ? holder : churner, text);
          run();
          if (local_.request) local_.connect();
          local_.ipc.take();
        }
      }
    };
    const auto count = [](const std::vector<std::string>& texts, const std::string& part) {
      std::size_t found = 0;
      for (const auto& text : texts) found += text.find(part) != std::string::npos ? 1 : 0;
      return found;
    };

    // The first rounds log each kind once; many more add nothing.
    churn_for(3);
    const std::size_t loud = loud_lines();
    churn_for(200);
    const auto holder_got = sent(holder, holder_seen);
    const auto churner_got = sent(churner, churner_seen);
    EXPECT_EQ(count(holder_got, aux_alarm) + count(churner_got, aux_alarm),
              rounds * (churn.holder_alarms + churn.churner_alarms));
    EXPECT_EQ(count(holder_got, " alarm { }") + count(churner_got, " alarm { }"), rounds)
        << "every scan aborted";
    EXPECT_EQ(lines_with("started by client").size(), rounds);
    EXPECT_EQ(lines_with(": call scan_sparse_file").size(), rounds);
    EXPECT_EQ(lines_with(" is not open").size(), rounds);
    EXPECT_EQ(loud_lines(), loud) << "Info and Warning lines after " << rounds << " rounds";
    EXPECT_EQ(clients.size(), 2u) << "no channel ended";

    // Past the interval each kind logs once more, with what it held back.
    now_ += util::log_throttle_t::default_interval;
    churn_for(1);
    EXPECT_GT(loud_lines(), loud);
    EXPECT_LE(loud_lines(), 2 * loud);
    for (const std::string part : {"started by client", ": call scan_sparse_file", " is not open"})
      EXPECT_EQ(lines_with(part).back().substr(0, 2), "1 ") << part;
    EXPECT_EQ(count(lines_with(" is not open"), " more like it not logged)"), 1u);
    clients.stop();
  }
}

}  // namespace
}  // namespace vx::channel::engine::test
