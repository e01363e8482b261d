#include "vx/channel/engine/requesting/scan_turns.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::channel::engine::test {
namespace {

using strings_t = std::vector<std::string>;

// Clients a to d, in the order their keys sort.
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
  // Takes `count` turns for `client`; returns how many ran at once.
  std::size_t take_many(scan_turns_t& turns, char client, std::size_t count) {
    std::size_t at_once = 0;
    for (std::size_t i = 0; i < count; ++i) {
      take(turns, client);
      at_once += handles_.at(client + std::to_string(taken_[client] - 1))->running;
    }
    return at_once;
  }
  // Ends the named scan's turn, then lets in whom the rotation gives it to.
  void end(scan_turns_t& turns, const std::string& name) {
    if (turns.end(handles_.at(name)))
      while (const auto turn = turns.admit()) (*turn)->admitted();
  }

  const char keys_[4] = {};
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
  scan_turns_t turns({.running = 2, .client_running = 2, .kept_for_clients_holding_none = 0});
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
  scan_turns_t turns({.running = 4, .client_running = 2, .kept_for_clients_holding_none = 0});
  take(turns, 'a'), take(turns, 'a'), take(turns, 'a');
  take(turns, 'b');
  EXPECT_EQ(started_, (strings_t{"a0 at once", "a1 at once", "b0 at once"}));
  // A turn a gives back goes to a's waiting scan, the one room left to b.
  started_.clear();
  end(turns, "a0");
  take(turns, 'b');
  EXPECT_EQ(started_, (strings_t{"a2", "b1 at once"}));
}

// Scans have no deadline: two connections holding all they may, with scans
// that never end, still leave turns to every client that holds none.
TEST_F(ScanTurns, clients_holding_their_most_leave_turns_to_those_holding_none) {
  scan_turns_t turns;
  EXPECT_EQ(take_many(turns, 'a', 200), max_client_running_scans);
  EXPECT_EQ(take_many(turns, 'b', 200), max_link_scans - turns_kept_for_clients_holding_none - max_client_running_scans);
  EXPECT_EQ(take_many(turns, 'c', 2), 1u);
  EXPECT_EQ(take_many(turns, 'd', 1), 1u);
  EXPECT_EQ(turns.running(), max_link_scans - turns_kept_for_clients_holding_none + 2);
  // A turn a gives back goes to c's waiting scan only once the shared
  // turns have room for a client that holds one.
  started_.clear();
  end(turns, "a0");
  EXPECT_TRUE(started_.empty());
  end(turns, "a1"), end(turns, "a2");
  EXPECT_EQ(started_, (strings_t{"c1"}));
}

// A client whose scans last long gets no freed turn while it holds more
// than its share and others with fewer wait; it gets one again once nobody
// else waits.
TEST_F(ScanTurns, a_client_above_its_share_waits_while_those_below_it_wait) {
  scan_turns_t turns({.running = 6, .client_running = 6, .kept_for_clients_holding_none = 0});
  take_many(turns, 'a', 8);  // a0 to a5 run, a6 and a7 wait
  take_many(turns, 'b', 3);
  take_many(turns, 'c', 2);
  started_.clear();
  // Shares of 2 among three clients: the first four turns a gives back go
  // to b and c in turn, then a's own waiting scans come round again.
  for (const char* name : {"a0", "a1", "a2", "a3"}) end(turns, name);
  EXPECT_EQ(started_, (strings_t{"b0", "c0", "b1", "c1"}));
  end(turns, "a4");
  EXPECT_EQ(started_.back(), "a6");
  end(turns, "b0");
  EXPECT_EQ(started_.back(), "b2");
  end(turns, "c0"), end(turns, "c1");
  EXPECT_EQ(started_.back(), "a7");
}

// Past its own bound a client's scan is refused; past the node's, only a
// client with fewer than its reserve waiting gets in. A client that goes
// takes its waiting scans with it.
TEST_F(ScanTurns, waiting_scans_are_bounded_per_client_and_for_the_node) {
  struct step_t {
    char client;
    const char* outcome;  // "waits", or the bound that refuses it
  };
  scan_turns_t turns({.running = 1, .client_running = 1, .client_waiting = 3, .node_waiting = 5,
                      .reserved_waiting = 2, .kept_for_clients_holding_none = 0});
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
