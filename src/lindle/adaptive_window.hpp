#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vx::lindle {

// How a window of checks in front of a service (Lindle, an uplink) moves.
// The window bounds memory and the time to fail what the service holds, not
// throughput: it grows while answers come back as fast as the least round
// trip seen (the service is not queueing them) and shrinks when their
// latency rises above it (they queue inside the service, where a check
// waits behind everything given before it, whoever made it), as adaptive
// concurrency limits do (Envoy's gradient controller, TCP Vegas).
struct adaptive_window_limits_t {
  using duration_t = std::chrono::steady_clock::duration;

  // The checks the service is always given: enough to keep one going, and
  // a few so that a service that answers in batches is not left idle.
  std::size_t floor = 4;
  // The most checks and bytes it is given, whatever its answers say.
  std::size_t ceiling = 1024;
  std::size_t bytes = 1024 * 1024;
  // Where the bytes come down to, at least, when the way to the service
  // stops taking what it is given (adaptive_window_t::untaken); `bytes`
  // for a service whose bytes never move. Never below what lets a party
  // with nothing there be given an ordinary check (window_shares).
  std::size_t least_bytes = 1024 * 1024;
  // What the way to the service may leave untaken of what it was given
  // before the bytes come down to what is held.
  std::size_t untaken_bytes = 1024 * 1024;
  // Where the window starts once the least round trip is first known. From
  // there it doubles with each sample until one shows queueing (a Lindle
  // that takes 300 ms per check and works on them together is given 32,768
  // within 4 s), so a service that takes long over each check is never
  // given many more than it works on at once.
  std::size_t initial = 16;

  // The window moves once per sample of answers, which lasts at least
  // `sample_time` and one least round trip (so that it sees the checks the
  // last move let in), over at least `sample_answers` answers, by the mean
  // of the middle half of their latencies.
  duration_t sample_time = std::chrono::milliseconds(100);
  std::size_t sample_answers = 16;
  // Latency above the least by at most this part of it, and `slack` more,
  // is not taken for queueing: a service that answers in batches, or a
  // loop busy for some milliseconds, looks no slower than it is. A few
  // milliseconds of queue cost no check anything.
  double tolerance = 0.25;
  duration_t slack = std::chrono::milliseconds(20);
  // How often the least round trip is measured again: the window is pinned to
  // its floor, and the checks given while it is, with the service holding no
  // more than the floor past the part the pin gives each party (its guaranteed
  // part at the floor), are measured, at most a quarter of them of each party
  // unless it is alone (window_turns_t), the first `remeasure_answers` of them
  // given (all, if fewer were before the pin ended), once all are answered,
  // whichever answers first; the mean of the middle half of their latencies is
  // the least, so checks the service takes long over (slow URLs) make it large
  // only if more than one party had its quarter of the measure's checks
  // measured so, and a measure past the first raises it no higher than the last
  // sample of all parties' answers at the window took; ones it answers at once
  // (from a cache) make it small only so: a service whose URLs take uneven
  // times would look queued beside its quickest answer, and have its window
  // shrink to the floor. Only what the service takes with next to nothing
  // queued is the least: a least taken from answers at a full window, or from
  // checks given while the service still holds the window from before the pin
  // (checks of parties within their guaranteed part are given past it), would
  // creep up with a service that queues steadily. The pin lasts twice the least
  // round trip, at least `sample_time` (while none is known yet, twice the
  // quickest answer seen, and `sample_time` alone before any), and at most
  // `longest_pin`, whatever least was measured: the checks it gave are measured
  // when their answers come, whenever that is, and checks the service holds
  // from before it (slow ones, or a service that stopped answering) never keep
  // the others at the floor.
  duration_t remeasure_period = std::chrono::seconds(30);
  std::size_t remeasure_answers = 8;
  // Far above the pin of any service worth giving checks to (twice 300 ms
  // for a Lindle that takes long over each), far below a check's deadline.
  duration_t longest_pin = std::chrono::seconds(5);
};

// A window that does not move: `checks` and `bytes`, for tests and for a
// service that must never be given more.
constexpr adaptive_window_limits_t fixed_window(std::size_t checks, std::size_t bytes)
{
  adaptive_window_limits_t limits;
  limits.floor = checks;
  limits.ceiling = checks;
  limits.initial = checks;
  limits.bytes = bytes;
  limits.least_bytes = bytes;
  return limits;
}

