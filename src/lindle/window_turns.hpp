#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cf/log_throttle.hpp"
#include "lindle/adaptive_window.hpp"
#include "lindle/deadline_timer.hpp"
#include "lindle/party_turns.hpp"
#include "lindle/window_turn.hpp"
#include "share/holders.hpp"
#include "share/party.hpp"

namespace vx::lindle {

// The checks waiting for a window in front of a service (Lindle, an uplink)
// and what the service holds, by party: the one loop by which both are
// given their turns. Each party with checks waiting takes its turn in the
// order it came, and window_turn says what its oldest check does: it is
// given, it lets its turn pass, or it keeps its turn until the window has
// the room for it. A check that keeps its turn keeps it until it is given:
// each pass of the loop begins with it, and holds back every check that
// would take its party past its guaranteed part, so that shorter checks
// never take the room answers free before it has it; a check that keeps its
// party within that part is still given from the reserve, never held back while
// the reserve has room, so no party waits for another's slow checks to drain,
// but only from the reserve and, but for the one check of a party with nothing
// there, only while the service holds fewer checks than the window: the room
// above the reserve and the places answers free are the kept check's, however
// many parties keep their guaranteed part busy. A kept check is given once its
// party's checks the service holds are answered, at the latest: a party with
// nothing there is weighed by the bytes alone (window_turn), and none but the
// reserve's take them meanwhile. The window follows the service's answers
// (adaptive_window_t), and its pin is given up on time by the one timer here.
//
// `Item` is a check in wire form; its bytes() are what it counts in the
// window. Giving and dropping an item are the owner's: the loop only
// decides and counts.
template <class Item>
class window_turns_t {
public:
  using clock_t = std::chrono::steady_clock;

  // `role` begins the owner's lines ("Lindle: "), and `holds` says who
  // holds the checks given ("holds", "the uplink holds"); `on_pin_end` takes
  // the turns again when the window's pin runs out while checks wait.
  window_turns_t(boost::asio::io_context& io, const adaptive_window_limits_t& limits, const std::string& role,
                 const std::string& holds, std::function<void()> on_pin_end)
      : window_(limits, clock_t::now()),
        pin_timer_(io, role + "window timer", std::move(on_pin_end)),
        holds_(role + holds)
  {
  }

  window_turns_t(const window_turns_t&) = delete;
  window_turns_t& operator=(const window_turns_t&) = delete;

  const adaptive_window_t& window() const noexcept { return window_; }
  // Checks waiting for their turn, and the parties they are of.
  std::size_t waiting() const noexcept { return waiting_.size(); }
  std::size_t waiting_parties() const noexcept { return waiting_.parties(); }
  // Checks the service holds, and their bytes.
  std::size_t held() const noexcept { return held_->checks.all(); }
  std::size_t held_bytes() const noexcept { return held_->bytes.all(); }

  // A check of `party` waits for its turn; take() gives it.
  void push(const share::party_t& party, Item item) { waiting_.push(party, std::move(item)); }

  // The oldest waiting check of `party`, taken out of turn (gone stale).
  Item pop_oldest_of(const share::party_t& party)
  {
    // It may be the one that keeps its party's turn.
    if (kept_ && party == *kept_) kept_.reset();
    return waiting_.pop_oldest_of(party);
  }

