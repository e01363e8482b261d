// The rate of a full read-through scan of one file across the mesh, in MB/s:
// scan-client asks node a's Quillon adaptor, node a's ENGINE uplink is node
// b, and node b's stand-in Quillon pulls the whole file through region
// faults before it scans its copy. Beside it, in the same run, the raw
// throughput of one channel on the same kind of link: this process opens an
// echo channel to node b (the daemon with its test-only echo service) and
// sends the same number of bytes through it in 64 KiB messages, waiting for
// their echoes. Prints both rates (medians of interleaved repetitions) and
// their ratio.
//
//   channel_engine_scan_bench [MiB] [repetitions]     (default 64 3)
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cf/exception.hpp"
#include "integration/stand_in_run.hpp"  // tests
#include "io/message_stream.hpp"
#include "support/test_pki.hpp"  // tests
#include "ssh/gost_engine.hpp"
#include "vx/channel/static_channel_provider.hpp"
#include "vx/link/credentials.hpp"
#include "vx/link/link_key.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_connector.hpp"

namespace {

using namespace vx::test;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const vx::channel::channel_type_t echo_type{"echo@vexad.invalid", 1, 0};

[[noreturn]] void fail(const std::string& what, const std::string& transcript = "")
{
  std::fprintf(stderr, "bench: %s\n%s\n", what.c_str(), transcript.c_str());
  std::exit(1);
}

unsigned short free_port()
{
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

std::string own_group()
{
  const group* g = ::getgrgid(::getegid());
  return g ? g->gr_name : "root";
}

double median(std::vector<double> values)
{
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
  const auto deadline = clock_type::now() + 300s;
  io.restart();
  while (!done() && clock_type::now() < deadline) io.run_one_for(50ms);
  return done();
}

// Sends `total` bytes in `piece`-byte messages, all at once, and waits for
// every echo; MB/s of the bytes sent.
double raw_rate(boost::asio::io_context& io, vx::io::message_stream_t& stream, std::size_t total)
{
  constexpr std::size_t piece = 65536;
  const std::string message(piece, 'r');
  const std::size_t count = total / piece;
  std::size_t sent = 0, echoed = 0;
  bool broken = false;
  std::string why;
  std::function<void()> send_next = [&] {
    if (sent == count) return;
    stream.send({boost::asio::buffer(message)}, [&](std::exception_ptr error) {
      if (error) {
        broken = true;
        why = vx::util::exception_text(error);
        return;
      }
      ++sent;
      send_next();
    });
  };
  std::function<void()> receive_next = [&] {
    stream.receive([&](std::exception_ptr error, boost::asio::const_buffer) {
      if (error) {
        broken = true;
        why = vx::util::exception_text(error);
        return;
      }
      if (++echoed < count) receive_next();
    });
  };
  const auto start = clock_type::now();
  send_next();
  receive_next();
  if (!run_until(io, [&] { return echoed == count || broken; }) || broken) fail("echo channel broke: " + why);
  return static_cast<double>(total) / 1e6 / std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t total = mib << 20;
  const zt::ssh::util::gost_engine_t gost;

  temp_dir_t work;
  const std::string pki = work.path() + "/pki";
  std::filesystem::create_directory(pki);
  make_test_pki("make-test-pki", pki);

  process_t quillon({build_dir() + "/testbed/quillon/quillon", "--socket", work.path() + "/quillon.sock"});
  if (!quillon.wait_for_out("quillon: listening at ")) fail("stand-in Quillon did not start", quillon.err());

  const unsigned short port = free_port();
  const std::string common = "log_level: LOG_LEVEL_NOTICE\nactual_log { type: STDERR }\nengine_channel: true\n" +
                             std::string("trusted_group: \"") + own_group() + "\"\n";
  temp_dir_t b_dir, a_dir;
  const std::string b_config = b_dir.write(
      "node.conf", common + "rsa_key_path: \"" + pki + "/rsa.key\"\nlisten_address { socket { address: \"127.0.0.1\" port: " +
                       std::to_string(port) + " } }\nquillon_adaptor_path: \"" + b_dir.path() +
                       "/ql.sock\"\ntemp_dir: \"" + b_dir.path() + "/tmp\"\n");
  process_t b({orsad_file(), "--daemon", build_dir() + "/testbed/echo/zelta-vexad-echo", "--config", b_config,
               "--ql-socket", work.path() + "/quillon.sock"});
  if (!b.wait_for_err(ready_line)) fail("node b did not start", b.err());
  const std::string a_config = a_dir.write(
      "node.conf", common + "engine_uplink { socket { address: \"127.0.0.1\" port: " + std::to_string(port) +
                       " } }\nquillon_adaptor_path: \"" + a_dir.path() + "/ql.sock\"\ntemp_dir: \"" + a_dir.path() +
                       "/tmp\"\n");
  process_t a({orsad_file(), "--daemon", daemon_file(), "--config", a_config});
  if (!a.wait_for_err(ready_line)) fail("node a did not start", a.err());

  // The raw channel: this process is a third node.
  boost::asio::io_context io;
  vx::link::link_store_t store(io);
  auto credentials = std::make_shared<vx::link::client_credentials_t>();
  credentials->node_id = vx::link::node_id_t(0xAAAA0003);
  credentials->rsa_key = vx::link::make_link_key();
  vx::link::node_connector_t connector(io, credentials, store);
  vx::channel::static_channel_provider_t provider(
      io, connector, store, echo_type,
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  std::unique_ptr<vx::io::message_stream_t> echo;
  std::exception_ptr echo_error;
  bool answered = false;
  provider.get_channel([&](std::exception_ptr error, std::unique_ptr<vx::io::message_stream_t> stream) {
    answered = true;
    echo_error = error;
    echo = std::move(stream);
  });
  if (!run_until(io, [&] { return answered; }) || !echo) {
    fail("no echo channel: " + (echo_error ? vx::util::exception_text(echo_error) : std::string("none")), b.err());
  }

  const std::string file = work.path() + "/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  std::vector<double> raw, scan;
  // One scan first, unmeasured: the link and the channel are made then.
  for (int round = -1; round < repetitions; ++round) {
    const auto start = clock_type::now();
    process_t tool({build_dir() + "/testbed/scan_client/scan-client", "--socket", a_dir.path() + "/ql.sock",
                    "--timeout", "600", file});
    // This node's loop keeps running meanwhile: its link answers keep-alives.
    std::optional<int> status;
    double seconds = 0;
    while (!status && clock_type::now() - start < 600s) {
      io.restart();
      io.run_for(5ms);
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(tool.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        status = tool.wait_exit(10s);
      }
    }
    if (!status || *status != 0 || tool.out().find(": clean") == std::string::npos)
      fail("scan failed: " + tool.out() + tool.err(), a.err() + b.err());
    if (round < 0) continue;
    scan.push_back(static_cast<double>(total) / 1e6 / seconds);
    raw.push_back(raw_rate(io, *echo, total));
  }

  const double scan_rate = median(scan), raw_rate_ = median(raw);
  std::printf("file size                         %zu MiB, %d repetitions (medians)\n", mib, repetitions);
  std::printf("engine scan across the mesh       %8.1f MB/s\n", scan_rate);
  std::printf("raw channel (echo) on a link      %8.1f MB/s\n", raw_rate_);
  std::printf("ratio scan / raw channel          %8.2f   (target >= 0.5)\n", scan_rate / raw_rate_);
  return 0;
}