constexpr bool window_limits_hold(const adaptive_window_limits_t& limits)
{
  return limits.floor >= 1 && limits.floor <= limits.initial && limits.initial <= limits.ceiling &&
         limits.bytes >= 1 && limits.least_bytes >= 1 && limits.least_bytes <= limits.bytes &&
         limits.sample_answers >= 1 && limits.remeasure_answers >= 1 && limits.tolerance >= 0 &&
         limits.longest_pin >= limits.sample_time;
}

// The latency of a sample of answers that shows no queueing, while the
// least round trip is `least`.
inline adaptive_window_limits_t::duration_t unqueued_latency(const adaptive_window_limits_t& limits,
                                                             adaptive_window_limits_t::duration_t least)
{
  return std::chrono::duration_cast<adaptive_window_limits_t::duration_t>(least * (1 + limits.tolerance)) +
         limits.slack;
}

// The window after a sample whose answers took `sampled` on average, while
// the least round trip is `least`: moved by the ratio of the latency that
// is no queueing to the latency seen (at most halved, at most doubled),
// with a headroom of its square root so that a small window still probes
// for more; doubled while `probing` and the sample shows no queueing.
// Without `filled` (no check waited for the window during the sample) a
// larger window has not been asked for and it does not grow.
inline std::size_t next_window(const adaptive_window_limits_t& limits, std::size_t window,
                               adaptive_window_limits_t::duration_t least, adaptive_window_limits_t::duration_t sampled,
                               bool filled, bool probing = false)
{
  const double unqueued = static_cast<double>(unqueued_latency(limits, least).count());
  double gradient = std::clamp(unqueued / std::max(1.0, static_cast<double>(sampled.count())), 0.5, 2.0);
  if (probing && gradient >= 1) gradient = 2;
  const double current = static_cast<double>(window);
  double next = current * gradient + std::sqrt(current);
  if (next > current && !filled) next = current;
  next = std::clamp(next, static_cast<double>(limits.floor), static_cast<double>(limits.ceiling));
  return static_cast<std::size_t>(next);
}

// The window's state, moved by the answers as they come. Pure: the caller
// says when each check was given, and when each was answered, with an
// answer the service worked for (answered) or an error it told at once
// (answered_error).
class adaptive_window_t {
public:
  using time_point_t = std::chrono::steady_clock::time_point;
  using duration_t = adaptive_window_limits_t::duration_t;

  // Begins by measuring the least round trip, at the floor.
  adaptive_window_t(const adaptive_window_limits_t& limits, time_point_t now)
      : limits_(limits), window_(limits.initial), bytes_(limits.bytes)
  {
    pin(now);
  }

  const adaptive_window_limits_t& limits() const noexcept { return limits_; }
  // The checks the service may hold now.
  std::size_t checks() const noexcept { return pinned_ ? limits_.floor : window_; }
  // The bytes the service may hold now: the window's, until the way there
  // stops taking what it is given (untaken()).
  std::size_t bytes() const noexcept { return bytes_; }
  // The least round trip, once measured.
  std::optional<duration_t> least() const noexcept { return least_; }
  // The window is held at its floor for a measure of the least.
  bool pinned() const noexcept { return pinned_; }
  // A measure waits for answers of checks given while the window was pinned.
  bool measuring() const noexcept { return measure_.open; }
  bool probing() const noexcept { return probing_; }

  // Checks waited that the window's checks kept out (the window, or a
  // party's part of it, was full): a larger window would have been used.
  void limited() noexcept { filled_ = true; }

  // A check was given to the service at `now`, which holds `beyond_parts`
  // checks with it past the part the pin gives each party (window_turn):
  // whether it is of the measure. Only while pinned, the service holding no
  // more than the floor past those: one given past that queues behind the
  // checks from before the pin, while those parts are what the pin gives many
  // parties past it. The first `remeasure_answers` so given are the measure,
  // however long each takes: the first answered would be the quickest. The
  // caller tells the answers of those left out (answered()).
  bool gave(time_point_t now, std::size_t beyond_parts) noexcept
  {
    if (!pinned_ || now < measure_.from || measure_.full || beyond_parts > limits_.floor) return false;
    ++measure_.given;
    if (measure_.given >= limits_.remeasure_answers) {
      measure_.full = true;
      measure_.until = now;
    }
    return true;
  }

