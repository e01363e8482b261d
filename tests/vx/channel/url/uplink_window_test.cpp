#include "vx/channel/url/uplink_window.hpp"

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using namespace vx::channel::url;
using vx::share::holdings_t;

// What the check whose party's turn it is does, beside what the parties hold
// at the uplink. A party's share counts what it holds: the longest check of a
// party with nothing there goes beside any number of other parties' streams,
// and waits, keeping its turn, only while the window lacks the bytes.
TEST(UplinkTurn, ALongCheckGoesInItsTurnOnceTheWindowHasRoom)
{
  constexpr std::size_t KiB = 1024;
  constexpr std::size_t longest = max_url_message_size;
  struct case_t {
    const char* what;
    std::size_t window_checks, window_bytes;
    holdings_t checks, bytes;
    std::size_t check;
    uplink_turn_t expected;
  };
  const case_t cases[] = {
      // A window of 1,024 checks and 1 MiB: a uid streaming 2 KiB checks
      // stops at about 320 KiB, two at 215 KiB each, three at 160 KiB.
      {"the longest, beside one stream", 1024, 1024 * KiB, {.party = 0, .node = 160}, {.party = 0, .node = 320 * KiB},
       longest, uplink_turn_t::write},
      {"the longest, beside two streams", 1024, 1024 * KiB, {.party = 0, .node = 215}, {.party = 0, .node = 430 * KiB},
       longest, uplink_turn_t::write},
      {"the longest, beside three streams", 1024, 1024 * KiB, {.party = 0, .node = 240},
       {.party = 0, .node = 480 * KiB}, longest, uplink_turn_t::write},
      {"the longest, beside three streams and a long check", 1024, 1024 * KiB, {.party = 0, .node = 241},
       {.party = 0, .node = 800 * KiB}, longest, uplink_turn_t::wait_for_room},
      {"a uid past its part, its check fitting only in the reserve", 1024, 1024 * KiB, {.party = 1, .node = 5},
       {.party = 100 * KiB, .node = 500 * KiB}, 200 * KiB, uplink_turn_t::wait_for_room},
      {"a uid past its part, its check fitting above the reserve", 1024, 1024 * KiB, {.party = 1, .node = 5},
       {.party = 100 * KiB, .node = 500 * KiB}, 100 * KiB, uplink_turn_t::write},
      {"a uid at its share of the bytes", 1024, 1024 * KiB, {.party = 200, .node = 200},
       {.party = 400 * KiB, .node = 400 * KiB}, 2 * KiB, uplink_turn_t::pass_bytes},
      {"a uid at its share of the checks", 1024, 1024 * KiB, {.party = 449, .node = 449},
       {.party = 449 * 100, .node = 449 * 100}, 100, uplink_turn_t::pass_checks},
      {"every check of the window taken", 1024, 1024 * KiB, {.party = 0, .node = 1024}, {.party = 0, .node = 100 * KiB},
       100, uplink_turn_t::window_full},
      {"every byte of the window taken", 1024, 1024 * KiB, {.party = 0, .node = 10}, {.party = 0, .node = 1024 * KiB},
       100, uplink_turn_t::wait_for_room},
      {"nothing at the uplink: larger than the window, alone", 1024, 1024 * KiB, {}, {}, 4096 * KiB,
       uplink_turn_t::write},
      {"an ordinary check in the last of the window", 1024, 1024 * KiB, {.party = 0, .node = 300},
       {.party = 0, .node = 1021 * KiB}, 3 * KiB, uplink_turn_t::write},
      {"a byte more than is left", 1024, 1024 * KiB, {.party = 0, .node = 300}, {.party = 0, .node = 1021 * KiB},
       3 * KiB + 1, uplink_turn_t::wait_for_room},
      // The daemon's window, at its floor and at its ceiling.
      {"at the floor, a uid with none beside one with two", uplink_window.floor, uplink_window_bytes,
       {.party = 0, .node = 2}, {.party = 0, .node = 2 * KiB}, longest, uplink_turn_t::write},
      {"at the floor, a uid alone with two", uplink_window.floor, uplink_window_bytes, {.party = 2, .node = 2},
       {.party = 2 * KiB, .node = 2 * KiB}, KiB, uplink_turn_t::pass_checks},
      {"at the ceiling, the longest beside a stream at its share", uplink_window_ceiling, uplink_window_bytes,
       {.party = 0, .node = 1300}, {.party = 0, .node = 2600 * KiB}, longest, uplink_turn_t::write},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uplink_turn(c.window_checks, c.window_bytes, c.checks, c.bytes, c.check), c.expected) << c.what;
}

// The shares of a window of any size leave a party with nothing there a
// place, and keep a reserve only such parties take.
TEST(UplinkTurn, EveryWindowSizeLeavesAPartyWithNothingThereAPlace)
{
  for (std::size_t checks = uplink_window.floor; checks <= uplink_window_ceiling; checks *= 2) {
    const uplink_window_shares_t shares = uplink_window_shares(checks, uplink_window_bytes);
    EXPECT_GE(shares.checks.guaranteed, 1u) << checks;
    EXPECT_GE(shares.checks.reserve, shares.checks.guaranteed) << checks;
    EXPECT_LT(shares.checks.reserve, checks) << checks;
    // All but the last place taken by one other party: the last is this one's.
    EXPECT_EQ(uplink_turn(checks, uplink_window_bytes, {.party = 0, .node = checks - 1}, {.party = 0, .node = 1}, 100),
              uplink_turn_t::write)
        << checks;
  }
}

}  // namespace
