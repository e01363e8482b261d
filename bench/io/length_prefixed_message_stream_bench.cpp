// Messages per second and MB/s of the framed stream between two local sockets
// for 100-byte, 4 KiB and 1 MiB messages, beside the same frames written and
// read by hand with plain Asio over the same kind of socket pair in the same
// run, and a bounded stream, which gives its large buffer and the heap's
// free pages back after each 1 MiB or 8 MiB message. Prints each size's ratio
// to that reference.

#include <cstdint>
#include <exception>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "io/length_prefixed_message_stream.hpp"
#include "support/ratio_reporter.hpp"  // bench/support
#include "support/socket_pair.hpp"

namespace {

using socket_t = boost::asio::local::stream_protocol::socket;
using stream_t = vx::io::length_prefixed_message_stream_t<socket_t>;

// Enough messages per iteration that the loop's start-up does not count.
std::size_t batch_of(std::size_t size) { return std::max<std::size_t>(1, (4u << 20) / size); }

void report(benchmark::State& state, std::size_t size, std::size_t batch) {
  const auto messages = static_cast<std::int64_t>(state.iterations() * batch);
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<std::int64_t>(size));
}

// A stream with a read policy that takes whatever it asks for: what it
// costs is the policy's bookkeeping and the buffer it gives back.
class bounded_stream_t : public stream_t {
public:
  explicit bounded_stream_t(boost::asio::local::stream_protocol::socket&& socket) : stream_t(std::move(socket)) {
    bound_reads();
  }
};

void run_stream(benchmark::State& state, bool bounded) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t batch = batch_of(size);
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  stream_t sender(std::move(pair.near));
  std::unique_ptr<stream_t> receiving = bounded ? std::make_unique<bounded_stream_t>(std::move(pair.far))
                                                : std::make_unique<stream_t>(std::move(pair.far));
  stream_t& receiver = *receiving;
  // A bounded stream gives its large buffer back after each message, and
  // the heap's free pages with it: the heap then holds what a busy daemon
  // holds, 200,000 small objects, for the walk over it to cost what it does.
  std::vector<std::unique_ptr<std::string>> live;
  if (bounded) {
    for (int i = 0; i < 200000; ++i) live.push_back(std::make_unique<std::string>(40, 'h'));
  }
  const std::string body(size, 'm');
  for (auto _ : state) {
    std::size_t sent = 0, received = 0;
    std::function<void()> send_next = [&] {
      sender.send({boost::asio::buffer(body)}, [&](std::exception_ptr error) {
        if (error) std::abort();
        if (++sent < batch) send_next();
      });
    };
    std::function<void()> receive_next = [&] {
      receiver.receive([&](std::exception_ptr error, boost::asio::const_buffer message) {
        if (error || message.size() != size) std::abort();
        if (++received < batch) receive_next();
      });
    };
    send_next();
    receive_next();
    // Not until the loop is empty: a heap return due later waits on it.
    io.restart();
    while (sent < batch || received < batch) io.run_one();
  }
  report(state, size, batch);
}

void bm_stream(benchmark::State& state) { run_stream(state, false); }
void bm_bounded_stream(benchmark::State& state) { run_stream(state, true); }

// The same frames, one gathering write each and two reads, straight on the sockets.
void bm_raw(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t batch = batch_of(size);
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  const std::string body(size, 'm');
  const std::string header = vx::test::frame_header(static_cast<std::uint32_t>(size));
  const std::vector<boost::asio::const_buffer> frame{boost::asio::buffer(header), boost::asio::buffer(body)};
  std::vector<std::uint8_t> in(std::max<std::size_t>(size, 4));
  for (auto _ : state) {
    std::size_t sent = 0, received = 0;
    std::function<void()> send_next = [&] {
      boost::asio::async_write(pair.near, frame, [&](boost::system::error_code ec, std::size_t) {
        if (ec) std::abort();
        if (++sent < batch) send_next();
      });
    };
    std::function<void()> receive_next = [&] {
      boost::asio::async_read(pair.far, boost::asio::buffer(in.data(), 4), [&](boost::system::error_code ec, std::size_t) {
        if (ec) std::abort();
        const std::uint32_t length = in[0] | in[1] << 8 | in[2] << 16 | std::uint32_t{in[3]} << 24;
        boost::asio::async_read(pair.far, boost::asio::buffer(in.data(), length),
                                [&](boost::system::error_code ec, std::size_t) {
                                  if (ec) std::abort();
                                  if (++received < batch) receive_next();
                                });
      });
    };
    send_next();
    receive_next();
    io.restart();
    io.run();
  }
  report(state, size, batch);
}

BENCHMARK(bm_raw)->Arg(100)->Arg(4096)->Arg(1 << 20);
BENCHMARK(bm_stream)->Arg(100)->Arg(4096)->Arg(1 << 20);
BENCHMARK(bm_bounded_stream)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(bm_raw)->Arg(8 << 20);

// Keeps each run's rates so that the ratios can be printed at the end.
class stream_reporter_t : public vx::bench::run_reporter_t {
public:
  void print_ratios() const {
    std::printf("\n%-10s %16s %12s %16s %12s %8s\n", "size", "stream msg/s", "stream MB/s", "raw msg/s", "raw MB/s",
                "ratio");
    for (const char* size : {"100", "4096", "1048576"}) {
      const auto stream = rates_.find(std::string("bm_stream/") + size);
      const auto raw = rates_.find(std::string("bm_raw/") + size);
      if (stream == rates_.end() || raw == rates_.end()) continue;
      std::printf("%-10s %16.0f %12.1f %16.0f %12.1f %8.2f\n", size, stream->second.first, stream->second.second / 1e6,
                  raw->second.first, raw->second.second / 1e6, stream->second.first / raw->second.first);
    }
    // A bounded stream returns the heap's free pages after each large message.
    std::printf("\n%-10s %16s %16s %8s\n", "size", "bounded msg/s", "raw msg/s", "ratio");
    for (const char* size : {"1048576", "8388608"}) {
      const auto bounded = rates_.find(std::string("bm_bounded_stream/") + size);
      const auto raw = rates_.find(std::string("bm_raw/") + size);
      if (bounded == rates_.end() || raw == rates_.end()) continue;
      std::printf("%-10s %16.0f %16.0f %8.2f\n", size, bounded->second.first, raw->second.first,
                  bounded->second.first / raw->second.first);
    }
  }

private:
  void keep(const Run& run) override {
    if (run.run_type != Run::RT_Iteration) return;
    const auto items = run.counters.find("items_per_second");
    const auto bytes = run.counters.find("bytes_per_second");
    if (items == run.counters.end() || bytes == run.counters.end()) return;
    rates_[run.benchmark_name()] = {items->second.value, bytes->second.value};
  }

  std::map<std::string, std::pair<double, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  stream_reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