  // The way to the service (a link's queue) has `untaken` bytes still to
  // take of what was given, and the service and the way hold `held`. The
  // count of checks follows round trips; the bytes follow what the service
  // reads: once more than `untaken_bytes` wait in the way (given faster than
  // the way takes them, or the service stopped reading) they come down to
  // what is held, at least `least_bytes`, so that a check past its party's
  // guaranteed part waits here, in its party's turn, instead of in the
  // way's queue behind what was given before, while one that keeps its
  // party within that part is still given from the reserve; once the way
  // has taken all but half of what it may leave, they double, from what is
  // held or from what they are, whichever is more, at most `bytes`. So they
  // bound the queue in the way, never the rate: a service that reads all it
  // is given has them back at `bytes` within a few takes, also while a long
  // check keeps its turn and little is held.
  void untaken(std::size_t untaken, std::size_t held) noexcept
  {
    if (untaken <= limits_.untaken_bytes / 2) bytes_ = std::min(limits_.bytes, 2 * std::max(bytes_, held));
    else if (untaken > limits_.untaken_bytes) bytes_ = std::clamp(held, limits_.least_bytes, bytes_);
  }

  // When the pin ends, whatever was given or answered meanwhile; nothing
  // while the window is not pinned.
  std::optional<time_point_t> pin_deadline() const noexcept
  {
    if (!pinned_) return std::nullopt;
    const auto round_trip = least_ ? least_ : quickest_;
    const duration_t twice = round_trip ? 2 * *round_trip : duration_t::zero();
    return measure_.from + std::min(std::max(limits_.sample_time, twice), limits_.longest_pin);
  }

  // Ends a pin whose pin_deadline() has come: the window is back where it
  // was (where it begins, at start-up), and the checks the pin gave are
  // still measured as their answers come.
  void at(time_point_t now)
  {
    const auto deadline = pin_deadline();
    if (!deadline || now < *deadline) return;
    unpin(now);
    settle_measure(now);
  }

  // A check given at `given` was answered at `now`, by an answer the
  // service worked for.
  void answered(time_point_t given, time_point_t now) { answered(given, given, now); }

  // The same, for a check that reached the service at `reached`, after it
  // was given: its latency runs from there (a connection that took its time
  // to come is no queue inside the service), while when it was given says
  // which measure it is of, unless `left_out` (gave() said it is of none).
  void answered(time_point_t given, time_point_t reached, time_point_t now, bool left_out = false)
  {
    const duration_t latency = now > reached ? now - reached : duration_t::zero();
    if (!left_out && of_measure(given)) {
      measure_.latencies.push_back(latency);
      ++measure_.answered;
      return settle_measure(now);
    }
    // Checks given before the pin may have queued behind many others.
    if (pinned_) return;
    // The service answers what it works for: its least is measured now, or
    // a period after the last measure began, unless one still waits.
    if (!least_) {
      quickest_ = std::min(quickest_.value_or(latency), latency);
      if (!measure_.open || now >= next_measure_) pin(now);
      return;
    }
    if (now >= next_measure_) return pin(now);
    sample_.push_back(latency);
    if (sample_.size() < limits_.sample_answers || now - sample_from_ < std::max(limits_.sample_time, *least_)) return;
    // The middle half, as for the least: the checks of a URL the service
    // takes long over (a peer may send them on purpose) are no queue, and
    // would shrink the window for every party's checks.
    const duration_t sampled = middle_mean(sample_);
    last_sampled_ = sampled;
    window_ = next_window(limits_, window_, *least_, sampled, filled_, probing_);
    if (sampled > unqueued_latency(limits_, *least_)) probing_ = false;
    // Only a measure at the floor moves the least: a sample's mean is low
    // while the window grows (the quick answers of the checks just given
    // come before the slow ones), and a service whose URLs take uneven times
    // would look queued beside it. One that got faster has its window grow
    // meanwhile, its answers below the least.
    start_sample(now);
  }

  // A check given at `given` was answered at `now` with an error told at
  // once (the service has no Lindle, the check was refused): it says
  // nothing of how long the service takes over a check, and would lower the
  // least below what it ever answers in. It still ends its part of a
  // measure, so that a service that answers nothing but errors never keeps
  // the window at its floor.
  void answered_error(time_point_t given, time_point_t now, bool left_out = false)
  {
    if (left_out || !of_measure(given)) return;
    ++measure_.answered;
    settle_measure(now);
  }

  // Every check the service held went unanswered with it (it failed): a
  // measure waits for none of them, and one whose pin has ended ends now.
  void dropped_all(time_point_t now)
  {
    // The way there went with them: the next one holds nothing yet.
    bytes_ = limits_.bytes;
    measure_.given = measure_.answered;
    settle_measure(now);
  }

  // Whether a check given at `given` is of the measure under way, if gave()
  // took it in.
  bool of_measure(time_point_t given) const noexcept
  {
    if (!measure_.open || given < measure_.from) return false;
    if (measure_.full) return given <= measure_.until;
    return pinned_ || given < measure_.until;
  }

private:
  // Checks given from `from` while the window was pinned, until `until`
  // once it is not any more, or once the measure is `full`.
  struct measure_t {
    bool open = false;
    bool full = false;
    time_point_t from;
    time_point_t until;
    std::size_t given = 0;
    std::size_t answered = 0;
    // Of the answers the service worked for: no more than the checks given
    // while the window was pinned.
    std::vector<duration_t> latencies;
  };

