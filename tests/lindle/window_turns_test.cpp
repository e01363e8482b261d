#include "lindle/window_turns.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

constexpr std::size_t KiB = 1024;

struct item_t {
  char party;
  std::size_t size;

  std::size_t bytes() const noexcept { return size; }
};

vx::share::party_t party_of(char letter) { return vx::share::party_t::uid(static_cast<std::uint32_t>(letter)); }

// The one turn loop at a window that does not move, and what it gives.
class turns_t {
public:
  using clock_t = vx::lindle::window_turns_t<item_t>::clock_t;

  turns_t(std::size_t checks, std::size_t bytes) : turns_t(vx::lindle::fixed_window(checks, bytes)) {}
  explicit turns_t(const vx::lindle::adaptive_window_limits_t& limits)
      : turns_(io_, limits, "Test: ", "holds", [] {})
  {
  }

  // The way to the service has `bytes` of what was given still to take.
  void untaken(std::size_t bytes) { turns_.untaken(bytes); }
  std::size_t window_bytes() const { return turns_.window().bytes(); }

  void push(char party, std::size_t size, std::size_t count = 1)
  {
    for (std::size_t n = 0; n < count; ++n) turns_.push(party_of(party), item_t{party, size});
  }

  // What one pass of the loop gave, in order: "a:1024x3 b:2048".
  std::string take()
  {
    std::vector<std::pair<char, std::size_t>> given;
    turns_.take([&](const vx::share::party_t&, item_t item, clock_t::time_point now) {
      held_[item.party].push_back({item.size, now});
      given.emplace_back(item.party, item.size);
      return true;
    });
    std::string text;
    for (std::size_t n = 0; n < given.size();) {
      std::size_t same = 1;
      while (n + same < given.size() && given[n + same] == given[n]) ++same;
      if (!text.empty()) text += ' ';
      text += std::string(1, given[n].first) + ":" + std::to_string(given[n].second);
      if (same > 1) text += "x" + std::to_string(same);
      n += same;
    }
    return text;
  }

  // The service answers the oldest check of `party` it holds.
  void answer(char party)
  {
    const auto [size, given] = held_[party].front();
    held_[party].pop_front();
    turns_.answered(party_of(party), size, given, given, clock_t::now(), true);
  }

  // The service answers every check it holds.
  void answer_all()
  {
    for (auto& [party, sizes] : held_)
      while (!sizes.empty()) answer(party);
  }

private:
  boost::asio::io_context io_;
  vx::lindle::window_turns_t<item_t> turns_;
  // The size of each check held, and when it was given.
  std::map<char, std::deque<std::pair<std::size_t, clock_t::time_point>>> held_;
};

// One step of a case: checks of a party wait (`count` of `size` bytes), the
// loop takes its turns (what it gives is compared with `given`), or the
// service answers a party's oldest check.
struct step_t {
  enum kind_t { push, take, answer } kind;
  char party = 0;
  std::size_t size = 0;
  std::size_t count = 1;
  std::string given;
};

step_t push(char party, std::size_t size, std::size_t count = 1) { return {step_t::push, party, size, count, {}}; }
step_t take(std::string given) { return {step_t::take, 0, 0, 0, std::move(given)}; }
step_t answer(char party) { return {step_t::answer, party, 0, 0, {}}; }