  // Gives the waiting checks their turns while the window has room.
  // `give(party, item, now)` hands one to the service, counted from now on
  // as the service's until answered() or clear(); it returns false when the
  // service failed from within and everything was cleared, which ends the
  // loop at once. `stale(party, item)` says whether the check whose turn it
  // is goes unsent (its owner gone), its own accounting done; the loop then
  // drops it.
  template <class Give, class Stale>
  void take(Give&& give, Stale&& stale)
  {
    const auto now = clock_t::now();
    window_.at(now);
    // Its checks went out of turn (stale) since: none keeps a turn.
    if (kept_ && !waiting_.has(*kept_)) kept_.reset();
    // The kept check has had its turn in this pass: the round of the others
    // that follows ends at it.
    bool kept_had_its_turn = false;
    // Parties that let their turn pass since the last check given: once all
    // have, none may have more now.
    std::size_t passed = 0;
    while (!waiting_.empty()) {
      const share::party_t party = waiting_.front_party();
      const bool kept = kept_ && party == *kept_;
      if (kept ? kept_had_its_turn : !kept_ && passed >= waiting_.parties()) break;
      if (stale(party, waiting_.front())) {
        if (kept) kept_.reset();
        waiting_.pop();
        passed = 0;
        continue;
      }
      const std::size_t check_bytes = waiting_.front().bytes();
      const window_turn_t turn = turn_of(party, check_bytes);
      if (kept) {
        if (turn != window_turn_t::give) {
          tell_limited(turn);
          kept_had_its_turn = true;
          waiting_.pass();
          continue;
        }
        kept_.reset();
      } else if (kept_) {
        // Past the window's checks only a party with nothing there is given
        // its one check, whatever the kept one waits for; the places answers
        // free below the window are the kept check's, ahead of the others'.
        if (turn != window_turn_t::give || !keeps_within_guaranteed(party, check_bytes) ||
            !reserve_has_room(check_bytes) || (held() >= window_.checks() && held_->checks.held_by(party) > 0)) {
          waiting_.pass();
          continue;
        }
      } else if (turn != window_turn_t::give) {
        // A party alone keeps no turn: no other's check waits behind it, and
        // once others come its turn is weighed beside theirs.
        if (turn == window_turn_t::wait_for_room && waiting_.parties() > 1) {
          kept_ = party;
          kept_had_its_turn = true;
        } else {
          tell_limited(turn);
          ++passed;
        }
        waiting_.pass();
        continue;
      }
      Item item = waiting_.pop();
      hold(party, item.bytes());
      measure(party, now);
      passed = 0;
      if (!give(party, std::move(item), now)) return;
    }
    if (waiting_.empty()) return;
    // A pin that began since the timer was armed may end sooner.
    if (const auto pin_end = window_.pin_deadline()) pin_timer_.arm_by(*pin_end);
    util::log_throttled(log_, util::log_info, holds_, " ", std::to_string(held()), " checks of ",
                        std::to_string(held_bytes()), " bytes, its window now ", std::to_string(window_.checks()),
                        " checks of ", std::to_string(window_.bytes()), " bytes; ", std::to_string(waiting_.size()),
                        " wait their turn from ", std::to_string(waiting_.parties()), " parties");
  }

  template <class Give>
  void take(Give&& give)
  {
    take(std::forward<Give>(give), [](const share::party_t&, const Item&) { return false; });
  }

  // A check of `party` of `bytes`, given at `given` and in the service's
  // hands from `reached` on, was answered at `now`: by an answer the service
  // worked for (`measured`), or by an error it told at once. Its place in
  // the window is free again; take() gives it.
  void answered(const share::party_t& party, std::size_t bytes, clock_t::time_point given,
                clock_t::time_point reached, clock_t::time_point now, bool measured)
  {
    let_go(party, bytes);
    const bool left_out = !answers_measured(party, given);
    if (measured) window_.answered(given, reached, now, left_out);
    else window_.answered_error(given, now, left_out);
  }

  // The way to the service has `untaken` bytes of the checks given still to
  // take: the window's bytes follow what the service reads
  // (adaptive_window_t::untaken). take() gives what their growth lets in.
  void untaken(std::size_t untaken) noexcept { window_.untaken(untaken, held_bytes()); }

  // Everything waiting and held goes: the service failed. The window stays,
  // and waits for no answer of the checks held.
  void clear()
  {
    waiting_.clear();
    kept_.reset();
    held_ = std::make_unique<held_t>();
    measured_.clear();
    window_.dropped_all(clock_t::now());
  }

private:
  struct held_t {
    share::holders_t<Item> checks;
    share::holders_t<Item> bytes;
    // The bytes of parties that hold no more than their guaranteed part of
    // the bytes: what the reserve gives while a turn is kept. Each party's
    // as counted when what it holds last changed (the part moves with the
    // window's bytes), so that what is taken off is what was counted.
    std::size_t within_guaranteed = 0;
    std::unordered_map<share::party_t, std::size_t> counted_within;
    // The checks held past the part a pin gives each party past the floor
    // (its guaranteed part there), all parties' together.
    std::size_t past_pin_parts = 0;
  };

  // The service holds one more check of `party`, of `bytes`; or one less.
  void hold(const share::party_t& party, std::size_t bytes)
  {
    held_->checks.add(party);
    held_->bytes.add(party, bytes);
    if (held_->checks.held_by(party) > pin_part_) ++held_->past_pin_parts;
    count_within_guaranteed(party);
  }

  void let_go(const share::party_t& party, std::size_t bytes)
  {
    if (held_->checks.held_by(party) > pin_part_) --held_->past_pin_parts;
    held_->checks.remove(party);
    held_->bytes.remove(party, bytes);
    count_within_guaranteed(party);
  }

