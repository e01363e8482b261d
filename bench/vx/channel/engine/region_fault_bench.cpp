// One region fault of 10^6 and of 6 x 10^6 one-byte regions (offsets two
// bytes apart, so that each is its own run) on a 16 MiB file, as both nodes
// meet it. The reference, measured in the same run, is protobuf's parse of
// the whole message, which building a message per region costs.
//
// requesting: the remote scanner over the requesting side of the channel,
// on a stream that takes every frame at once; from the fault's frame to its
// answer: CPU time, the longest wait of the loop (a handler that posts itself
// again, and the gap between its runs) and the peak resident growth; once the
// scan is cancelled, the heap in use and the resident size, as the allocator
// leaves it (not trimmed).
// serving: the local engine's frame as the Quillon codec reads it, and the
// callback forwarded to the peer built and serialised from it, all in one
// handler; its time, the peak and the resident size after, not trimmed.
// A requesting peer's answer at the bound and past it, as the serving node
// reads it, and a frame of faults that rival members start afresh, each made
// to widen its spans as often as it can.
//
// A shape a codec refuses is shown with its cost and "refused: " and the
// codec's error.
//
// Plain main: each figure is one run of a whole fault, not a loop of
// iterations.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "io/message_stream.hpp"
#include "vx/channel/channel_provider.hpp"
#include "ql/protocol.hpp"
#include "remote_engine/region_list_frame.hpp"
#include "support/small_run.hpp"  // bench/support
#include "vx/channel/engine/fault_spans.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/requesting/remote_scanner.hpp"
#include "vx/channel/engine/requesting/uplink.hpp"

namespace {

using namespace vx::channel::engine;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t file_size = 16u << 20;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The peak resident size since the last reset_peak().
double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double heap_mb() { return static_cast<double>(::mallinfo2().uordblks) / 1048576.0; }

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

zt::RegionFault make_fault(std::size_t count) {
  zt::RegionFault fault;
  fault.mutable_missed_region()->Reserve(static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) {
    auto* r = fault.add_missed_region();
    r->set_offset(16384 + 2 * i);
    r->set_size(1);
  }
  return fault;
}

std::string fault_frame(std::size_t count) {
  UplinkMessage message;
  auto* engine = message.mutable_engine();
  engine->set_session_id(0);
  *engine->mutable_callback()->mutable_region_fault() = make_fault(count);
  return message.SerializeAsString();
}

// A stream that writes every frame at once and tells whether the answer to
// a callback went out; it delivers one pushed frame.
class sink_stream_t : public vx::io::message_stream_t {
public:
  explicit sink_stream_t(boost::asio::io_context& io) : io_(io) {}

  void receive(receive_handler_t handler) override {
    current_ = std::string();
    if (!incoming_.empty()) {
      current_ = std::move(incoming_);
      incoming_ = std::string();
      boost::asio::post(io_, [this, handler = std::move(handler)] {
        handler(nullptr, boost::asio::buffer(current_));
      });
      return;
    }
    waiting_ = std::move(handler);
  }
  void send(std::list<boost::asio::const_buffer> buffers, send_handler_t handler) override {
    for (const auto& b : buffers) {
      const auto* bytes = static_cast<const unsigned char*>(b.data());
      // ClientMessage member 2 (engine) begins with 0x12; Data with 0x0a.
      if (b.size() > 0 && bytes[0] == 0x12) {
        ClientMessage message;
        message.ParseFromArray(b.data(), static_cast<int>(b.size()));
        if (message.engine().has_call()) called = true;
        if (message.engine().has_callback_result()) {
          answered = true;
          answer_regions = static_cast<std::size_t>(message.engine().callback_result().region_fault().swapped_in_region_size());
        }
      } else {
        ++data_frames;
      }
    }
    boost::asio::post(io_, [handler = std::move(handler)] { handler(nullptr); });
  }
  boost::asio::any_io_executor get_executor() override { return io_.get_executor(); }

  void push(std::string frame) {
    incoming_ = std::move(frame);
    if (waiting_) {
      auto handler = std::move(waiting_);
      waiting_ = nullptr;
      receive(std::move(handler));
    }
  }