// The loop asks window_turn for each party in turn and gives, lets pass or
// keeps a turn. A party that keeps its turn for a check the window has no
// room for holds back every check that would take its party past its
// guaranteed part, so that shorter checks never take that room first; a
// check that keeps its party within that part is still given from the
// reserve, whatever the front party's state, also when the window's bytes
// are full. The kept check goes first once the room comes.
TEST(WindowTurns, APartyKeepingItsTurnHoldsBackOnlyChecksPastTheirPartysGuaranteedPart)
{
  struct case_t {
    const char* what;
    std::size_t window_checks, window_bytes;
    std::vector<step_t> steps;
  };
  // A window of 2,048 checks and 1 MiB keeps 256 checks and 384 KiB for
  // checks that keep their party within its guaranteed part, two checks and
  // 3 KiB; a check past it takes only the 640 KiB above that reserve. A
  // window of 64 or 4 checks keeps 8 or 2 of them, and the same two checks
  // each.
  const case_t cases[] = {
      {"a front that holds checks, the window's bytes full: an ordinary check of a party with nothing there is "
       "given",
       2048, 1024 * KiB,
       {push('a', 64 * KiB, 16), take("a:65536x16"), push('a', KiB), push('b', KiB), take("b:1024")}},
      {"a front that holds checks, its long check past the room above the reserve: an ordinary check of a party "
       "with nothing there is given, one past its party's guaranteed part is held back; the long check goes "
       "first once it has room",
       2048, 1024 * KiB,
       {push('a', 40 * KiB), take("a:40960"), push('c', 4 * KiB), take("c:4096"), push('a', 600 * KiB),
        push('c', KiB), push('b', KiB), take("b:1024"), answer('a'), take("a:614400 c:1024")}},
      {"a front with nothing there, its long check past the window's bytes: an ordinary check of another with "
       "nothing there is given",
       2048, 1024 * KiB,
       {push('a', 64 * KiB, 16), take("a:65536x16"), push('b', 3 * KiB), take("b:3072"), push('c', 30 * KiB),
        push('d', KiB), take("d:1024")}},
      {"a front that keeps its turn: a party below its guaranteed part that holds some is given, one at its part "
       "is held back",
       2048, 1024 * KiB,
       {push('a', 20 * KiB), take("a:20480"), push('e', KiB), take("e:1024"), push('f', KiB, 2), take("f:1024x2"),
        push('a', 700 * KiB), push('f', KiB), push('e', KiB), take("e:1024")}},
      {"a front that keeps its turn, the window's bytes full: a party below its guaranteed part that holds some "
       "is given from the reserve, as one with nothing there is",
       2048, 1024 * KiB,
       {push('a', 64 * KiB, 16), take("a:65536x16"), push('e', KiB), take("e:1024"), push('a', KiB),
        push('e', KiB), take("e:1024")}},
      {"long checks of parties with nothing there are not given from the reserve: it stays for checks that "
       "keep their party within its guaranteed part",
       2048, 1024 * KiB,
       {push('a', 64 * KiB, 16), take("a:65536x16"), push('b', 64 * KiB), push('c', 64 * KiB), push('d', 64 * KiB),
        push('f', 64 * KiB), push('g', 64 * KiB), push('h', 64 * KiB), push('e', KiB), take("e:1024")}},
      {"a party with nothing there whose check would take it past its guaranteed part takes only the room above "
       "the reserve",
       2048, 1024 * KiB,
       {push('a', 300 * KiB), take("a:307200"), push('b', 400 * KiB), take(""), push('c', 3 * KiB),
        take("c:3072"), answer('a'), take("b:409600")}},
      {"a kept check whose party's share of the bytes shrinks as the reserve is given keeps its turn: a check "
       "past its party's guaranteed part is still held back, and the kept check goes first once it has room",
       2048, 1024 * KiB,
       {push('a', 40 * KiB), take("a:40960"), push('x', 4 * KiB), take("x:4096"), push('c', 552 * KiB),
        take("c:565248"), push('a', 100 * KiB), push('x', KiB), take(""), push('e', 3 * KiB), push('f', 3 * KiB),
        push('h', 3 * KiB), take("e:3072 f:3072 h:3072"), take(""), answer('c'), take("a:102400 x:1024")}},
      {"a front whose window's checks are all held lets its turn pass: a party with nothing there is given",
       64, 1024 * KiB, {push('a', KiB, 64), take("a:1024x64"), push('a', KiB), push('b', KiB), take("b:1024")}},
      {"a front past its share lets its turn pass: the next party is given its guaranteed part, and then lets its "
       "turn pass too",
       64, 1024 * KiB,
       {push('a', KiB, 55), take("a:1024x55"), push('a', KiB), push('b', KiB, 3), take("b:1024x2")}},
      {"parties that come while another holds the whole window have their guaranteed part past it each, and "
       "their next once one of theirs is answered",
       16, 1024 * KiB,
       {push('a', KiB, 16), take("a:1024x16"), push('b', KiB, 3), push('c', KiB, 3),
        take("b:1024 c:1024 b:1024 c:1024"), answer('a'), take(""), answer('b'), take("b:1024")}},
      {"a party alone keeps its turn for a check that does not fit, and has it given once the room comes", 64,
       64 * KiB, {push('a', 8 * KiB, 8), take("a:8192x8"), push('a', 8 * KiB), take(""), answer('a'),
                  take("a:8192")}},
      {"a check larger than the window goes alone to a service that holds nothing; the next waits for room", 64,
       64 * KiB, {push('a', 100 * KiB), push('b', KiB), take("a:102400"), answer('a'), take("b:1024")}},
      {"a long check of a party with nothing there, beside more parties than the window's checks that each hold "
       "one, is weighed by its bytes alone: given",
       4, 1024 * KiB,
       {push('b', KiB), push('c', KiB), push('d', KiB), push('e', KiB), push('f', KiB),
        take("b:1024 c:1024 d:1024 e:1024 f:1024"), push('a', 10 * KiB), take("a:10240")}},
      {"a long check of a party with nothing there, beside more parties than the window's checks that each hold "
       "one, keeps its turn for the bytes, and is given once answers make them",
       4, 1024 * KiB,
       {push('c', 600 * KiB), take("c:614400"), push('b', KiB), push('d', KiB), push('e', KiB), push('f', KiB),
        take("b:1024 d:1024 e:1024 f:1024"), push('a', 300 * KiB), push('b', KiB), take(""), answer('c'),
        take("a:307200 b:1024")}},
      {"while a turn is kept, only a party with nothing there is given a check past the window's checks, from "
       "the reserve: the kept check, which the window's checks then hold back, is given once its party's check "
       "is answered, whatever the others keep there; a party holding its guaranteed part beside a full window "
       "has its next once one of its own is answered",
       4, 1024 * KiB,
       {push('c', 600 * KiB), take("c:614400"), push('a', KiB), take("a:1024"), push('a', 300 * KiB),
        push('b', KiB), take("b:1024"), push('d', KiB), push('e', KiB), push('f', KiB), push('g', KiB),
        take("d:1024 e:1024 f:1024 g:1024"), answer('c'), take(""), answer('a'), take("a:307200"),
        push('h', KiB, 3), take("h:1024x2"), answer('b'), take(""), answer('h'), take("h:1024")}},
      {"a kept check of a party at its share of the window's checks waits, past places others' answers free, "
       "for its own party's answers, while checks of parties with nothing there are given, past the window too",
       8, 1024 * KiB,
       {push('c', 600 * KiB), take("c:614400"), push('a', KiB, 2), take("a:1024x2"), push('a', 300 * KiB),
        push('b', KiB), take("b:1024"), push('d', KiB), push('e', KiB), push('f', KiB), push('g', KiB),
        push('h', KiB), take("d:1024 e:1024 f:1024 g:1024 h:1024"), answer('c'), take(""), answer('d'),
        take(""), answer('a'), take("a:307200")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    turns_t turns(c.window_checks, c.window_bytes);
    std::size_t n = 0;
    for (const step_t& step : c.steps) {
      ++n;
      switch (step.kind) {
      case step_t::push:
        turns.push(step.party, step.size, step.count);
        break;
      case step_t::take:
        EXPECT_EQ(turns.take(), step.given) << "step " << n;
        break;
      case step_t::answer:
        turns.answer(step.party);
        break;
      }
    }
  }
}

// A window of 1 MiB whose bytes come down to 256 KiB at least once the way
// to the service leaves more than 64 KiB untaken.
vx::lindle::adaptive_window_limits_t way_held_back_limits()
{
  vx::lindle::adaptive_window_limits_t limits = vx::lindle::fixed_window(2048, 1024 * KiB);
  limits.least_bytes = 256 * KiB;
  limits.untaken_bytes = 64 * KiB;
  return limits;
}

// Party a is given four checks of 64 KiB, and the way holds them back: the
// bytes are at their least.
void hold_back_once(turns_t& turns)
{
  turns.push('a', 64 * KiB, 4);
  ASSERT_EQ(turns.take(), "a:65536x4");
  turns.untaken(128 * KiB);
  ASSERT_EQ(turns.window_bytes(), 256 * KiB) << "the way held back once";
}

// The way to the service stops taking what it is given (the service stopped
// reading): the window's bytes come down to what is held, so that the
// checks of a party past its guaranteed part wait in the loop, while an
// ordinary check of a party with nothing there is still given, ahead of
// them; once the way has taken everything, the bytes grow back and the
// waiting checks go.
TEST(WindowTurns, ChecksPastTheirPartysGuaranteedPartWaitInTheLoopWhileTheWayToTheServiceHoldsBack)
{
  turns_t turns(way_held_back_limits());
  ASSERT_NO_FATAL_FAILURE(hold_back_once(turns));
  turns.push('a', 64 * KiB, 4);
  EXPECT_EQ(turns.take(), "") << "past the window's bytes, a's checks wait in the loop";
  // 256 KiB keep 96 KiB of reserve, 768 bytes for each party.
  turns.push('b', 512, 2);
  EXPECT_EQ(turns.take(), "b:512") << "a party with nothing there still has its check given";
  turns.untaken(0);
  EXPECT_EQ(turns.window_bytes(), 2 * (256 * KiB + 512)) << "the way took everything: twice what is held";
  // Beside b, a is past its share of the bytes.
  EXPECT_EQ(turns.take(), "b:512");
  turns.answer('b');
  turns.answer('b');
  EXPECT_EQ(turns.take(), "a:65536x4") << "the bytes grew back: a's checks go";
  turns.untaken(0);
  turns.push('a', 64 * KiB, 8);
  EXPECT_EQ(turns.take(), "a:65536x8");
  turns.untaken(0);
  EXPECT_EQ(turns.window_bytes(), 1024 * KiB) << "never past the window's bytes";
}

// Once the way to the service takes everything again, the bytes grow back to
// the window's, whoever holds the checks: parties beside others are held by
// their share to less than half the bytes, so bytes grown only as far as
// twice what is held would stay down for as long as two of them keep busy,
// with nothing left in the way.
TEST(WindowTurns, TheBytesGrowBackOnceTheWayTakesEverythingWhileTwoPartiesShareTheWindow)
{
  turns_t turns(way_held_back_limits());
  ASSERT_NO_FATAL_FAILURE(hold_back_once(turns));
  turns.answer_all();
  turns.push('b', 4 * KiB, 1000);
  turns.push('c', 4 * KiB, 1000);
  std::string last;
  for (int round = 0; round < 8; ++round) {
    last = turns.take();
    // The way takes everything given, and the service answers it.
    turns.untaken(0);
    turns.answer_all();
  }
  EXPECT_EQ(turns.window_bytes(), 1024 * KiB) << "the way took everything, round after round";
  // Beside each other, each of b and c holds less than a third of the bytes
  // above their reserve: 14 checks of 4 KiB of 256 KiB, 54 of 1 MiB.
  const std::string given = turns.take();
  std::size_t checks = 0;
  for (std::size_t at = given.find("b:"); at != std::string::npos; at = given.find("b:", at + 1)) ++checks;
  EXPECT_EQ(checks, 54u) << given;
}

// Parties counted within their guaranteed part of a large window, which
// comes down while they hold their checks, to a least whose reserve is
// smaller than all they hold: once they are answered, none of it is left
// counted, and the reserve gives a party with nothing there its check
// while another keeps its turn for room.
TEST(WindowTurns, WhatWasCountedWithinTheGuaranteedPartGoesWithItsChecksAfterTheBytesCameDown)
{
  vx::lindle::adaptive_window_limits_t limits = vx::lindle::fixed_window(2048, 1024 * KiB);
  limits.least_bytes = 256 * KiB;
  limits.untaken_bytes = 64 * KiB;
  turns_t turns(limits);
  // 1 MiB keeps 384 KiB of reserve, 3 KiB for each party: 40 parties hold
  // 120 KiB within their parts.
  const std::string parties = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%";
  for (char party : parties) turns.push(party, 3 * KiB);
  ASSERT_EQ(turns.take().size(), parties.size() * std::string("0:3072 ").size() - 1);
  turns.untaken(128 * KiB);
  // 256 KiB keep 96 KiB of reserve.
  ASSERT_EQ(turns.window_bytes(), 256 * KiB);
  turns.answer_all();
  turns.push('a', 64 * KiB, 4);
  ASSERT_EQ(turns.take(), "a:65536x4") << "alone, a takes the window";
  turns.push('b', 64 * KiB);
  turns.push('c', 512);
  EXPECT_EQ(turns.take(), "c:512") << "b keeps its turn for room; c's check is given from the reserve";
}

// A check that keeps its turn for room has it once answers make it, though
// shorter checks of other parties keep coming back as theirs are answered:
// they wait behind it. Were each given the room its own answer left, the
// long check would wait for ever.
TEST(WindowTurns, AKeptCheckHasTheRoomAnswersMakeBeforeShorterOnesThatKeepComing)
{
  turns_t turns(2048, 1024 * KiB);
  turns.push('a', 4 * KiB);
  ASSERT_EQ(turns.take(), "a:4096");
  for (char party : std::string("bcd")) turns.push(party, 200 * KiB);
  ASSERT_EQ(turns.take(), "b:204800 c:204800 d:204800");
  // 36 KiB left above the reserve: a's check keeps its turn.
  turns.push('a', 300 * KiB);
  ASSERT_EQ(turns.take(), "");
  std::string given;
  for (int n = 0; n < 6 && given.find('a') == std::string::npos; ++n) {
    const char party = "bcd"[n % 3];
    turns.answer(party);
    turns.push(party, 200 * KiB);
    given += turns.take() + ";";
  }
  EXPECT_EQ(given, ";a:307200;") << "after two answers a's check has its room";
}

// A party that filled the window while alone, with slow checks, is past
// its share of the bytes once another party comes: it lets its turn pass,
// the window's bytes full or not, and keeps none that would hold the
// other's checks back; those go into the room above the reserve as answers
// make it.
TEST(WindowTurns, APartyPastItsShareKeepsNoTurnThatHoldsOthersBack)
{
  turns_t turns(2048, 1024 * KiB);
  turns.push('h', 64 * KiB, 16);
  ASSERT_EQ(turns.take(), "h:65536x16");
  turns.push('h', KiB);
  EXPECT_EQ(turns.take(), "");
  turns.push('b', KiB, 4);
  // b's checks within its guaranteed part, from the reserve; then the
  // window's bytes are full.
  ASSERT_EQ(turns.take(), "b:1024x2");
  ASSERT_EQ(turns.take(), "");
  // 640 KiB answered: h holds 384 KiB, past its share of the bytes; 254 KiB
  // are free above the reserve.
  for (int n = 0; n < 10; ++n) turns.answer('h');
  EXPECT_EQ(turns.take(), "b:1024x2");
}

// A long check keeps its turn while more than 128 parties, each
// within its guaranteed part, hold ordinary checks that are answered and
// come again: theirs take the room above the reserve, which alone it may
// have, and it (and every check past its party's guaranteed part) waits for
// ever. The largest check should find its room beside them.
TEST(WindowTurns, AKeptLongCheckGoesThoughManyPartiesKeepTheirGuaranteedPartBusy)
{
  boost::asio::io_context io;
  vx::lindle::window_turns_t<item_t> turns(io, vx::lindle::fixed_window(2048, 1024 * KiB), "Test: ", "holds", [] {});
  const auto party = [](std::uint32_t n) { return vx::share::party_t::uid(1000 + n); };
  constexpr std::uint32_t light = 200;
  std::vector<std::uint32_t> given_light;
  bool long_given = false;
  const auto take = [&] {
    turns.take([&](const vx::share::party_t& to, item_t item, auto) {
      if (item.party == 'L') long_given = true;
      for (std::uint32_t n = 0; n < light; ++n)
        if (to == party(n)) given_light.push_back(n);
      return true;
    });
  };
  for (std::uint32_t n = 0; n < light; ++n) turns.push(party(n), item_t{'l', 3 * KiB});
  take();
  ASSERT_EQ(given_light.size(), light);
  turns.push(vx::share::party_t::uid('L'), item_t{'L', 256 * KiB});
  turns.push(vx::share::party_t::uid('x'), item_t{'x', KiB});
  turns.push(vx::share::party_t::uid('x'), item_t{'x', KiB});
  take();
  // Their answers come a few at a time, each party's next check at once.
  for (int round = 0; round < 200 && !long_given; ++round) {
    const std::vector<std::uint32_t> answered(given_light.begin(), given_light.begin() + 10);
    given_light.erase(given_light.begin(), given_light.begin() + 10);
    const auto now = std::chrono::steady_clock::now();
    for (const auto n : answered) {
      turns.answered(party(n), 3 * KiB, now, now, now, true);
      turns.push(party(n), item_t{'l', 3 * KiB});
    }
    take();
  }
  EXPECT_TRUE(long_given);
}

// A check whose owner has gone is dropped at its turn, and the loop goes on
// to the next; the loop stops at once when giving failed the service, which
// cleared everything from within.
TEST(WindowTurns, StaleChecksAreDroppedAndAFailedServiceEndsTheLoop)
{
  boost::asio::io_context io;
  vx::lindle::window_turns_t<item_t> turns(io, vx::lindle::fixed_window(64, 64 * KiB), "Test: ", "holds", [] {});
  for (char party : std::string("abc")) turns.push(party_of(party), item_t{party, KiB});
  std::string given;
  turns.take(
      [&](const vx::share::party_t&, item_t item, auto) {
        given += item.party;
        return true;
      },
      [](const vx::share::party_t&, const item_t& item) { return item.party == 'b'; });
  EXPECT_EQ(given, "ac");
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_EQ(turns.held(), 2u);

  for (char party : std::string("def")) turns.push(party_of(party), item_t{party, KiB});
  given.clear();
  turns.take([&](const vx::share::party_t&, item_t item, auto) {
    given += item.party;
    turns.clear();
    return false;
  });
  EXPECT_EQ(given, "d");
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_EQ(turns.held(), 0u);
}

// The party whose check waits for room keeps its place in the turns, and the
// others theirs: a round given past it leaves the order as it was.
TEST(WindowTurns, ARoundPastAKeptTurnLeavesTheOrderOfTurns)
{
  turns_t turns(2048, 1024 * KiB);
  turns.push('a', 64 * KiB);
  ASSERT_EQ(turns.take(), "a:65536");
  // a, within its share, keeps its turn for a check past the room above the
  // reserve; b, c and d, with nothing there, each have one given.
  turns.push('a', 600 * KiB);
  turns.push('b', KiB, 2);
  turns.push('c', KiB, 2);
  turns.push('d', KiB, 2);
  EXPECT_EQ(turns.take(), "b:1024 c:1024 d:1024");
  // Room again: a first, then the others in the order they came.
  turns.answer('a');
  for (char party : std::string("bcd")) turns.answer(party);
  EXPECT_EQ(turns.take(), "a:614400 b:1024 c:1024 d:1024");
}

// Checks given while the window is pinned for a measure, which go with a
// failed service, are never answered: they keep no measure open. A service
// that comes back has the first answer it works for measured, as at
// start-up, not a period later. (The window's own tests take this through
// chosen times; here the loop's clear() tells the window, on the clock.)
TEST(WindowTurns, ChecksClearedWithAFailedServiceKeepNoMeasureWaiting)
{
  using namespace std::chrono_literals;
  using clock_t = vx::lindle::window_turns_t<item_t>::clock_t;
  vx::lindle::adaptive_window_limits_t limits;
  limits.sample_time = 100ms;
  boost::asio::io_context io;
  vx::lindle::window_turns_t<item_t> turns(io, limits, "Test: ", "holds", [] {});
  const auto give = [](const vx::share::party_t&, item_t, clock_t::time_point) { return true; };
  ASSERT_TRUE(turns.window().pinned());
  // Given while the pin of start-up lasts; then the service fails.
  turns.push(party_of('a'), item_t{'a', KiB});
  turns.take(give);
  turns.clear();
  // Past the pin's end, which the next turn finds.
  std::this_thread::sleep_for(limits.sample_time + 5ms);
  turns.push(party_of('b'), item_t{'b', KiB});
  turns.take(give);
  ASSERT_FALSE(turns.window().pinned());
  const auto given = clock_t::now();
  turns.answered(party_of('b'), KiB, given, given, given + 5ms, true);
  EXPECT_FALSE(turns.window().measuring() && !turns.window().pinned())
      << "a measure waits for a check that went with the failed service";
  EXPECT_TRUE(turns.window().pinned()) << "the first worked answer has the least measured";
}

// The loop at a window that measures its least, on the clock, and the
// checks it gives; each answered as long after it was given as a test says.
class measured_turns_t {
public:
  using clock_t = vx::lindle::window_turns_t<item_t>::clock_t;

  // A pin that lasts until answers end it, whatever the machine's speed.
  static vx::lindle::adaptive_window_limits_t limits()
  {
    vx::lindle::adaptive_window_limits_t limits;
    limits.sample_time = std::chrono::seconds(60);
    limits.longest_pin = limits.sample_time;
    return limits;
  }

  explicit measured_turns_t(const vx::lindle::adaptive_window_limits_t& limits)
      : turns_(io_, limits, "Test: ", "holds", [] {})
  {
  }

  vx::lindle::window_turns_t<item_t>& turns() { return turns_; }

  void push(char party, std::size_t count = 1)
  {
    for (std::size_t n = 0; n < count; ++n) turns_.push(party_of(party), item_t{party, 100});
  }

  // The parties of the checks one pass gave, in order.
  std::string take()
  {
    std::string text;
    turns_.take([&](const vx::share::party_t&, item_t item, clock_t::time_point now) {
      held_[item.party].push_back(now);
      text += item.party;
      return true;
    });
    return text;
  }

  // The first measure: one check of each of `parties`, two given at a time,
  // each answered `latency` after it was given.
  void first_measure(const std::string& parties, clock_t::duration latency)
  {
    ASSERT_EQ(parties.size() % 2, 0u);
    for (std::size_t n = 0; n < parties.size(); n += 2) {
      push(parties[n]);
      push(parties[n + 1]);
      ASSERT_EQ(take(), parties.substr(n, 2));
      answer(parties[n], latency);
      answer(parties[n + 1], latency);
    }
  }

  // The service answers the oldest check of `party` it holds, `latency`
  // after it was given, or now.
  void answer(char party, std::optional<clock_t::duration> latency = std::nullopt)
  {
    const auto given = held_[party].front();
    held_[party].pop_front();
    turns_.answered(party_of(party), 100, given, given, latency ? given + *latency : clock_t::now(), true);
  }

private:
  boost::asio::io_context io_;
  vx::lindle::window_turns_t<item_t> turns_;
  std::map<char, std::deque<clock_t::time_point>> held_;
};

// The loop after its first measure, 10 ms from one check of each of eight
// parties, its re-measures due a millisecond after a measure ends.
class MeasuredOnce : public ::testing::Test {
protected:
  static vx::lindle::adaptive_window_limits_t remeasuring_limits()
  {
    vx::lindle::adaptive_window_limits_t limits = measured_turns_t::limits();
    limits.remeasure_period = std::chrono::milliseconds(1);
    return limits;
  }

  void SetUp() override
  {
    using namespace std::chrono_literals;
    ASSERT_EQ(limits.remeasure_answers, 8u);
    ASSERT_GE(limits.floor, 2u);
    ASSERT_NO_FATAL_FAILURE(loop.first_measure("abcdefgh", 10ms));
    ASSERT_EQ(loop.turns().window().least(), 10ms);
  }

  // A period past the measure's last answer, `party`'s next answer pins the
  // window.
  void pin_with_answer_of(char party)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(10) + 2 * limits.remeasure_period);
    loop.answer(party);
    ASSERT_TRUE(loop.turns().window().pinned());
  }

  const vx::lindle::adaptive_window_limits_t limits = remeasuring_limits();
  measured_turns_t loop{limits};
};