  // A check of `party` was given at `now`: it is of the measure under way
  // if the window takes it in, and its party has fewer than a quarter of
  // the measure's checks there, so that the middle half leaves out what
  // one party's URLs the service takes long over, or answers from a cache,
  // would move the least; all of them while it is alone, as no other's
  // checks could make the measure, and one of its checks alone would let
  // one cached answer set the least.
  void measure(const share::party_t& party, clock_t::time_point now)
  {
    std::erase_if(measured_, [this](const measured_t& check) { return !window_.of_measure(check.given); });
    const bool alone = waiting_.parties() <= 1 && held_->checks.held_by(party) == held();
    const std::size_t most = alone ? window_.limits().remeasure_answers
                                   : std::max<std::size_t>(1, window_.limits().remeasure_answers / 4);
    const auto its = std::count_if(measured_.begin(), measured_.end(),
                                   [&](const measured_t& check) { return check.party == party; });
    if (static_cast<std::size_t>(its) >= most) return;
    if (window_.gave(now, held_->past_pin_parts)) measured_.push_back({party, now});
  }

  // Whether the answer of a check of `party` given at `given` is its
  // measured one: the first answered of those given with it.
  bool answers_measured(const share::party_t& party, clock_t::time_point given)
  {
    for (measured_t& check : measured_) {
      if (check.party == party && check.given == given && !check.answered) return check.answered = true;
    }
    return false;
  }

  // A check let its turn pass for the window's checks: a larger window would
  // have been used. Not for bytes, which the window's checks do not bound.
  void tell_limited(window_turn_t turn)
  {
    if (turn == window_turn_t::window_full || turn == window_turn_t::pass_checks) window_.limited();
  }

  // What `party` holds changed: its count within the guaranteed part follows.
  void count_within_guaranteed(const share::party_t& party)
  {
    const std::size_t now = within_guaranteed_bytes(party);
    const auto counted = held_->counted_within.find(party);
    if (counted != held_->counted_within.end()) {
      held_->within_guaranteed -= counted->second;
      if (now == 0) held_->counted_within.erase(counted);
      else counted->second = now;
    } else if (now != 0) {
      held_->counted_within.emplace(party, now);
    }
    held_->within_guaranteed += now;
  }

  // What `party` holds, if no more than its guaranteed part of the bytes;
  // else nothing.
  std::size_t within_guaranteed_bytes(const share::party_t& party) const
  {
    const std::size_t bytes = held_->bytes.held_by(party);
    return bytes <= window_shares(window_.checks(), window_.bytes()).bytes.guaranteed ? bytes : 0;
  }

  // While a turn is kept, checks that keep their party within its
  // guaranteed part are given from the reserve only: the room above it,
  // which answers make, is the kept check's.
  bool reserve_has_room(std::size_t check_bytes) const
  {
    const std::size_t reserve = window_shares(window_.checks(), window_.bytes()).bytes.reserve;
    return held_->within_guaranteed <= reserve && check_bytes <= reserve - held_->within_guaranteed;
  }

  window_turn_t turn_of(const share::party_t& party, std::size_t check_bytes) const
  {
    return window_turn(window_.checks(), window_.bytes(), held_->checks.holdings(party),
                       held_->bytes.holdings(party), check_bytes, waiting_.parties());
  }

  bool keeps_within_guaranteed(const share::party_t& party, std::size_t check_bytes) const
  {
    return keeps_within_guaranteed_part(window_.checks(), window_.bytes(), held_->checks.held_by(party),
                                        held_->bytes.held_by(party), check_bytes);
  }

  adaptive_window_t window_;
  // What a pin gives each party past the floor: its guaranteed part of a
  // window at the floor.
  const std::size_t pin_part_ = window_shares(window_.limits().floor, window_.limits().bytes).checks.guaranteed;
  // Gives the waiting checks their turn when the window's pin ends.
  deadline_timer_t pin_timer_;
  party_turns_t<Item> waiting_;
  // The party whose oldest check keeps its turn for room, until it is
  // given (or goes): first in the turns whenever the loop begins.
  std::optional<share::party_t> kept_;
  std::unique_ptr<held_t> held_ = std::make_unique<held_t>();
  // The checks of the measure under way, one of a party at most
  // (remeasure_answers at most).
  struct measured_t {
    share::party_t party;
    clock_t::time_point given;
    bool answered = false;
  };
  std::vector<measured_t> measured_;
  const std::string holds_;
  util::log_throttle_t log_;
};

}  // namespace vx::lindle
