/*
 * Forks a peer process that opens links and channels over loopback, while the parent accepts them
 * on one io_context and divides the growth of its own memory by the channels added. Two pipes keep
 * the processes in step: the peer opens one channel per link and tells, the parent takes its
 * baselines and tells back, then the peer opens the rest and tells again. Accepted channels go to
 * the serving side of their kind, whose client count shows the parent how far things have come.
 * Killing the peer starts the second measurement, in which the same loop runs until the channels
 * and links are gone.
 */
#include "idle_channel_memory.hpp"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "integration/peer_links.hpp"       // tests
#include "lindle/lindle.hpp"
#include "remote_engine/engine_fixture.hpp"  // tests
#include "support/heap_in_use.hpp"           // tests/support
#include "support/temp_dir.hpp"              // tests/support
#include "vx/channel/channel_acceptor.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/serving/clients.hpp"
#include "vx/channel/file/clients.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/url/channel_type.hpp"
#include "vx/channel/url/clients.hpp"
#include "vx/link/credentials.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_acceptor.hpp"
#include "vx/link/private_key.hpp"

namespace vx::bench {

namespace {

using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using position_t = vx::link::link_store_t::position_t;

// Links opened at once: fewer than the handshakes one source may have under way.
constexpr std::size_t links_at_once = 16;
// One budget for both opening steps together: the deadline is fixed once, before the first wait.
constexpr auto opening_deadline = std::chrono::seconds(300);
constexpr auto closing_deadline = std::chrono::seconds(120);
// The peer's links come from 127.0.0.1 to 127.0.0.8 in turn.
constexpr std::uint32_t loopback_source_base = 0x7F000001;
// Link n takes address n % 8, so link 9 comes from 127.0.0.2.
constexpr std::uint32_t loopback_sources = 8;

// ENGINE is returned after the switch so that every path yields a value. A kind added to the enum
// but not here would be served as ENGINE; name_of and make_side follow the same pattern and must
// change with it.
const vx::channel::channel_type_t& type_of(channel_kind_t kind)
{
  switch (kind) {
    case channel_kind_t::file:
      return vx::channel::file::channel_type();
    case channel_kind_t::url:
      return vx::channel::url::channel_type;
    case channel_kind_t::engine:
      break;
  }
  return vx::channel::engine::channel_type();
}

const char* name_of(channel_kind_t kind)
{
  switch (kind) {
    case channel_kind_t::file:
      return "FILE";
    case channel_kind_t::url:
      return "URL";
    case channel_kind_t::engine:
      break;
  }
  return "ENGINE";
}

// Takes the RssAnon line, which the kernel gives in kB: "RssAnon: 2048 kB" becomes 2,097,152
// bytes. strtoull skips the blanks after the colon and stops at the unit. File-backed pages are
// left out, and 0 comes back when the line is not found.
std::size_t anonymous_resident_bytes()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10) * 1024;
  }
  return 0;
}

// The serving side of one kind, as its service hands it the channels the
// channel acceptor accepted.
class serving_side_t : public vx::channel::channel_acceptor_t::delegate_t {
public:
  virtual std::size_t channels() const = 0;
};

// Hands back empty connections and keeps no slot, so no info ever reaches the clients.
class no_info_t : public vx::channel::engine::info_provider_t {
public:
  boost::signals2::connection connect_appinfo(const appinfo_signal_t::slot_type&) override { return {}; }
  boost::signals2::connection connect_station_id(const station_id_signal_t::slot_type&) override { return {}; }
};

class engine_side_t final : public serving_side_t {
public:
  explicit engine_side_t(boost::asio::io_context& io) : engine_(io), clients_(engine_, dir_.path(), info_) {}

  void on_channel_client(position_t link, std::unique_ptr<vx::io::message_stream_t> stream) override
  {
    const vx::link::link_t& carrier = *link->second->link;
    clients_.add(std::move(stream), "ENGINE channel client " + carrier.name, carrier.serial(), carrier.party);
  }
  std::size_t channels() const override { return clients_.size(); }

private:
  // The order of declaration matters: clients_ is built from the three members above it, so it
  // must come last, to be constructed after them and destroyed before them.
  vx::test::temp_dir_t dir_;
  no_info_t info_;
  vx::remote_engine::test::fake_engine_t engine_;
  vx::channel::engine::clients_t clients_;
};

// An idle FILE channel asks for no scan.
class no_scans_t : public vx::channel::file::clients_t::assist_delegate_t {
public:
  boost::any assist(const std::string&, std::uint64_t, vx::channel::file::chunk_provider_t&,
                    vx::channel::file::clients_t::completion_t) override
  {
    // The completion is dropped uncalled, so this delegate suits only channels that request
    // nothing.
    return {};
  }
  void cancel(boost::any&) override {}
};

class file_side_t final : public serving_side_t {
public:
  explicit file_side_t(boost::asio::io_context& io) : clients_(io, scans_) {}

