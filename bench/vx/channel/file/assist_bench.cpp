// What an ASSIST costs the serving side while many FILE requesters are
// connected: the time to handle 20,000 empty ASSISTs from one requester with
// 4096 idle FILE channels of other links connected, as a ratio to the same
// with none. Each ASSIST weighs its requester against the node's bounds, so
// the ratio stays near 1 only when those bounds do not walk the requesters.
//
//   channel_file_assist_bench [idle [assists]]     (default 4096 and 20000, best of 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/io_context.hpp>

#include "vx/channel/file/clients.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/file/requester.hpp"  // tests/vx/channel/file

namespace {

using clock_type = std::chrono::steady_clock;
using namespace vx::channel::file;

// Scans that never ask for a byte: only the handling of the ASSIST counts.
struct idle_scans_t : clients_t::assist_delegate_t {
  boost::any assist(const std::string&, std::uint64_t, chunk_provider_t&, clients_t::completion_t) override
  {
    ++started;
    return {};
  }
  void cancel(boost::any&) override {}
  std::size_t started = 0;
};

// Seconds to handle `assists` empty ASSISTs and one of a file after them.
double handle_assists(std::size_t idle, std::size_t assists)
{
  boost::asio::io_context io;
  idle_scans_t scans;
  clients_t clients(io, scans);
  std::vector<std::unique_ptr<vx::test::requester_t>> requesters;
  for (std::size_t i = 0; i <= idle; ++i) {
    auto& requester = *requesters.emplace_back(std::make_unique<vx::test::requester_t>(io));
    clients.add(std::move(requester.server_end), "FILE channel client " + std::to_string(i),
                vx::share::party_t::link(i));
  }
  io.poll();
  auto& spammer = *requesters.back();
  Post empty;
  empty.mutable_assist();
  const auto start = clock_type::now();
  for (std::size_t i = 0; i < assists; ++i) spammer.send(empty);
  spammer.assist({{vx::test::digest("last"), 1}});
  while (scans.started == 0) io.run_one();
  const std::chrono::duration<double> took = clock_type::now() - start;
  clients.stop();
  return took.count();
}

double best_of(std::size_t rounds, std::size_t idle, std::size_t assists)
{
  double best = 1e9;
  for (std::size_t round = 0; round < rounds; ++round) best = std::min(best, handle_assists(idle, assists));
  return best;
}

}  // namespace

int main(int argc, char** argv)
{
  const std::size_t idle = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096;
  const std::size_t assists = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  const double alone = best_of(3, 0, assists);
  const double crowded = best_of(3, idle, assists);
  std::printf("%zu empty ASSISTs: %.3f s with no other requester, %.3f s with %zu idle FILE channels: ratio %.2f\n",
              assists, alone, crowded, idle, crowded / alone);
  return 0;
}
