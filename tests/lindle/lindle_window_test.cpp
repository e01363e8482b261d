#include "lindle/lindle_window.hpp"
#include "lindle/party_turns.hpp"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vx::lindle::lindle_window_t;

TEST(LindleWindow, AdmitsWhileLindleHoldsFewerChecksAndBytesThanItsWindow)
{
  constexpr lindle_window_t window{.checks = 4, .bytes = 1000};
  struct case_t {
    std::size_t held_checks, held_bytes, bytes;
    bool admits;
  };
  const case_t cases[] = {
      {0, 0, 10, true},
      // A check larger than the whole window still goes to an idle Lindle.
      {0, 0, 5000, true},
      {1, 10, 5000, false},
      {3, 30, 10, true},
      {4, 40, 10, false},
      {1, 990, 10, true},
      {1, 991, 10, false},
      {1, 1000, 1, false},
      {1, 2000, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window.admits(c.held_checks, c.held_bytes, c.bytes), c.admits)
        << c.held_checks << " checks, " << c.held_bytes << " bytes, + " << c.bytes;
}

TEST(LindleWindow, TheDaemonsWindowKeepsALindleBusyAndItsQueueShort)
{
  // At 850 answers a second, a check given to Lindle waits at most this long
  // behind the others it holds.
  EXPECT_LE(double(vx::lindle::lindle_window_checks) / 850, 1.25);
  // A Lindle that takes a second per check, working on them together.
  EXPECT_GE(vx::lindle::lindle_window_checks, 1000u);
  EXPECT_TRUE(vx::lindle::lindle_window.admits(0, 0, vx::io::max_message_size));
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
