// What a large message's end costs the read allowance of a socket whose
// other clients all wait for bytes: 240 waiting streams of one party, and of
// 240 parties, beside one waiting stream, in the same run. Each end frees
// what one waiting stream needs; only that one is woken, the others wait on
// untouched. Prints the ratio of the time per message end to that reference.
//
// And what each event costs a socket's clients as the local sockets bound
// them (a party, a uid, holds at most half the allowance): 256 connections of
// two to eight uids, each sending messages of a quarter of the allowance in
// two halves, against two connections in the same run. An event is one
// half taken or waited for, or a message's end with the waiters it wakes.
//
// And what a take costs that leaves its message unable to end at once, so
// that whether all messages under way can still end one after another is
// asked: beside 700 streams that hold bytes, of one party and of a party
// each, against one such stream in the same run. Once granted (the message
// then ends and starts again), once refused.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "io/read_allowance.hpp"
#include "support/ratio_reporter.hpp"  // bench/support

namespace {

using vx::io::read_allowance_t;

constexpr std::size_t message = 1 << 20;

// One stream finishes a large message; the oldest waiting stream gets its
// bytes, finishes in turn and waits again at the back.
void bm_message_end(benchmark::State& state)
{
  const auto waiting = static_cast<std::size_t>(state.range(0));
  const bool party_each = state.range(1) != 0;
  read_allowance_t allowance(message);
  std::vector<read_allowance_t::share_position_t> shares;
  for (std::size_t i = 0; i <= waiting; ++i) {
    shares.push_back(allowance.join(read_allowance_t::party_t::uid(static_cast<std::uint32_t>(party_each ? i : 0))));
    allowance.claim(shares.back(), message);
  }
  if (!allowance.take(shares[0], message)) std::abort();
  std::size_t woken = 0;
  std::function<void(std::size_t)> wait = [&](std::size_t i) {
    allowance.wait(shares[i], message, [&, i] {
      woken = i;
    });
  };
  for (std::size_t i = 1; i <= waiting; ++i) wait(i);
  std::size_t holder = 0;
  for (auto _ : state) {
    allowance.give_back(shares[holder]);
    allowance.claim(shares[holder], message);
    wait(holder);
    holder = woken;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Waiting streams, and whether each is a party of its own.
BENCHMARK(bm_message_end)->Args({1, 0})->Args({240, 0})->Args({240, 1});

// The local sockets' proportions, in units of a quarter of a megabyte: an
// allowance of 256 MiB, half of it for one uid, messages of 64 MiB.
constexpr std::size_t socket_allowance = 1024;
constexpr std::size_t uid_part = socket_allowance / 2;
constexpr std::size_t uid_message = socket_allowance / 4;
constexpr std::size_t uid_half = uid_message / 2;

void bm_uid_turns(benchmark::State& state)
{
  const auto connections = static_cast<std::size_t>(state.range(0));
  const auto uids = static_cast<std::size_t>(state.range(1));
  read_allowance_t allowance(socket_allowance, uid_part);
  std::vector<read_allowance_t::share_position_t> shares;
  // Connections whose half has been taken for them, in the order they got it.
  std::deque<std::size_t> ready;
  const auto ask = [&](std::size_t i) {
    if (allowance.take(shares[i], uid_half)) return ready.push_back(i);
    allowance.wait(shares[i], uid_half, [&ready, i] { ready.push_back(i); });
  };
  for (std::size_t i = 0; i < connections; ++i) {
    shares.push_back(allowance.join(read_allowance_t::party_t::uid(static_cast<std::uint32_t>(i % uids))));
    allowance.claim(shares.back(), uid_message);
    ask(i);
  }
  std::vector<bool> whole(connections, false);
  for (auto _ : state) {
    if (ready.empty()) std::abort();
    const std::size_t i = ready.front();
    ready.pop_front();
    if (whole[i]) {
      allowance.give_back(shares[i]);
      allowance.claim(shares[i], uid_message);
    }
    whole[i] = !whole[i];
    ask(i);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Connections and uids.
BENCHMARK(bm_uid_turns)->Args({2, 2})->Args({256, 2})->Args({256, 4})->Args({256, 8});

// Streams that each hold a byte of a message of two, so that each can end
// once a byte is free; and one more whose message wants the whole allowance.
struct crowd_t {
  read_allowance_t allowance{message};
  std::vector<read_allowance_t::share_position_t> holders;
  read_allowance_t::share_position_t large;

  crowd_t(std::size_t streams, std::size_t parties) {
    for (std::size_t i = 0; i < streams; ++i) {
      holders.push_back(allowance.join(read_allowance_t::party_t::uid(static_cast<std::uint32_t>(i % parties))));
      allowance.claim(holders.back(), 2);
      if (!allowance.take(holders.back(), 1)) std::abort();
    }
    large = allowance.join(read_allowance_t::party_t::uid(static_cast<std::uint32_t>(streams)));
    allowance.claim(large, message);
  }
};

// The large message takes a byte: it cannot end with what is left, but the
// others can, and then it can. It ends and starts again.
void bm_grant_in_turn(benchmark::State& state)
{
  crowd_t crowd(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    if (!crowd.allowance.take(crowd.large, 1)) std::abort();
    crowd.allowance.give_back(crowd.large);
    crowd.allowance.claim(crowd.large, message);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Holding streams, and parties among them.
BENCHMARK(bm_grant_in_turn)->Args({1, 1})->Args({700, 1})->Args({700, 700});

// The large message, holding a byte, asks for all that is free: then nobody
// could end. Refused, it changes nothing.
void bm_grant_refused(benchmark::State& state)
{
  crowd_t crowd(static_cast<std::size_t>(state.range(0)), 1);
  if (!crowd.allowance.take(crowd.large, 1)) std::abort();
  const std::size_t all_free = message - crowd.allowance.taken();
  for (auto _ : state) {
    if (crowd.allowance.take(crowd.large, all_free)) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Holding streams.
BENCHMARK(bm_grant_refused)->Arg(1)->Arg(700);

class allowance_reporter_t : public vx::bench::run_reporter_t {
public:
  void print_ratios() const
  {
    print("bm_message_end/", "1/0", "waiting/parties", "ends/s", "us per end");
    print("bm_uid_turns/", "2/2", "connections/uids", "events/s", "us per event");
    print("bm_grant_in_turn/", "1/1", "holders/parties", "grants/s", "us per grant");
    print("bm_grant_refused/", "1", "holders", "refusals/s", "us per refusal");
  }

private:
  // Each run of `prefix` against its run `reference`, as time per item and
  // its ratio to the reference's.
  void print(const std::string& prefix, const std::string& reference, const char* args, const char* rate_name,
             const char* time_name) const
  {
    const auto one = rates_.find(prefix + reference);
    if (one == rates_.end()) return;
    std::printf("\n%-18s %14s %14s %8s\n", args, rate_name, time_name, "ratio");
    for (const auto& [name, rate] : rates_) {
      if (name.rfind(prefix, 0) != 0) continue;
      std::printf("%-18s %14.0f %14.3f %8.2f\n", name.c_str() + prefix.size(), rate, 1e6 / rate, one->second / rate);
    }
  }

  void keep(const Run& run) override
  {
    if (run.run_type != Run::RT_Iteration) return;
    const auto items = run.counters.find("items_per_second");
    if (items != run.counters.end()) rates_[run.benchmark_name()] = items->second.value;
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  allowance_reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
}
