// The frame census before protobuf's parse, on both ENGINE codecs' types.
// Reference, measured in the same run: protobuf's parse of an honest frame
// (a parted result of 200,000 reports that name their objects); the census of
// the same frame is printed as a ratio to it. Then the hostile frames of
// 33,000,000 empty entries or unknown fields (a 66 MB frame each), as
// protobuf's parse alone reads them and as the requesting node's codec does
// (refused by the census, with the error the codec gives): time and peak
// resident growth; and the cost of a frame of empty entries just within the
// bound, which is accepted.
//
// Plain main: each figure is one run, not a loop of iterations; each hostile
// run is a child process of its own, so that its peak is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "io/frame_census.hpp"
#include "remote_engine/region_list_frame.hpp"
#include "support/small_run.hpp"  // bench/support
#include "vx/channel/engine/protocol.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

std::string census_bench_field(int number, const std::string& payload) {
  std::string out;
  std::uint64_t key = static_cast<std::uint64_t>(number) << 3 | 2;
  for (std::uint64_t v : {key, static_cast<std::uint64_t>(payload.size())}) {
    while (v >= 0x80) {
      out += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  return out + payload;
}

std::string census_bench_repeat(std::size_t n, const std::string& part) {
  std::string out;
  out.reserve(n * part.size());
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

std::string census_bench_engine(int kind, const std::string& body) {
  return census_bench_field(2, std::string("\x08\x01", 2) + census_bench_field(kind, body));
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

template <class Run>
double seconds_of(Run run) {
  const auto start = clock_type::now();
  run();
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs `run` in a child: its time, its peak resident growth and what it
// said ("parsed", or "refused: " and the error). False where the child did
// not end normally.
template <class Run>
bool census_bench_child(const char* name, const char* how, Run run) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    const long before = peak_kib();
    std::string outcome;
    const double t = seconds_of([&] { outcome = run(); });
    std::printf("%s, %s: %.3f s, peak +%ld KiB: %s\n", name, how, t, peak_kib() - before, outcome.c_str());
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the requesting node's codec does with a frame.
std::string census_bench_read(const std::string& frame) {
  try {
    (void)vx::channel::engine::parse_uplink_message(frame.data(), static_cast<std::uint32_t>(frame.size()));
    return "parsed";
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

}  // namespace

int main() {
  using namespace vx::channel::engine;
  // Honest: reports of an archive's members, each with its path, level and size.
  std::string reports;
  for (int i = 0; i < vx::bench::sized(200000, 2000); ++i) {
    std::string report = census_bench_field(1, "archive.zip//dir/member-" + std::to_string(i) + ".txt");
    report += std::string("\x10\x01\x18\x80\x08", 5);
    reports += census_bench_field(1, report);
  }
  const std::string honest = census_bench_engine(9, reports);
  const vx::io::frame_census_t census(*UplinkMessage::descriptor(), vx::remote_engine::max_frame_objects);
  const int rounds = vx::bench::sized(10, 1);
  double parse = 0;
  double count = 0;
  for (int i = 0; i < rounds; ++i) {
    parse += seconds_of([&] { (void)parse_uplink_message(honest.data(), static_cast<std::uint32_t>(honest.size())); });
    count += seconds_of([&] { (void)census.count(honest.data(), honest.size()); });
  }
  std::printf("honest frame %zu bytes: protobuf parse %.4f s, census %.4f s, ratio %.3f\n", honest.size(),
              parse / rounds, count / rounds, count / parse);

  // Small runs: just past the bound.
  const std::size_t n = vx::bench::sized<std::size_t>(33000000, vx::remote_engine::max_frame_objects);
  struct hostile_t {
    const char* name;
    std::string frame;
  };
  hostile_t hostile[] = {
      {"empty parted reports", census_bench_engine(9, census_bench_repeat(n, census_bench_field(1, "")))},
      {"empty info.object", census_bench_engine(10, census_bench_repeat(n, census_bench_field(1, "")))},
      {"empty unknown fields", census_bench_repeat(n, census_bench_field(15, ""))},
  };
  // What a frame just within the bound still costs.
  const std::string at_bound = census_bench_engine(
      9, census_bench_repeat(vx::remote_engine::max_frame_objects - 3, census_bench_field(1, "")));
  bool ended = census_bench_child("empty parted reports at the bound", "the codec",
                                  [&] { return census_bench_read(at_bound); });
  for (const auto& h : hostile) {
    ended = census_bench_child(h.name, "the codec", [&] { return census_bench_read(h.frame); }) && ended;
    ended = census_bench_child(h.name, "protobuf's parse alone", [&] {
              UplinkMessage message;
              return std::string(message.ParseFromArray(h.frame.data(), static_cast<int>(h.frame.size()))
                                     ? "parsed"
                                     : "does not parse");
            }) &&
            ended;
  }
  return ended ? 0 : 1;
}
