#include "vx/channel/url/uplink_window.hpp"

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using namespace vx::channel::url;
using vx::share::holdings_t;

// What the check whose party's turn it is does, beside what the parties hold
// at the uplink. A party's share counts what it holds: the longest check of a
// party with nothing there goes beside other parties' streams while the room
// above the reserve has its bytes, and else waits, keeping its turn; the
// reserve is only for checks that keep their party within its guaranteed
// part.
TEST(UplinkTurn, ALongCheckGoesInItsTurnOnceTheWindowHasRoom)
{
  constexpr std::size_t KiB = 1024;
  constexpr std::size_t longest = max_url_message_size;
  struct case_t {
    const char* what;
    std::size_t window_checks, window_bytes;
    holdings_t checks, bytes;
    std::size_t check;
    vx::lindle::window_turn_t expected;
    // Parties with checks waiting, this one's among them.
    std::size_t parties_waiting = 2;
  };
  const case_t cases[] = {
      // A window of 1,024 checks and 1 MiB: a uid streaming 2 KiB checks
      // stops at about 320 KiB, two at 215 KiB each, three at 160 KiB.
      {"the longest, beside one stream", 1024, 1024 * KiB, {.party = 0, .node = 160}, {.party = 0, .node = 320 * KiB},
       longest, vx::lindle::window_turn_t::give},
      // Past that the streams' answers make its room: it would take its uid
      // far past its guaranteed part, and a few such checks would fill the
      // reserve that ordinary ones are sure of.
      {"the longest, beside two streams", 1024, 1024 * KiB, {.party = 0, .node = 215}, {.party = 0, .node = 430 * KiB},
       longest, vx::lindle::window_turn_t::wait_for_room},
      {"the longest, beside three streams", 1024, 1024 * KiB, {.party = 0, .node = 240},
       {.party = 0, .node = 480 * KiB}, longest, vx::lindle::window_turn_t::wait_for_room},
      {"the longest, beside three streams and a long check", 1024, 1024 * KiB, {.party = 0, .node = 241},
       {.party = 0, .node = 800 * KiB}, longest, vx::lindle::window_turn_t::wait_for_room},
      {"the longest, past the window's bytes and their reserve", 1024, 1024 * KiB, {.party = 0, .node = 241},
       {.party = 0, .node = 1100 * KiB}, longest, vx::lindle::window_turn_t::wait_for_room},
      {"a uid past its part, its check fitting only in the reserve", 1024, 1024 * KiB, {.party = 1, .node = 5},
       {.party = 100 * KiB, .node = 500 * KiB}, 200 * KiB, vx::lindle::window_turn_t::wait_for_room},
      {"a uid past its part, its check fitting above the reserve", 1024, 1024 * KiB, {.party = 1, .node = 5},
       {.party = 100 * KiB, .node = 500 * KiB}, 100 * KiB, vx::lindle::window_turn_t::give},
      {"a uid at its share of the bytes", 1024, 1024 * KiB, {.party = 200, .node = 200},
       {.party = 400 * KiB, .node = 400 * KiB}, 2 * KiB, vx::lindle::window_turn_t::pass_bytes},
      {"a uid at its share of the checks", 1024, 1024 * KiB, {.party = 449, .node = 449},
       {.party = 449 * 100, .node = 449 * 100}, 100, vx::lindle::window_turn_t::pass_checks},
      {"every check of the window taken, the uid holding its guaranteed part", 1024, 1024 * KiB,
       {.party = 2, .node = 1024}, {.party = 200, .node = 100 * KiB}, 100, vx::lindle::window_turn_t::window_full},
      {"every check of the window taken by others, the uid holding one: its second, within its guaranteed "
       "part, is weighed by the bytes alone",
       1024, 1024 * KiB, {.party = 1, .node = 5000}, {.party = 100, .node = 100 * KiB}, 100,
       vx::lindle::window_turn_t::give},
      // A window that shrank below what the others hold: a uid with nothing
      // there has its check past it, weighed by the bytes alone.
      {"every check of the window taken by others", 1024, 1024 * KiB, {.party = 0, .node = 1024},
       {.party = 0, .node = 100 * KiB}, 100, vx::lindle::window_turn_t::give},
      {"a window that shrank far below what others hold", 4, 1024 * KiB, {.party = 0, .node = 1024},
       {.party = 0, .node = 100 * KiB}, 100, vx::lindle::window_turn_t::give},
      {"every byte of the window taken, the uid at its guaranteed part", 1024, 1024 * KiB, {.party = 2, .node = 10},
       {.party = 200, .node = 1024 * KiB}, 100, vx::lindle::window_turn_t::wait_for_room},
      {"nothing at the uplink: larger than the window, alone", 1024, 1024 * KiB, {}, {}, 4096 * KiB,
       vx::lindle::window_turn_t::give},
      // The guaranteed part is two checks and 3 KiB: the reserve is for
      // checks of a uid up to that.
      {"an ordinary check of a uid with nothing there, in the last of the window", 1024, 1024 * KiB,
       {.party = 0, .node = 300}, {.party = 0, .node = 1021 * KiB}, 3 * KiB, vx::lindle::window_turn_t::give},
      {"a byte more than its guaranteed part", 1024, 1024 * KiB, {.party = 0, .node = 300},
       {.party = 0, .node = 1021 * KiB}, 3 * KiB + 1, vx::lindle::window_turn_t::wait_for_room},
      {"an ordinary check of a uid below its guaranteed part, in the last of the window", 1024, 1024 * KiB,
       {.party = 1, .node = 300}, {.party = 1 * KiB, .node = 1021 * KiB}, KiB, vx::lindle::window_turn_t::give},
      {"an ordinary check of a uid at its guaranteed part, in the last of the window", 1024, 1024 * KiB,
       {.party = 2, .node = 300}, {.party = 1 * KiB, .node = 1021 * KiB}, KiB, vx::lindle::window_turn_t::wait_for_room},
      {"alone, a uid may take the whole window", 1024, 1024 * KiB, {.party = 1000, .node = 1000},
       {.party = 100 * KiB, .node = 100 * KiB}, 100, vx::lindle::window_turn_t::give, 1},
      {"not alone, it lets its turn pass past its share", 1024, 1024 * KiB, {.party = 1000, .node = 1000},
       {.party = 100 * KiB, .node = 100 * KiB}, 100, vx::lindle::window_turn_t::pass_checks},
      // The daemon's window, at its floor and at its ceiling.
      {"at the floor, a uid with none beside one with two", uplink_window.floor, uplink_window_bytes,
       {.party = 0, .node = 2}, {.party = 0, .node = 2 * KiB}, longest, vx::lindle::window_turn_t::give},
      {"at the floor, a uid alone with two", uplink_window.floor, uplink_window_bytes, {.party = 2, .node = 2},
       {.party = 2 * KiB, .node = 2 * KiB}, KiB, vx::lindle::window_turn_t::pass_checks},
      {"at the ceiling, the longest beside a stream at its share", uplink_window_ceiling, uplink_window_bytes,
       {.party = 0, .node = 1300}, {.party = 0, .node = 2600 * KiB}, longest, vx::lindle::window_turn_t::give},
      // At the ceiling a uid holding a few small checks is still below its
      // guaranteed part (64 checks, 27 KiB): an ordinary check that keeps it
      // there goes past the window's bytes, within their reserve.
      {"at the ceiling, a uid below its part, the window's bytes full", uplink_window_ceiling, uplink_window_bytes,
       {.party = 2, .node = 40}, {.party = 2 * KiB, .node = uplink_window_bytes}, KiB,
       vx::lindle::window_turn_t::give},
      {"at the ceiling, a uid below its part, past the window's bytes and their reserve", uplink_window_ceiling,
       uplink_window_bytes, {.party = 2, .node = 40}, {.party = 2 * KiB, .node = vx::channel::url::most_bytes_at_uplink},
       KiB, vx::lindle::window_turn_t::wait_for_room},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vx::lindle::window_turn(c.window_checks, c.window_bytes, c.checks, c.bytes, c.check, c.parties_waiting), c.expected)
        << c.what;
}

// The shares of a window of any size leave a party with nothing there a
// place, and keep a reserve only such parties take.
TEST(UplinkTurn, EveryWindowSizeLeavesAPartyWithNothingThereAPlace)
{
  for (std::size_t checks = uplink_window.floor; checks <= uplink_window_ceiling; checks *= 2) {
    const vx::lindle::window_shares_t shares = vx::lindle::window_shares(checks, uplink_window_bytes);
    EXPECT_GE(shares.checks.guaranteed, 1u) << checks;
    EXPECT_GE(shares.checks.reserve, shares.checks.guaranteed) << checks;
    EXPECT_LT(shares.checks.reserve, checks) << checks;
    // All but the last place taken by one other party: the last is this one's.
    EXPECT_EQ(vx::lindle::window_turn(checks, uplink_window_bytes, {.party = 0, .node = checks - 1}, {.party = 0, .node = 1}, 100, 2),
              vx::lindle::window_turn_t::give)
        << checks;
  }
}

}  // namespace
