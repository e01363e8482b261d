#include "lindle/lindle_window.hpp"
#include "lindle/party_turns.hpp"
#include "lindle/window_turn.hpp"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The serving node's window: a Lindle that takes 300 ms per check and works
// on them together answers at least 100,000 a second through it, and the
// largest message still goes to a Lindle that holds nothing.
TEST(LindleWindow, TheDaemonsWindowNeverCapsALindleThatWorksOnManyChecksAtOnce)
{
  EXPECT_TRUE(vx::lindle::window_limits_hold(vx::lindle::lindle_window));
  EXPECT_GE(double(vx::lindle::lindle_window.ceiling) / 0.3, 100000);
  EXPECT_LE(vx::lindle::lindle_window.floor, 4u);
  const vx::lindle::adaptive_window_t window(vx::lindle::lindle_window, {});
  EXPECT_EQ(vx::lindle::window_turn(window.checks(), window.limits().bytes, {}, {}, vx::io::max_message_size, 1),
            vx::lindle::window_turn_t::give);
  // At 850 answers a second, a check waits no more than this behind those
  // given before it while the window is measuring or where it begins.
  EXPECT_LE(double(vx::lindle::lindle_window.initial) / 850, 1.25);
}

// Which party's item comes next, for a sequence of pushes (party letters),
// pops ('-'), passes ('>') and takings of a party's oldest item out of turn
// (its letter in capitals).
std::string turns(const std::string& script)
{
  vx::lindle::party_turns_t<int> queue;
  std::string taken;
  int n = 0;
  for (const char step : script) {
    if (step == '>') {
      queue.pass();
    } else if (step == '-') {
      if (queue.empty()) {
        taken += '.';
        continue;
      }
      taken += std::string(1, 'a' + queue.front() / 100);
      queue.pop();
    } else if (std::isupper(static_cast<unsigned char>(step))) {
      const auto party = vx::share::party_t::uid(static_cast<std::uint32_t>(std::tolower(static_cast<unsigned char>(step))));
      taken += std::string(1, 'A' + queue.pop_oldest_of(party) / 100);
    } else {
      queue.push(vx::share::party_t::uid(static_cast<std::uint32_t>(step)), (step - 'a') * 100 + n++);
    }
  }
  return taken;
}

TEST(PartyTurns, EachPartyWithItemsWaitingTakesOneTurnInTheOrderItCame)
{
  struct case_t {
    const char* script;
    const char* taken;
  };
  const case_t cases[] = {
      {"aaaa----", "aaaa"},
      // A party that comes behind a flood waits one item of it.
      {"aaaab-----", "abaaa"},
      {"aaaabbbc--------", "abcababa"},
      // A party whose queue ran dry takes its next turn behind the others.
      {"ab-a--", "aba"},
      {"abc-a---", "abca"},
      {"--a-", "..a"},
      // Taken out of turn: the party keeps its place while it has more, and
      // loses it once it has none.
      {"aab-A--", "aAb."},
      {"abA--", "Ab."},
      {"abcB---", "Bac."},
      // A party that passes comes after the others, its items in order.
      {"aab>---", "baa"},
      {"abc>>---", "cab"},
  };
  for (const auto& c : cases) EXPECT_EQ(turns(c.script), c.taken) << c.script;
}

TEST(PartyTurns, ItemsOfOnePartyKeepTheirOrderAndClearEmptiesAll)
{
  vx::lindle::party_turns_t<int> queue;
  const auto x = vx::share::party_t::uid(1);
  const auto y = vx::share::party_t::uid(2);
  for (int n = 0; n < 5; ++n) queue.push(x, n);
  queue.push(y, 100);
  EXPECT_EQ(queue.size(), 6u);
  EXPECT_EQ(queue.parties(), 2u);
  std::vector<int> taken;
  while (!queue.empty()) taken.push_back(queue.pop());
  EXPECT_EQ(taken, (std::vector<int>{0, 100, 1, 2, 3, 4}));
  queue.push(x, 1);
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.parties(), 0u);
}

// Parties emptied out of turn, in any order, leave the turns at once and
// the rest keep theirs: a party keeps its place in the turns by itself, not
// by where a search finds it.
TEST(PartyTurns, PartiesEmptiedOutOfTurnLeaveTheOthersInTheirTurns)
{
  vx::lindle::party_turns_t<int> queue;
  const int parties = 1000;
  for (int n = 0; n < parties; ++n) queue.push(vx::share::party_t::uid(static_cast<std::uint32_t>(n)), n);
  // Every third gets a second item, taken in its next turn; the parties
  // between the others are emptied.
  for (int n = 0; n < parties; n += 3) queue.push(vx::share::party_t::uid(static_cast<std::uint32_t>(n)), parties + n);
  for (int n = parties - 2; n >= 0; n -= 3)
    EXPECT_EQ(queue.pop_oldest_of(vx::share::party_t::uid(static_cast<std::uint32_t>(n))), n);
  // Taking the oldest of a party that has another keeps its place.
  EXPECT_EQ(queue.pop_oldest_of(vx::share::party_t::uid(3)), 3);
  // 333 parties emptied.
  EXPECT_EQ(queue.parties(), std::size_t(parties - 333));
  std::vector<int> taken;
  while (!queue.empty()) taken.push_back(queue.pop());
  std::vector<int> expected;
  for (int n = 0; n < parties; ++n)
    if (n % 3 != 2) expected.push_back(n == 3 ? parties + 3 : n);
  for (int n = 0; n < parties; n += 3)
    if (n != 3) expected.push_back(parties + n);
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
