// What an ASSIST costs the serving side while many FILE requesters are
// connected: the time to handle 20,000 empty ASSISTs from one requester with
// 4096 idle FILE channels of other links connected, as a ratio to the same
// with none. Each ASSIST weighs its requester against the node's bounds, so
// the ratio stays near 1 only when those bounds do not walk the requesters.
// Then the same for requesters of one source that come and go, 256 at a
// time, 4096 in all: each joins its source's group and leaves it, which
// stays near 1 only when neither walks the requesters connected.
//
//   channel_file_assist_bench [idle [assists [churn]]]     (default 4096, 20000 and 4096, best of 3)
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

// Seconds for `churn` requesters of one source to connect, offer a file and
// be gone once they close, 256 at a time.
double come_and_go(std::size_t idle, std::size_t churn)
{
  boost::asio::io_context io;
  idle_scans_t scans;
  clients_t clients(io, scans);
  std::vector<std::unique_ptr<vx::test::requester_t>> requesters;
  for (std::size_t i = 0; i < idle; ++i) {
    auto& requester = *requesters.emplace_back(std::make_unique<vx::test::requester_t>(io));
    clients.add(std::move(requester.server_end), "FILE channel client " + std::to_string(i),
                vx::share::party_t::link(i));
  }
  io.poll();
  const auto source = vx::share::party_t::source(boost::asio::ip::make_address("192.0.2.7"));
  const auto start = clock_type::now();
  for (std::size_t done = 0; done < churn;) {
    // With no requester left the loop stopped.
    io.restart();
    std::vector<std::unique_ptr<vx::test::requester_t>> coming;
    for (std::size_t i = 0; i < 256 && done < churn; ++i, ++done) {
      auto& requester = *coming.emplace_back(std::make_unique<vx::test::requester_t>(io));
      clients.add(std::move(requester.server_end), "FILE channel client of the source", source);
      requester.assist({{vx::test::digest(std::to_string(done)), 1}});
    }
    const std::size_t started = scans.started + coming.size();
    while (scans.started < started) io.run_one();
    for (auto& requester : coming) requester->close();
    while (clients.size() > idle) io.run_one();
  }
  const std::chrono::duration<double> took = clock_type::now() - start;
  clients.stop();
  return took.count();
}

template <class Measure>
double best_of(std::size_t rounds, Measure measure)
{
  double best = 1e9;
  for (std::size_t round = 0; round < rounds; ++round) best = std::min(best, measure());
  return best;
}

}  // namespace

int main(int argc, char** argv)
{
  const std::size_t idle = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096;
  const std::size_t assists = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  const std::size_t churn = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4096;
  const double alone = best_of(3, [&] { return handle_assists(0, assists); });
  const double crowded = best_of(3, [&] { return handle_assists(idle, assists); });
  std::printf("%zu empty ASSISTs: %.3f s with no other requester, %.3f s with %zu idle FILE channels: ratio %.2f\n",
              assists, alone, crowded, idle, crowded / alone);
  const double churn_alone = best_of(3, [&] { return come_and_go(0, churn); });
  const double churn_crowded = best_of(3, [&] { return come_and_go(idle, churn); });
  std::printf("%zu requesters of one source coming and going: %.3f s with no other requester, %.3f s with %zu idle "
              "FILE channels: ratio %.2f\n",
              churn, churn_alone, churn_crowded, idle, churn_crowded / churn_alone);
  return 0;
}
