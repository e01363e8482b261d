// What a frame of many empty entries (most without a required field) costs
// the codec that refuses it, on the ENGINE serving node (a requesting peer's ClientMessage),
// the ENGINE requesting node (its uplink's UplinkMessage) and a FILE channel
// (a requester's Post). Each ENGINE frame holds as many empty entries as its
// codec's bounds let through: 1,048,570 scan report items without their
// object in a 3.1 MB ENGINE frame. Each FILE frame is as long as a FILE frame
// may be, of empty digests in a CANCEL or an ASK or of empty ASSIST pairs;
// beside them the CANCEL of as many empty digests as the codec builds. The
// reference, measured in the same run: the same codec reading an honest frame
// of the same size (scan reports that name their objects; an ASSIST of whole
// pairs). Beside them, protobuf's ParseFromArray of the refused frame, as the
// codecs read frames before: its time, resident growth and the bytes of the
// line it logs. Goal: refused within 0.1 s and +32 MiB;
// judged by the CPU time of the run, which a busy machine stretches less
// than the time that passes (both are shown).
//
// Plain main: each figure is one run in a child process of its own, so that
// its peak resident growth is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "support/small_run.hpp"  // bench/support
#include "support/wire_bytes.hpp"  // tests/support
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/file/protocol.hpp"