// A re-measure takes only checks given while the service holds no more than
// the window's floor past the part the pin gives each party: checks that
// parties with nothing there are given, however many, while one party
// still holds the window from before the pin, wait behind that window, and
// their latency is its queue, not the service's speed.
TEST_F(MeasuredOnce, AMeasureTakesNoCheckGivenPastTheFloor)
{
  using namespace std::chrono_literals;
  // a alone fills the window; its first answer pins it.
  loop.push('a', limits.initial + 1);
  ASSERT_EQ(loop.take(), std::string(limits.initial, 'a'));
  ASSERT_NO_FATAL_FAILURE(pin_with_answer_of('a'));
  // Many others each have one given past the window a still holds, and
  // wait behind it: answered 300 ms later.
  const std::string others = "bcdefghBCDEFGHIJKLMNOPQRSTU";
  for (char party : others) loop.push(party);
  ASSERT_EQ(loop.take(), others);
  for (char party : others) loop.answer(party, 300ms);
  EXPECT_EQ(loop.turns().window().least(), 10ms);
}

// Many parties each hold their guaranteed part when a re-measure pins the
// window: what they are given as their answers come, within that part, is
// no queue, and is the measure.
TEST_F(MeasuredOnce, AMeasureTakesChecksOfPartiesWithinTheirPartsHoweverManyHoldThem)
{
  using namespace std::chrono_literals;
  // Sixteen parties each hold their two; an answer pins.
  const std::string parties = "ABCDEFGHIJKLMNOP";
  for (const char party : parties) loop.push(party, 3);
  ASSERT_EQ(loop.take(), parties + parties);
  ASSERT_NO_FATAL_FAILURE(pin_with_answer_of('A'));
  const std::string measured = parties.substr(0, limits.remeasure_answers);
  for (const char party : measured.substr(1)) loop.answer(party);
  // Each of those has its third given within its part: the measure's, and
  // answered 300 ms later.
  ASSERT_EQ(loop.take(), measured);
  for (const char party : measured) {
    loop.answer(party, 300ms);
    loop.answer(party, 300ms);
  }
  EXPECT_EQ(loop.turns().window().least(), 300ms);
}