  void on_channel_client(position_t link, std::unique_ptr<vx::io::message_stream_t> stream) override
  {
    const vx::link::link_t& carrier = *link->second->link;
    clients_.add(std::move(stream), "FILE channel client " + carrier.name, carrier.party);
  }
  std::size_t channels() const override { return clients_.size(); }

private:
  no_scans_t scans_;
  vx::channel::file::clients_t clients_;
};

// An idle URL channel asks Lindle nothing: it is never reached.
class no_lindle_t : public vx::lindle::lindle_t::link_provider_t {
public:
  void get_lindle_link(callback_t) override {}
};

class url_side_t final : public serving_side_t {
public:
  explicit url_side_t(boost::asio::io_context& io) : lindle_(io, provider_), clients_(io, lindle_) {}

  void on_channel_client(position_t link, std::unique_ptr<vx::io::message_stream_t> stream) override
  {
    const vx::link::link_t& carrier = *link->second->link;
    clients_.add(std::move(stream), "URL channel client " + carrier.name, carrier.party);
  }
  std::size_t channels() const override { return clients_.size(); }

private:
  // lindle_ is built from provider_, and clients_ from lindle_, so this order has to stay.
  no_lindle_t provider_;
  vx::lindle::lindle_t lindle_;
  vx::channel::url::clients_t clients_;
};

std::unique_ptr<serving_side_t> make_side(channel_kind_t kind, boost::asio::io_context& io)
{
  switch (kind) {
    case channel_kind_t::file:
      return std::make_unique<file_side_t>(io);
    case channel_kind_t::url:
      return std::make_unique<url_side_t>(io);
    case channel_kind_t::engine:
      break;
  }
  return std::make_unique<engine_side_t>(io);
}

// One byte through a pipe: the peer tells that a step is done, the server
// that the peer may go on.
void tell(int pipe) { static_cast<void>(::write(pipe, "x", 1)); }

// Takes one waiting byte without blocking, so callers can keep running their loop between checks.
// Each byte answers true once. If the other end has closed, poll reports the pipe as ready but
// read returns 0, and the answer is still false.
bool told(int pipe)
{
  pollfd ready{pipe, POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1) return false;
  char byte = 0;
  return ::read(pipe, &byte, 1) == 1;
}

// The peer: links from several loopback addresses, as from several peers
// (one source may hold fewer channels than the bench opens), a key of their
// own each, every channel idle. First one channel on each link, then the rest; it tells the
// server after each step, goes on when told, and runs until killed.
[[noreturn]] void run_peer(unsigned short port, channel_kind_t kind, std::size_t links, std::size_t per_link,
                           int to_server, int from_server)
{
  boost::asio::io_context io;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  const auto keys = vx::test::keys_of_one_modulus(links);
  // A list does not move its elements as it grows, so links that are still opening stay in place
  // while others are added.
  std::list<vx::test::sourced_link_t> made;
  std::vector<std::unique_ptr<vx::io::message_stream_t>> streams;
  // Counts every open that has finished, including those that gave no stream, so a failed open
  // does not hold up the wait. The parent notices the shortfall in its own channel count.
  std::size_t settled = 0;
  const auto keep = [&](std::unique_ptr<vx::io::message_stream_t> stream) {
    ++settled;
    if (stream) streams.push_back(std::move(stream));
  };
  // The count is a running total since the start, not the size of a batch.
  const auto run_until = [&](std::size_t count) {
    while (settled < count) io.run_one();
  };

  // Opens in batches, each settled before the next begins: 40 links wait for totals of 16, 32 and
  // then 40.
  for (std::size_t first = 0; first < links; first += links_at_once) {
    for (std::size_t n = first; n < links && n < first + links_at_once; ++n) {
      auto& link = made.emplace_back(io, vx::test::peer_credentials(vx::link::node_id_t(0x51DE0000 + n), keys[n]),
                                     type_of(kind));
      link.open(boost::asio::ip::address_v4(loopback_source_base + n % loopback_sources), endpoint, keep);
    }
    run_until(std::min(links, first + links_at_once));
  }
  tell(to_server);
  while (!told(from_server)) io.run_for(std::chrono::milliseconds(5));
  for (auto& link : made) {
    // Starts at 1 because opening the link already brought its first channel: with 4 per link, 3
    // more are opened here.
    for (std::size_t more = 1; more < per_link; ++more) link.open_another(keep);
  }
  run_until(links * per_link);
  tell(to_server);
  // Keeps the loop turning so that the peer's side of the links is still served while the parent
  // measures.
  for (;;) io.run_for(std::chrono::milliseconds(100));
}

}  // namespace

