#include "vx/channel/engine/scan_turns.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::channel::engine::test {
namespace {

using strings_t = std::vector<std::string>;

// Clients a, b and c, in the order their keys sort.
class ScanTurns : public ::testing::Test {
protected:
  scan_turns_t::owner_t key(char client) const { return &keys_[client - 'a']; }

  // Takes a turn for `client`; the scan is named by its client and a count.
  void take(scan_turns_t& turns, char client) {
    const std::string name = client + std::to_string(taken_[client]++);
    const auto turn = turns.take(key(client), [this, name] { started_.push_back(name); });
    handles_[name] = turn;
    if (turn->running) started_.push_back(name + " at once");
  }
  // Ends the named scan's turn, then lets in whom the rotation gives it to.
  void end(scan_turns_t& turns, const std::string& name) {
    if (turns.end(handles_.at(name)))
      while (const auto turn = turns.admit()) (*turn)->admitted();
  }

  const char keys_[3] = {};
  std::map<char, int> taken_;
  std::map<std::string, scan_turns_t::handle_t> handles_;
  strings_t started_;
};

// A turn that comes free goes to the next client with waiting scans after
// the one served last, so a client's long queue holds another's scan back
// by at most one turn; a client at its own bound of turns is passed over.
TEST_F(ScanTurns, free_turns_go_round_the_clients_with_waiting_scans) {
  struct step_t {
    const char* what;
    std::function<void(scan_turns_t&)> act;
    strings_t started;
  };
  scan_turns_t turns({/*running*/ 2, /*client_running*/ 2});
  const std::vector<step_t> steps = {
      {"a fills the room", [&](auto& t) { take(t, 'a'), take(t, 'a'); }, {"a0 at once", "a1 at once"}},
      {"a queues four", [&](auto& t) { take(t, 'a'), take(t, 'a'), take(t, 'a'), take(t, 'a'); }, {}},
      {"b and c queue behind", [&](auto& t) { take(t, 'b'), take(t, 'b'), take(t, 'c'); }, {}},
      {"a turn comes free: b's", [&](auto& t) { end(t, "a0"); }, {"b0"}},
      {"then c's", [&](auto& t) { end(t, "a1"); }, {"c0"}},
      {"then a's", [&](auto& t) { end(t, "b0"); }, {"a2"}},
      {"then b's last", [&](auto& t) { end(t, "c0"); }, {"b1"}},
      {"a new client queues while a waits", [&](auto& t) { take(t, 'c'); }, {}},
      {"it comes before a's second", [&](auto& t) { end(t, "a2"); }, {"c1"}},
      {"only a waits: a's, one by one", [&](auto& t) { end(t, "b1"), end(t, "c1"); }, {"a3", "a4"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    started_.clear();
    step.act(turns);
    EXPECT_EQ(started_, step.started);
  }
  EXPECT_EQ(turns.running(), 2u);
  EXPECT_EQ(turns.waiting(), 1u);
}

TEST_F(ScanTurns, a_client_holding_its_share_of_turns_leaves_the_rest_to_others) {
  scan_turns_t turns({/*running*/ 4, /*client_running*/ 2});
  take(turns, 'a'), take(turns, 'a'), take(turns, 'a');
  take(turns, 'b');
  EXPECT_EQ(started_, (strings_t{"a0 at once", "a1 at once", "b0 at once"}));
  // A turn a gives back goes to a's waiting scan, the one room left to b.
  started_.clear();
  end(turns, "a0");
  take(turns, 'b');
  EXPECT_EQ(started_, (strings_t{"a2", "b1 at once"}));
}

// Past its own bound a client's scan is refused; past the node's, only a
// client with fewer than its reserve waiting gets in. A client that goes
// takes its waiting scans with it.
TEST_F(ScanTurns, waiting_scans_are_bounded_per_client_and_for_the_node) {
  struct step_t {
    char client;
    const char* outcome;  // "waits", or the bound that refuses it
  };
  scan_turns_t turns({/*running*/ 1, /*client_running*/ 1, /*client_waiting*/ 3, /*node_waiting*/ 5,
                      /*reserved_waiting*/ 2});
  take(turns, 'c');  // holds the one turn
  const std::vector<step_t> steps = {
      {'a', "waits"}, {'a', "waits"}, {'a', "waits"}, {'a', "client"},  // a's own bound
      {'b', "waits"}, {'b', "waits"},                                   // the node's bound reached
      {'b', "node"},                                                    // b holds its reserve
      {'c', "waits"}, {'c', "waits"},                                   // c within its reserve
      {'c', "node"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& step = steps[i];
    try {
      take(turns, step.client);
      EXPECT_STREQ(step.outcome, "waits");
    } catch (const scan_refused_t& refused) {
      EXPECT_STREQ(step.outcome, refused.bound() == scan_refused_t::bound_t::client ? "client" : "node");
    }
  }
  EXPECT_EQ(turns.waiting(), 7u);
  EXPECT_EQ(turns.clients(), 3u);

  // a goes: its scans are cancelled, nothing starts and b has room again.
  for (const char* name : {"a0", "a1", "a2"}) end(turns, name);
  EXPECT_EQ(turns.waiting(), 4u);
  EXPECT_EQ(turns.clients(), 2u);
  started_.clear();
  take(turns, 'b');
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(turns.waiting(), 5u);
}

}  // namespace
}  // namespace vx::channel::engine::test