  void pin(time_point_t now)
  {
    pinned_ = true;
    measure_ = measure_t{};
    measure_.open = true;
    measure_.from = now;
    measure_.until = now;
  }

  void unpin(time_point_t now)
  {
    pinned_ = false;
    if (!measure_.full) measure_.until = now;
    next_measure_ = now + limits_.remeasure_period;
    start_sample(now);
  }

  // Ends the measure once enough of its checks are answered, or all of
  // them once the pin has ended: the mean of the middle half of their
  // latencies is the new least (the slowest may be checks the service takes
  // long over, the quickest ones it answers from a cache); only errors leave
  // the least as it was.
  void settle_measure(time_point_t now)
  {
    if (!measure_.open) return;
    // While pinned, the measure waits for `remeasure_answers` answers, also
    // of a caller that tells none given (its answers since the pin began
    // are the measure's); once the pin has ended, for those of all it gave.
    const std::size_t awaited = std::max(measure_.given, pinned_ ? limits_.remeasure_answers : 0);
    if (measure_.answered < awaited) return;
    measure_.open = false;
    if (!measure_.latencies.empty()) least_ = measured_least(middle_mean(measure_.latencies));
    if (pinned_) return unpin(now);
    start_sample(now);
  }

  // The least a measure of `measured` gives: raised no higher than the
  // latency of the last sample, the answers of all parties' checks at the
  // window. A measure takes a few checks of each party, and enough parties
  // whose checks the service takes long over (slow URLs, sent on purpose
  // from as many sources) would fill its middle half: in one measure the
  // least would rise far above what the other checks take, the window grow
  // until the service queued them by as much, and every pin last its
  // longest. A service that got slower shows it in its samples first. The
  // first measure has no sample to go by; and a sample at a service that
  // queues takes as long as the window lets it queue, a quarter of the least
  // more, so such parties still raise the least by that much a measure.
  duration_t measured_least(duration_t measured) const noexcept
  {
    if (!least_ || !last_sampled_) return measured;
    return std::min(measured, std::max(*least_, *last_sampled_));
  }

  // The mean of the middle half of `latencies`, not empty: a quarter of
  // them dropped at each end (rounded down at a half, so two are both kept,
  // and of three the middle one). Reorders them; in time linear in their
  // number, as a sample may hold a round trip's answers of a busy service.
  static duration_t middle_mean(std::vector<duration_t>& latencies)
  {
    const std::size_t dropped = (latencies.size() + 1) / 4;
    const std::size_t kept = latencies.size() - 2 * dropped;
    const auto middle = latencies.begin() + static_cast<std::ptrdiff_t>(dropped);
    const auto top = middle + static_cast<std::ptrdiff_t>(kept);
    // The quickest before `middle`, the slowest from `top`.
    std::nth_element(latencies.begin(), middle, latencies.end());
    if (top != latencies.end()) std::nth_element(middle, top, latencies.end());
    duration_t sum = duration_t::zero();
    for (auto latency = middle; latency != top; ++latency) sum += *latency;
    return sum / static_cast<duration_t::rep>(kept);
  }

  void start_sample(time_point_t now)
  {
    sample_from_ = now;
    // Its room is kept: a sample takes about as many answers as the last.
    sample_.clear();
    filled_ = false;
  }

  adaptive_window_limits_t limits_;
  // The window while not pinned to the floor.
  std::size_t window_;
  // Between `least_bytes` and `bytes`.
  std::size_t bytes_;
  std::optional<duration_t> least_;
  // While no least is known, the quickest answer seen: a pin lasts twice
  // that, so that the checks the service holds from before drain and the
  // pin gives the floor's checks. A shorter pin of a slow service ends
  // before it gives any, and one that follows it on the next answer too.
  std::optional<duration_t> quickest_;
  // Until a sample first shows queueing.
  bool probing_ = true;

  bool pinned_ = false;
  measure_t measure_;
  time_point_t next_measure_;

  time_point_t sample_from_;
  // The latencies of the sample's answers: as many as the service answers
  // in a least round trip, which the window's checks bound.
  std::vector<duration_t> sample_;
  bool filled_ = false;
  // What the last sample's answers took (the mean of their middle half).
  std::optional<duration_t> last_sampled_;
};

}  // namespace vx::lindle