// Many parties each keep their guaranteed part there (two checks), as
// sources flooding the service do: the pin gives each its part past the
// floor, and, with nothing there from before, their first checks are the
// measure, which ends once they are answered.
TEST(WindowTurns, AMeasureOfManyPartiesEachWithTheirGuaranteedPartThereEnds)
{
  using namespace std::chrono_literals;
  measured_turns_t loop(measured_turns_t::limits());
  ASSERT_TRUE(loop.turns().window().pinned());
  const std::string parties = "abcdefghijklmnop";
  for (const char party : parties) loop.push(party, 3);
  ASSERT_EQ(loop.take(), parties + parties);
  for (int round = 0; round < 2; ++round)
    for (const char party : parties) loop.answer(party, 300ms);
  EXPECT_EQ(loop.turns().window().least(), 300ms);
}

// A measure takes a quarter of its checks of each party at most, unless the
// party is alone: a party whose checks the service takes long over (slow
// URLs, sent on purpose) has no more of the measure's latencies than the
// middle half leaves out, however many of its checks go while the window is
// pinned; a party alone has all of them, so that one cached answer does not
// set the least.
TEST(WindowTurns, AMeasureTakesAQuarterOfItsChecksOfEachPartyAndAllOfOneAlone)
{
  using namespace std::chrono_literals;
  const vx::lindle::adaptive_window_limits_t limits = measured_turns_t::limits();
  ASSERT_EQ(limits.floor, 4u);
  ASSERT_EQ(limits.remeasure_answers, 8u);
  measured_turns_t loop(limits);
  loop.push('a', 2);
  loop.push('b');
  ASSERT_EQ(loop.take(), "aba");
  loop.answer('b', 10ms);
  for (const char* pair : {"cd", "ef", "gh"}) {
    loop.push(pair[0]);
    loop.push(pair[1]);
    ASSERT_EQ(loop.take(), pair);
    loop.answer(pair[0], 10ms);
    loop.answer(pair[1], 10ms);
  }
  loop.answer('a', 10s);
  loop.answer('a', 10s);
  EXPECT_EQ(loop.turns().window().least(), 10ms);

  // A party alone: its first answer, from a cache, does not set the least.
  measured_turns_t alone(limits);
  alone.push('a', 4);
  ASSERT_EQ(alone.take(), "aaaa");
  alone.answer('a', 1ms);
  for (int n = 0; n < 3; ++n) alone.answer('a', 300ms);
  alone.push('a', 4);
  ASSERT_EQ(alone.take(), "aaaa");
  for (int n = 0; n < 4; ++n) alone.answer('a', 300ms);
  EXPECT_EQ(alone.turns().window().least(), 300ms);
}