  bool called = false;
  bool answered = false;
  std::size_t answer_regions = 0;
  std::size_t data_frames = 0;

private:
  boost::asio::io_context& io_;
  std::string incoming_;
  // The delivered frame, valid until the next receive.
  std::string current_;
  receive_handler_t waiting_;
};

class provider_t : public vx::channel::channel_provider_t {
public:
  provider_t(boost::asio::io_context& io, sink_stream_t*& stream) : io_(io), stream_(stream) {}
  void get_channel(callback_t callback) override {
    auto stream = std::make_unique<sink_stream_t>(io_);
    stream_ = stream.get();
    boost::asio::post(io_, [callback = std::move(callback), stream = std::move(stream)]() mutable {
      callback(nullptr, std::move(stream));
    });
  }

private:
  boost::asio::io_context& io_;
  sink_stream_t*& stream_;
};

struct figures_t {
  double parse_cpu = 0, parse_wall = 0;
  double cpu = 0, longest_wait = 0;
  double heap_during = 0, heap_after = 0, rss_after = 0;
  std::size_t answer_regions = 0, data_frames = 0;
  double serve_wall = 0, serve_peak = 0, serve_after = 0;
  std::size_t serve_regions = 0;
};

// What a codec made of a frame: `read`'s account of it, or "refused: " and
// the codec's error.
template <class Read>
std::string outcome_of(Read read) {
  try {
    return read();
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

// Runs what is ready; the loop is then stopped, so it is restarted.
void drain(boost::asio::io_context& io) {
  while (io.poll_one() != 0) {
  }
  io.restart();
}

figures_t requesting(std::size_t count, const std::string& dir) {
  figures_t f;
  std::string frame = fault_frame(count);
  std::printf("\n%zu regions (%.1f MB message)\n", count, static_cast<double>(frame.size()) / 1e6);
  std::fflush(stdout);
  {
    // The reference: parsing the fault's frame.
    const double c0 = cpu_seconds();
    const auto t0 = clock_type::now();
    UplinkMessage parsed;
    parsed.ParseFromString(frame);
    f.parse_wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    f.parse_cpu = cpu_seconds() - c0;
  }

  const std::string path = dir + "/file";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, 'x');
    for (std::uint64_t i = 0; i < file_size / block.size(); ++i) out << block;
  }

  boost::asio::io_context io;
  sink_stream_t* stream = nullptr;
  uplink_t uplink(io);
  uplink.set_provider(std::make_unique<provider_t>(io, stream));
  remote_scanner_t scanner(io, uplink, dir);
  zt::ScanOptions options;
  bool ended = false;
  const auto scan = scanner.scan_file(path, options, std::nullopt,
                                      [&](std::exception_ptr, zt::ScanReport) { ended = true; }, nullptr);
  while (!(stream && stream->called) && !ended)
    if (io.run_one() == 0) break;
  if (ended || !stream || !stream->called) {
    std::fprintf(stderr, "the scan ended before its call\n");
    return f;
  }
  drain(io);
  ::malloc_trim(0);
  const double heap0 = heap_mb();
  const double rss0 = rss_mb();

  // The loop's longest wait: a handler that posts itself again, and the gap
  // between its runs.
  bool ticking = true;
  auto last = clock_type::now();
  double longest = 0;
  std::function<void()> tick = [&] {
    const auto now = clock_type::now();
    longest = std::max(longest, std::chrono::duration<double>(now - last).count());
    last = now;
    if (ticking) boost::asio::post(io, tick);
  };
  const double c0 = cpu_seconds();
  stream->push(std::move(frame));
  frame = std::string();
  last = clock_type::now();
  boost::asio::post(io, tick);
  reset_peak();
  while (!stream->answered && !ended)
    if (io.run_one() == 0) break;
  f.heap_during = peak_mb() - rss0;
  f.cpu = cpu_seconds() - c0;
  ticking = false;
  drain(io);
  f.longest_wait = longest;
  f.answer_regions = stream->answer_regions;
  f.data_frames = stream->data_frames;
  scanner.cancel(scan);
  drain(io);
  // What the process holds: the heap in use, and the resident size as the
  // allocator leaves it.
  f.heap_after = heap_mb() - heap0;
  f.rss_after = rss_mb() - rss0;
  return f;
}

std::string engine_frame(std::size_t count) {
  ::ql::ServerMessage message;
  message.set_tag(::ql::ServerMessage::REMOTE_ENGINE_MESSAGE);
  message.mutable_engine_message()->set_session_id(0);
  *message.mutable_engine_message()->mutable_callback()->mutable_region_fault() = make_fault(count);
  return message.SerializeAsString();
}

// The serving node's handler of the local engine's fault: the frame read by
// the Quillon codec, the callback forwarded as the session entry builds it
// (every region, or spans past the bound) and serialised for the peer.
void serving(std::size_t count, figures_t& f) {
  std::string frame = engine_frame(count);
  ::malloc_trim(0);
  const double rss0 = rss_mb();
  reset_peak();
  const auto t0 = clock_type::now();
  {
    const ::ql::ServerMessage message =
        vx::ql::parse_server_message(frame.data(), static_cast<std::uint32_t>(frame.size()));
    const auto& missed = message.engine_message().callback().region_fault().missed_region();
    zt::Callback callback;
    auto* member = callback.mutable_region_fault();
    if (static_cast<std::size_t>(missed.size()) <= max_fault_regions) {
      for (const auto& region : missed) *member->add_missed_region() = region;
    } else {
      for (const auto& [first, end] : fault_spans(missed, std::numeric_limits<std::uint64_t>::max(), max_fault_regions)) {
        auto* region = member->add_missed_region();
        region->set_offset(first);
        region->set_size(end - first);
      }
    }
    UplinkMessage forwarded;
    forwarded.mutable_engine()->set_session_id(0);
    *forwarded.mutable_engine()->mutable_callback() = std::move(callback);
    const std::string bytes = forwarded.SerializeAsString();
    f.serve_regions = static_cast<std::size_t>(forwarded.engine().callback().region_fault().missed_region_size());
  }
  f.serve_wall = std::chrono::duration<double>(clock_type::now() - t0).count();
  f.serve_peak = peak_mb() - rss0;
  frame = std::string();
  f.serve_after = rss_mb() - rss0;
}

// The same regions, each in a callback member of its own: the envelope holds
// millions of callback members that protobuf merges into one fault. Only the
// codec's parse is timed, against protobuf's.
void split_fault(std::size_t count) {
  std::string frame;
  {
    std::string one;
    for (std::size_t i = 0; i < count; ++i) {
      zt::Callback callback;
      auto* r = callback.mutable_region_fault()->add_missed_region();
      r->set_offset(16384 + 2 * i);
      r->set_size(1);
      const std::string member = callback.SerializeAsString();
      one += '\x32';  // EngineToShell.callback
      one += static_cast<char>(member.size());
      one += member;
    }
    zt::EngineToShell envelope;
    envelope.set_session_id(0);
    std::string engine = envelope.SerializeAsString() + one;
    UplinkMessage message;
    frame = message.SerializeAsString();
    frame += '\x12';  // UplinkMessage.engine
    for (std::uint64_t n = engine.size(); n >= 0x80; n >>= 7) frame += static_cast<char>(n | 0x80);
    for (std::uint64_t n = engine.size(); ; n >>= 7)
      if (n < 0x80) {
        frame += static_cast<char>(n);
        break;
      }
    frame += engine;
  }
  const auto t0 = clock_type::now();
  UplinkMessage reference;
  reference.ParseFromString(frame);
  const double parse = std::chrono::duration<double>(clock_type::now() - t0).count();
  reference.Clear();
  const auto t1 = clock_type::now();
  const std::string outcome = outcome_of([&] {
    const UplinkMessage parsed = parse_uplink_message(frame.data(), static_cast<std::uint32_t>(frame.size()));
    return std::to_string(parsed.engine().callback().region_fault().missed_region_size()) + " regions";
  });
  const double decode = std::chrono::duration<double>(clock_type::now() - t1).count();
  std::printf("  %zu of them, one callback member each (%.1f MB): protobuf's parse %.3f s, the codec's %.3f s (%.2fx), "
              "%s\n",
              count, static_cast<double>(frame.size()) / 1e6, parse, decode, decode / parse, outcome.c_str());
}

void append_varint(std::string& out, std::uint64_t n) {
  for (; n >= 0x80; n >>= 7) out += static_cast<char>(n | 0x80);
  out += static_cast<char>(n);
}

void append_member(std::string& out, int number, const std::string& payload) {
  append_varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  append_varint(out, payload.size());
  out += payload;
}

// Faults past the bound that a rival member clears, over and over, each
// ending in regions ever further out (2^17, 2^18, ... 2^63), so that each
// new merge of its spans widens them as often as it can: the codec's parse
// against protobuf's, and the same frame's regions in one fault.
void rival_faults() {
  std::string fault;
  for (std::size_t i = 0; i <= max_fault_regions; ++i) append_member(fault, 1, std::string());
  for (int bit = 16; bit < 64; ++bit) {
    std::string region;
    region += '\x08';
    append_varint(region, std::uint64_t{1} << bit);
    region += std::string("\x10\x01", 2);
    append_member(fault, 1, region);
  }
  std::string callback;
  const std::size_t frame_limit = vx::bench::sized<std::size_t>(64u << 20, 1u << 20);
  while (callback.size() + fault.size() + 64 < frame_limit - 64) {
    append_member(callback, 100, fault);
    append_member(callback, 25, std::string());  // get_hdd_num: clears the fault
  }
  std::string engine("\x08\x00", 2);
  append_member(engine, 6, callback);
  std::string frame;
  append_member(frame, 2, engine);

  const auto t0 = clock_type::now();
  UplinkMessage reference;
  const bool ok = reference.ParseFromString(frame);
  const double parse = std::chrono::duration<double>(clock_type::now() - t0).count();
  reference.Clear();
  const auto t1 = clock_type::now();
  const std::string outcome = outcome_of([&] {
    (void)parse_uplink_message(frame.data(), static_cast<std::uint32_t>(frame.size()));
    return std::string("parsed");
  });
  const double decode = std::chrono::duration<double>(clock_type::now() - t1).count();
  std::printf("\nfaults past the bound cleared by a rival, %zu of them (%.1f MB): protobuf's parse %.3f s (%s), "
              "the codec's %.3f s (%.2fx): %s\n",
              (frame.size() / fault.size()), static_cast<double>(frame.size()) / 1e6, parse, ok ? "parses" : "fails",
              decode, decode / parse, outcome.c_str());
}

// A requesting peer's answer to a fault as the serving node reads it: at the
// bound it is parsed, past it refused before any region is built.
void peer_answer(std::size_t count) {
  ClientMessage message;
  message.mutable_engine()->set_session_id(0);
  auto* result = message.mutable_engine()->mutable_callback_result();
  result->set_return_value(0);
  *result->mutable_region_fault()->mutable_swapped_in_region() = make_fault(count).missed_region();
  std::string frame = message.SerializeAsString();
  message.Clear();
  ::malloc_trim(0);
  const double rss0 = rss_mb();
  const auto t0 = clock_type::now();
  {
    ClientMessage reference;
    reference.ParseFromString(frame);
  }
  const double parse = std::chrono::duration<double>(clock_type::now() - t0).count();
  const double rss_parse = rss_mb() - rss0;
  ::malloc_trim(0);
  const double rss1 = rss_mb();
  reset_peak();
  const auto t1 = clock_type::now();
  const std::string outcome = outcome_of([&] {
    (void)parse_client_message(frame.data(), static_cast<std::uint32_t>(frame.size()));
    return std::string("parsed");
  });
  const double read = std::chrono::duration<double>(clock_type::now() - t1).count();
  const double peak = peak_mb() - rss1;
  std::printf("  peer's answer of %zu regions (%.1f MB), serving node: protobuf's parse %.3f s (+%.1f MB resident "
              "after, untrimmed), the codec %.3f s (%.3fx), resident peak +%.1f MB: %s\n",
              count, static_cast<double>(frame.size()) / 1e6, parse, rss_parse, read, read / parse, peak,
              outcome.c_str());
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("region_fault_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::printf("One region fault on a 16 MiB file; ratios to protobuf's parse of the fault's message (same run)\n");
  // Small runs: one fault past the bound.
  const std::vector<std::size_t> counts =
      vx::bench::sized<std::vector<std::size_t>>({1000000, 6000000}, {max_fault_regions + 1000});
  for (const std::size_t count : counts) {
    figures_t f = requesting(count, dir);
    std::printf("  reference: protobuf's parse of the whole message %.3f s (%.3f s CPU)\n", f.parse_wall, f.parse_cpu);
    std::printf("  requesting: loop's longest wait %.3f s (%.2fx reference), CPU %.3f s, answer %zu regions in %zu Data\n",
                f.longest_wait, f.longest_wait / f.parse_wall, f.cpu, f.answer_regions, f.data_frames);
    std::printf("  requesting: resident peak +%.1f MB; after the scan +%.1f MB resident, +%.1f MB heap in use\n",
                f.heap_during, f.rss_after, f.heap_after);
    // As many as a frame of at most 64 MiB holds; small runs: enough that
    // the members pass the codec's bound on objects.
    split_fault(vx::bench::sized<std::size_t>(std::min<std::size_t>(count, 4800000),
                                              vx::remote_engine::max_frame_objects / 2 + 1000));
    serving(count, f);
    std::printf("  serving: handler %.3f s (%.2fx reference), %zu regions forwarded\n", f.serve_wall,
                f.serve_wall / f.parse_wall, f.serve_regions);
    std::printf("  serving: resident peak +%.1f MB over the frame; after +%.1f MB resident\n", f.serve_peak,
                f.serve_after);
    std::fflush(stdout);
  }
  std::printf("\nA requesting peer's region lists on the serving node\n");
  for (const std::size_t count : {max_fault_regions, vx::bench::sized<std::size_t>(6000000, max_fault_regions + 1)})
    peer_answer(count);
  rival_faults();
  std::filesystem::remove_all(dir);
  return 0;
}