namespace {

using vx::test::wire_bytes;
using vx::test::wire_times;
using vx::test::wire_varint;

constexpr double goal_seconds = 0.1;
constexpr double goal_mib = 32;

// One run's figures, as a child hands them to its parent.
struct figures_t {
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_mib = 0;
  std::uint64_t log_bytes = 0;
  char outcome[200] = {};
};

std::uint64_t logged_bytes = 0;

void count_log(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  logged_bytes += message.size();
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double cpu_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `read` (which tells what became of the frame) in a child.
template <class Read>
figures_t in_child(Read read) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    google::protobuf::SetLogHandler(count_log);
    figures_t f;
    const long before = peak_kib();
    const double cpu_start = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    try {
      outcome = read();
    } catch (const std::exception& e) {
      outcome = std::string("refused: ") + e.what();
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu_seconds = cpu_now() - cpu_start;
    f.peak_mib = static_cast<double>(peak_kib() - before) / 1024.0;
    f.log_bytes = logged_bytes;
    std::strncpy(f.outcome, outcome.c_str(), sizeof f.outcome - 1);
    const bool written = ::write(pipe_ends[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  figures_t f;
  const bool got = ::read(pipe_ends[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::strcpy(f.outcome, "the child failed");
  return f;
}

bool all_ended = true;

void print(const char* what, const figures_t& f, const figures_t& reference) {
  std::printf("  %-42s CPU %7.3f s (%6.2fx), %7.3f s passed  %+7.1f MiB", what, f.cpu_seconds,
              reference.cpu_seconds > 0 ? f.cpu_seconds / reference.cpu_seconds : 0.0, f.seconds, f.peak_mib);
  if (f.log_bytes > 0) std::printf("  log %.1f MB", static_cast<double>(f.log_bytes) / 1e6);
  std::printf(": %s\n", f.outcome);
  if (std::strcmp(f.outcome, "the child failed") == 0) all_ended = false;
}

void print_goal(const figures_t& refused) {
  const bool met = refused.cpu_seconds <= goal_seconds && refused.peak_mib <= goal_mib;
  std::printf("  goal (%.1f s of CPU, +%.0f MiB): %s\n", goal_seconds, goal_mib, met ? "met" : "NOT met");
}

template <class Parse>
std::string read_with(Parse parse, const std::string& frame) {
  parse(frame.data(), static_cast<std::uint32_t>(frame.size()));
  return "parsed";
}

template <class Message>
std::string protobuf_alone(const std::string& frame) {
  Message message;
  return message.ParseFromArray(frame.data(), static_cast<int>(frame.size())) ? "parsed" : "does not parse";
}

// engine (2) { session_id (1), alarm (20) { scan_report (1) { object (1),
// item (20) ... } } }: the same numbers in ClientMessage and UplinkMessage.
std::string engine_report(const std::string& items) {
  return wire_bytes(2, wire_varint(1, 1) + wire_bytes(20, wire_bytes(1, wire_bytes(1, "/scan/archive.zip") + items)));
}

template <class Parse, class Message>
void engine_side(const char* side, Parse parse, const Message&, std::size_t entries) {
  const std::string refused = engine_report(wire_times(entries, wire_bytes(20, "")));
  std::string items;
  std::size_t named = 0;
  for (; items.size() + 64 < refused.size(); ++named)
    items += wire_bytes(20, wire_bytes(1, "/scan/archive.zip//dir/member-" + std::to_string(named) + ".txt"));
  const std::string honest = engine_report(items);
  std::printf("\nENGINE, %s (%s), %zu bytes, %zu items without their object\n", side,
              Message::descriptor()->full_name().c_str(), refused.size(), entries);
  const figures_t reference = in_child([&] { return read_with(parse, honest); });
  const figures_t codec = in_child([&] { return read_with(parse, refused); });
  // The holder of the items sent again: protobuf merges it into the first.
  const std::string twice = refused + wire_bytes(2, wire_varint(1, 1));
  const figures_t merged = in_child([&] { return read_with(parse, twice); });
  const figures_t alone = in_child([&] { return protobuf_alone<Message>(refused); });
  print(("reference: honest, " + std::to_string(named) + " named items").c_str(), reference, reference);
  print("the codec", codec, reference);
  print("the codec, the engine message sent twice", merged, reference);
  print("protobuf's ParseFromArray", alone, reference);
  print_goal(codec);
}

void file_side(std::size_t entries) {
  using namespace vx::channel::file;
  // cancel (4) or ask (2) { sha1 (1) ... }; assist (3) { pair (1) { sha1 (1), size (2) } ... }
  const std::string empty = wire_bytes(1, "");
  const std::string cancel = wire_bytes(4, wire_times(entries, empty));
  const std::string ask = wire_bytes(2, wire_times(entries, empty));
  const std::string assist = wire_bytes(3, wire_times(entries, empty));
  // The most empty digests the codec takes: the Post and the Cancel besides them.
  const std::size_t most = std::min<std::size_t>(entries, max_post_objects - 2);
  const std::string at_bound = wire_bytes(4, wire_times(most, empty));
  // Whole pairs of the longest encoding, as many as a request names.
  const std::string pair = wire_bytes(1, wire_bytes(1, std::string(sha1_size, 'h')) + wire_varint(2, ~std::uint64_t{0}));
  const std::size_t pairs = std::min(max_request_files, cancel.size() / pair.size());
  const std::string honest = wire_bytes(3, wire_times(pairs, pair));
  std::printf("\nFILE channel (%s), %zu bytes, %zu empty entries; the codec builds at most %llu objects\n",
              Post::descriptor()->full_name().c_str(), cancel.size(), entries,
              static_cast<unsigned long long>(max_post_objects));
  const figures_t reference = in_child([&] { return read_with(parse_post, honest); });
  const figures_t refused_cancel = in_child([&] { return read_with(parse_post, cancel); });
  const figures_t refused_ask = in_child([&] { return read_with(parse_post, ask); });
  const figures_t refused_assist = in_child([&] { return read_with(parse_post, assist); });
  const figures_t accepted = in_child([&] { return read_with(parse_post, at_bound); });
  const figures_t alone = in_child([&] { return protobuf_alone<Post>(cancel); });
  print(("reference: honest, " + std::to_string(pairs) + " whole pairs").c_str(), reference, reference);
  print("the codec, a CANCEL of empty digests", refused_cancel, reference);
  print("the codec, an ASK of empty digests", refused_ask, reference);
  print("the codec, an ASSIST of empty pairs", refused_assist, reference);
  print(("the codec, a CANCEL of " + std::to_string(most) + " (its most)").c_str(), accepted, reference);
  print("protobuf's ParseFromArray of the CANCEL", alone, reference);
  figures_t worst = refused_cancel;
  for (const figures_t* f : {&refused_ask, &refused_assist}) {
    worst.cpu_seconds = std::max(worst.cpu_seconds, f->cpu_seconds);
    worst.peak_mib = std::max(worst.peak_mib, f->peak_mib);
  }
  print_goal(worst);
}

}  // namespace

int main() {
  using namespace vx::channel::engine;
  std::printf("Frames of many empty entries, refused; times as ratios to the same codec reading an "
              "honest frame of the same size (same run)\n");
  // Small runs: frames of a few thousand entries.
  const std::size_t engine_entries = vx::bench::sized<std::size_t>(1048570, 20000);
  engine_side("serving node", parse_client_message, ClientMessage(), engine_entries);
  engine_side("requesting node", parse_uplink_message, UplinkMessage(), engine_entries);
  // Less the envelope's tag and length.
  const std::size_t file_entries =
      vx::bench::sized<std::size_t>((vx::channel::file::max_request_message_size - 8) / 2, 20000);
  file_side(file_entries);
  return all_ended ? 0 : 1;
}