idle_channels_t measure_idle_channels(channel_kind_t kind, std::size_t links, std::size_t per_link)
{
  idle_channels_t result;
  result.kind = name_of(kind);
  result.links = links;
  result.channels = links * per_link;

  boost::asio::io_context io;
  vx::link::link_store_t store(io);
  auto credentials = std::make_shared<vx::link::server_credentials_t>();
  credentials->node_id = vx::link::node_id_t(0x5E4E0001);
  credentials->rsa_key =
      std::make_shared<vx::pki::x509::private_key_t>(EVP_RSA_gen(2048), vx::pki::x509::private_key_t::adopt);
  std::shared_ptr<const vx::link::server_credentials_t> given = credentials;
  // Port 0 lets the system choose a free port. The acceptor is set up before the fork so that the
  // child can read the chosen port from its copy.
  vx::link::node_acceptor_t acceptor(io, [given] { return given; }, store,
                                     tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // The channel acceptor below gets only a raw pointer to the side, so the side is declared first
  // and outlives it.
  std::unique_ptr<serving_side_t> side = make_side(kind, io);
  vx::channel::channel_acceptor_t channels(side.get(), io, store, type_of(kind));

  int to_server[2];
  int from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) {
    result.failure = "no pipe";
    return result;
  }
  const pid_t peer = ::fork();
  if (peer == 0) {
    ::close(to_server[0]);
    ::close(from_server[1]);
    run_peer(acceptor.local_endpoint().port(), kind, links, per_link, to_server[1], from_server[0]);
  }
  ::close(to_server[1]);
  ::close(from_server[0]);

  const auto deadline = clock_type::now() + opening_deadline;
  // Runs the server until the peer's next byte or the deadline. The result rests on the exact
  // channel count alone, whichever of the two ended the wait.
  const auto serve_until = [&](std::size_t count) {
    // The server accepts a channel before the peer hears of it.
    while (!told(to_server[0]) && clock_type::now() < deadline) io.run_for(std::chrono::milliseconds(5));
    return side->channels() == count;
  };

  if (serve_until(links)) {
    // Pages freed before, by an earlier kind, would otherwise take the new
    // channels without showing.
    ::malloc_trim(0);
    // Both baselines are taken with one channel already open on each link, so the cost of the
    // links themselves stays out of the figures.
    const std::size_t heap_before = vx::test::heap_in_use();
    const std::size_t resident_before = anonymous_resident_bytes();
    tell(from_server[1]);
    if (serve_until(result.channels)) {
      // With 40 links of 4 channels, the growth is divided by 160 - 40 = 120. per_link must be at
      // least 2, or there is nothing to divide by.
      const double more = static_cast<double>(result.channels - links);
      result.heap_per_channel = static_cast<double>(vx::test::heap_in_use() - heap_before) / more;
      result.resident_per_channel = static_cast<double>(anonymous_resident_bytes() - resident_before) / more;
    }
  }
  // Also catches a first step that fell short; the memory figures then stay at 0 and the peer is
  // never told to go on.
  if (side->channels() != result.channels) {
    result.failure = std::to_string(side->channels()) + " of " + std::to_string(result.channels) + " channels opened";
  }

  // The peer's process ends: its links all close at once. A handler that
  // posts itself again at once sees how long each turn of the loop takes.
  clock_type::time_point last = clock_type::now();
  // Each run measures the gap since the previous one, which includes whatever handlers ran in
  // between: gaps of 2, 40 and 3 ms leave 0.040. It reposts through a reference to this variable,
  // which is what lets the assignment further down end the chain.
  std::function<void()> probe = [&] {
    const clock_type::time_point now = clock_type::now();
    result.longest_turn_seconds =
        std::max(result.longest_turn_seconds, std::chrono::duration<double>(now - last).count());
    last = now;
    boost::asio::post(io, probe);
  };
  ::kill(peer, SIGKILL);
  ::waitpid(peer, nullptr, 0);
  ::close(to_server[0]);
  ::close(from_server[1]);
  const auto closing = clock_type::now();
  // Restarts the gap here, so that the time spent ending the peer is not taken for a turn of the
  // loop.
  last = closing;
  boost::asio::post(io, probe);
  // The condition is checked only between slices of 5 ms, so the teardown time is that coarse at
  // best.
  while ((side->channels() != 0 || store.size() != 0) && clock_type::now() < closing + closing_deadline) {
    io.run_for(std::chrono::milliseconds(5));
  }
  result.teardown_seconds = std::chrono::duration<double>(clock_type::now() - closing).count();
  // A failure noted while opening is kept rather than overwritten.
  if (result.failure.empty() && (side->channels() != 0 || store.size() != 0)) {
    result.failure = std::to_string(side->channels()) + " channels and " + std::to_string(store.size()) +
                     " links left after the peer ended";
  }
  // The copy already queued still holds the old handler. When poll runs it, it posts this empty
  // one instead of itself, so poll runs out of ready work and returns; otherwise the chain would
  // keep it going for ever.
  probe = [] {};
  // Clears a stopped state, in which poll would return without running anything.
  io.restart();
  io.poll();
  return result;
}

}  // namespace vx::bench