// One party holds the window from before the pin, past its part: checks
// given while more than the floor of it is held past that part are no
// measure; once its answers bring that down to the floor, the checks given
// are, so the count of what is held past the parts comes down with answers.
TEST_F(MeasuredOnce, AMeasureTakesChecksOnceWhatIsHeldPastThePartsComesDownToTheFloor)
{
  using namespace std::chrono_literals;
  loop.push('a', limits.initial);
  ASSERT_EQ(loop.take(), std::string(limits.initial, 'a'));
  ASSERT_NO_FATAL_FAILURE(pin_with_answer_of('a'));
  // a holds 15, 13 past its part: its answers bring that to one past the
  // floor, and others given then, answered 300 ms later, are no measure.
  while (loop.turns().held() > 2 + limits.floor + 1) loop.answer('a');
  const std::string past = "STUVWXYZ";
  for (char party : past) loop.push(party);
  ASSERT_EQ(loop.take(), past);
  for (char party : past) loop.answer(party, 300ms);
  // One more answer of a's, and those given next, answered 20 ms later, are.
  loop.answer('a');
  const std::string within = "BCDEFGHI";
  for (char party : within) loop.push(party);
  ASSERT_EQ(loop.take(), within);
  for (char party : within) loop.answer(party, 20ms);
  EXPECT_EQ(loop.turns().window().least(), 20ms);
}

}  // namespace
