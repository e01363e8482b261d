// The rate of one 64 MiB file check, end to end, in MB/s:
//   local: the stand-in FILE client over a unix socket -> the serving side
//          (assistant, file scanner, Pellow client) -> the Pellow stand-in;
//   link:  the requesting side (uplink, remote scanner: what the test peer
//          runs) -> a node link over loopback TCP -> the same serving side;
// beside, in the same run,
//   (a) a raw copy of the file through a unix socket, and
//   (b) the protocol's own bound on each path: 32 KiB divided by the round
//       trip of one GET_FILE and its FILE answer on that path.
// Each process of the real setting (the FILE client, each node, Pellow's
// stand-in) runs here on an event loop and a thread of its own.
//
//   channel_file_check_bench [MiB [rounds]]     (default 64 MiB, best of 3)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "file_client/file_client.hpp"
#include "io/ipc_link.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/local_clients.hpp"
#include "io/serialized_message.hpp"
#include "pellow/pellow.hpp"
#include "pellow/stand_in.hpp"
#include "pellow/stand_in_link.hpp"  // tests/pellow
#include "ssh/gost_engine.hpp"
#include "vx/channel/channel_acceptor.hpp"
#include "vx/channel/file/assistant.hpp"
#include "vx/channel/file/clients.hpp"
#include "vx/channel/file/hash_file.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/file/remote_scanner.hpp"
#include "vx/channel/file/scanner.hpp"
#include "vx/channel/file/uplink.hpp"
#include "vx/channel/static_channel_provider.hpp"
#include "vx/link/node_test_util.hpp"  // tests/vx/link

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using socket_t = boost::asio::local::stream_protocol::socket;
using vx::channel::file::verdict_t;

constexpr std::uint32_t chunk = 32768;
constexpr int round_trips = 400;

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string sha1_of(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return vx::channel::file::hash_file(in);
}

// One process of the real setting (the client, a node, Pellow): an event
// loop of its own on a thread of its own. Its objects are made, used and
// destroyed on that thread, through `call`.
class party_t {
public:
  party_t() : work_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~party_t()
  {
    work_.reset();
    thread_.join();
  }

  template <class F>
  auto call(F f) -> decltype(f())
  {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }

  boost::asio::io_context io;

private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Waits, on the calling thread, until `done` holds (checked on the party's).
void wait_for(party_t& party, const std::function<bool()>& done)
{
  const auto deadline = clock_type::now() + 300s;
  while (!party.call(done)) {
    if (clock_type::now() > deadline) {
      std::fprintf(stderr, "bench: timed out\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(200us);
  }
}

// The Pellow stand-in, served on its own party; each link the Pellow client
// asks for is a socket pair between the two.
class pellow_party_t : public vx::pellow::pellow_t::link_provider_t {
public:
  pellow_party_t(boost::asio::io_context& client_io) : client_io_(client_io)
  {
    vx::testbed::pellow_options_t options;
    options.keep = false;
    stand_in_ = party_.call([&] { return std::make_unique<vx::testbed::pellow_stand_in_t>(party_.io, options); });
  }
  ~pellow_party_t() override
  {
    party_.call([this] {
      stand_in_.reset();
      return 0;
    });
  }

  void get_pellow_link(callback_t callback) override
  {
    socket_t ours(client_io_), theirs(party_.io);
    boost::asio::local::connect_pair(ours, theirs);
    auto stream = std::make_shared<socket_t>(std::move(theirs));
    boost::asio::post(party_.io, [this, stream] {
      stand_in_->serve(vx::io::make_length_prefixed_stream(std::move(*stream)));
    });
    auto our_stream = std::make_shared<std::unique_ptr<vx::io::message_stream_t>>(
        vx::io::make_length_prefixed_stream(std::move(ours)));
    boost::asio::post(client_io_, [callback = std::move(callback), our_stream] { callback(nullptr, std::move(*our_stream)); });
  }

private:
  boost::asio::io_context& client_io_;
  party_t party_;
  std::unique_ptr<vx::testbed::pellow_stand_in_t> stand_in_;
};

// The serving side of a node, with Pellow's stand-in behind it.
struct serving_t {
  explicit serving_t(boost::asio::io_context& io)
      : pellow_party(io), pellow(io, zt::APP_VEXAD, pellow_party), scanner(io, pellow), assistant(scanner), clients(io, assistant)
  {
  }
  pellow_party_t pellow_party;
  vx::pellow::pellow_t pellow;
  vx::service::file::scanner_t scanner;
  vx::channel::file::assistant_t assistant;
  vx::channel::file::clients_t clients;
};

// Hands every FILE channel a peer opens to `add`.
struct channel_service_t final : vx::channel::channel_acceptor_t::delegate_t {
  std::function<void(std::unique_ptr<vx::io::message_stream_t>)> add;
  void on_channel_client(vx::link::link_store_t::position_t, std::unique_ptr<vx::io::message_stream_t> stream) override
  {
    add(std::move(stream));
  }
};

// (a): the file's bytes through a unix socket, written by another thread.
double raw_copy(const std::string& path, std::uint64_t size)
{
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  const auto start = clock_type::now();
  std::thread writer([&] {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(chunk);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      const char* at = buffer.data();
      std::size_t left = static_cast<std::size_t>(in.gcount());
      while (left > 0) {
        const ssize_t n = ::write(fds[0], at, left);
        if (n <= 0) std::abort();
        at += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    ::close(fds[0]);
  });
  std::vector<char> buffer(chunk);
  std::uint64_t got = 0;
  for (ssize_t n; (n = ::read(fds[1], buffer.data(), buffer.size())) > 0;) got += static_cast<std::uint64_t>(n);
  const double elapsed = seconds_since(start);
  writer.join();
  ::close(fds[1]);
  if (got != size) std::abort();
  return elapsed;
}

// The serving end of a FILE channel that, once the requester offers its
// file, asks for one 32 KiB chunk after the other and times the round trips.
class pinger_t : public vx::io::ipc_link_t::delegate_t {
public:
  pinger_t(std::unique_ptr<vx::io::message_stream_t> stream, std::uint64_t size)
      : size_(size), link_(std::make_unique<vx::io::ipc_link_t>(*this, std::move(stream)))
  {
  }

  // The mean round trip, once every one is done.
  std::future<double> result() { return result_.get_future(); }

  void on_message(const void* data, std::uint32_t size) override
  {
    const auto post = vx::channel::file::parse_post(data, size);
    if (post.has_assist()) {
      sha1_ = post.assist().pair(0).sha1();
      start_ = clock_type::now();
    } else if (!post.has_file() || !post.file().has_buffer() || post.file().buffer().data().size() != chunk) {
      std::fprintf(stderr, "bench: unexpected answer\n");
      std::exit(1);
    } else if (++answers_ == round_trips) {
      return result_.set_value(seconds_since(start_) / round_trips);
    }
    vx::channel::file::Post ask;
    ask.mutable_get_file()->set_sha1(sha1_);
    ask.mutable_get_file()->set_offset((answers_ * chunk) % (size_ - chunk));
    ask.mutable_get_file()->set_size(chunk);
    link_->send(vx::io::serialize_message(ask));
  }
  void on_error(std::exception_ptr error) override
  {
    std::fprintf(stderr, "bench: %s\n", vx::util::exception_text(error).c_str());
    std::exit(1);
  }

private:
  std::uint64_t size_;
  std::string sha1_;
  std::uint64_t answers_ = 0;
  clock_type::time_point start_;
  std::promise<double> result_;
  std::unique_ptr<vx::io::ipc_link_t> link_;
};

// A FILE client on a party of its own, one end of a socket pair.
struct client_party_t {
  client_party_t(socket_t& daemon_end, const std::string& path)
  {
    client = party.call([&] {
      socket_t ours(party.io);
      boost::asio::local::connect_pair(ours, daemon_end);
      return std::make_unique<vx::testbed::file_client_t>(
          vx::io::make_length_prefixed_stream(std::move(ours)), [this](const std::string& line) { verdict = line; },
          [this](const std::string& why) { verdict = "ended: " + why; });
    });
    party.call([&] {
      client->offer(path);  // hashes before any clock starts
      return 0;
    });
  }
  ~client_party_t()
  {
    party.call([this] {
      client.reset();
      return 0;
    });
  }
  party_t party;
  std::unique_ptr<vx::testbed::file_client_t> client;
  std::string verdict;
};

// local: the FILE client offers the file, the serving side checks it over
// the bounded stream the file service makes of every accepted client.
double local_check(const std::string& path)
{
  party_t daemon;
  auto serving = daemon.call([&] { return std::make_unique<serving_t>(daemon.io); });
  const auto clients = std::make_shared<vx::io::local_clients_t>(vx::io::local_client_limits_t{});
  socket_t daemon_end(daemon.io);
  // The client's end goes first so that the clock starts with the offer on its way.
  auto client = std::make_unique<client_party_t>(daemon_end, path);
  const auto start = clock_type::now();
  daemon.call([&] {
    const auto uid = vx::io::local_client_party(daemon_end);
    serving->clients.add_local(clients->make_stream(std::move(daemon_end)), "bench client", uid);
    return 0;
  });
  wait_for(client->party, [&] { return !client->verdict.empty(); });
  const double elapsed = seconds_since(start);
  if (client->verdict != path + ": clean") {
    std::fprintf(stderr, "bench: local check: %s\n", client->verdict.c_str());
    std::exit(1);
  }
  client.reset();
  daemon.call([&] {
    serving.reset();
    return 0;
  });
  return elapsed;
}

// (b) on the local path: the FILE client answers GET_FILEs over a unix socket.
double local_round_trip(const std::string& path, std::uint64_t size)
{
  party_t daemon;
  socket_t daemon_end(daemon.io);
  auto client = std::make_unique<client_party_t>(daemon_end, path);
  auto pinger = daemon.call(
      [&] { return std::make_unique<pinger_t>(vx::io::make_length_prefixed_stream(std::move(daemon_end)), size); });
  const double rtt = pinger->result().get();
  daemon.call([&] {
    pinger.reset();
    return 0;
  });
  return rtt;
}

// Node b listens for node a and accepts FILE channels.
struct serving_node_t {
  explicit serving_node_t(boost::asio::io_context& io) : node(io, vx::link::node_id_t(0xBBBB0002))
  {
    node.listen();
    acceptor = std::make_unique<vx::channel::channel_acceptor_t>(&service, io, node.store,
                                                                 vx::channel::file::channel_type());
  }
  ~serving_node_t() { acceptor.reset(); }
  vx::link::test::node_t node;
  channel_service_t service;
  std::unique_ptr<vx::channel::channel_acceptor_t> acceptor;
};

// Node a, whose FILE uplink is node b; what the test peer runs.
struct requesting_node_t {
  requesting_node_t(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& uplink_endpoint)
      : node(io, vx::link::node_id_t(0xAAAA0001)), uplink(io), remote(io, uplink)
  {
    uplink.set_provider(std::make_unique<vx::channel::static_channel_provider_t>(
        io, node.connector, node.store, vx::channel::file::channel_type(), uplink_endpoint));
  }
  // Starts a scan; the outcome lands in `outcome`.
  void scan(const std::string& path)
  {
    outcome.clear();
    remote.scan(path, [this](std::exception_ptr error, const verdict_t& verdict) {
      outcome = error ? "error " + vx::util::exception_text(error) : verdict.which() == 0 ? "clean" : "not clean";
    });
  }
  vx::link::test::node_t node;
  vx::channel::file::uplink_t uplink;
  vx::channel::file::remote_scanner_t remote;
  std::string outcome;
};

// link: node a's remote scanner offers the file through its uplink, node b
// checks it; a small file first opens the link and the channel.
double link_check(const std::string& path, const std::string& small)
{
  party_t a, b;
  auto serving = b.call([&] { return std::make_unique<serving_t>(b.io); });
  auto node_b = b.call([&] {
    auto node = std::make_unique<serving_node_t>(b.io);
    node->service.add = [&serving](std::unique_ptr<vx::io::message_stream_t> stream) {
      serving->clients.add(std::move(stream), "bench peer", vx::share::party_t::link(1));
    };
    return node;
  });
  const auto endpoint = b.call([&] { return node_b->node.endpoint(); });
  auto node_a = a.call([&] { return std::make_unique<requesting_node_t>(a.io, endpoint); });
  a.call([&] {
    node_a->scan(small);
    return 0;
  });
  wait_for(a, [&] { return !node_a->outcome.empty(); });
  if (node_a->outcome != "clean") std::abort();
  a.call([&] {
    node_a->scan(path);  // the digest is made inside
    return 0;
  });
  const auto start = clock_type::now();
  wait_for(a, [&] { return !node_a->outcome.empty(); });
  const double elapsed = seconds_since(start);
  if (node_a->outcome != "clean") {
    std::fprintf(stderr, "bench: link check: %s\n", node_a->outcome.c_str());
    std::exit(1);
  }
  a.call([&] {
    node_a.reset();
    return 0;
  });
  b.call([&] {
    node_b.reset();
    serving.reset();
    return 0;
  });
  return elapsed;
}

// (b) on the link path: node a's uplink answers GET_FILEs from node b's end.
double link_round_trip(const std::string& path, std::uint64_t size)
{
  party_t a, b;
  std::unique_ptr<pinger_t> pinger;
  std::promise<std::future<double>> started;
  auto node_b = b.call([&] {
    auto node = std::make_unique<serving_node_t>(b.io);
    node->service.add = [&](std::unique_ptr<vx::io::message_stream_t> stream) {
      pinger = std::make_unique<pinger_t>(std::move(stream), size);
      started.set_value(pinger->result());
    };
    return node;
  });
  const auto endpoint = b.call([&] { return node_b->node.endpoint(); });
  auto node_a = a.call([&] { return std::make_unique<requesting_node_t>(a.io, endpoint); });
  a.call([&] {
    node_a->scan(path);
    return 0;
  });
  const double rtt = started.get_future().get().get();
  b.call([&] {
    pinger.reset();
    return 0;
  });
  a.call([&] {
    node_a.reset();
    return 0;
  });
  b.call([&] {
    node_b.reset();
    return 0;
  });
  return rtt;
}

}  // namespace

int main(int argc, char** argv)
{
  const zt::ssh::util::gost_engine_t engine;
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const std::uint64_t size = mib << 20;
  char dir_template[] = "/tmp/vx_file_bench_XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  const std::string path = dir + "/big.bin", small = dir + "/small.txt";
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint32_t x = 1;
    for (std::uint64_t m = 0; m < mib; ++m) {
      for (auto& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::ofstream(small) << "small";
  }
  static_cast<void>(sha1_of(path));  // into the page cache

  const double mb = static_cast<double>(size) / 1e6;
  // The best of `rounds` of each (three unless asked), taken in turns, so that
  // a busy moment of the machine weighs on no measure alone.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  double raw = 1e9, local = 1e9, local_rtt = 1e9, linked = 1e9, link_rtt = 1e9;
  for (int round = 0; round < rounds; ++round) {
    raw = std::min(raw, raw_copy(path, size));
    local = std::min(local, local_check(path));
    local_rtt = std::min(local_rtt, local_round_trip(path, size));
    linked = std::min(linked, link_check(path, small));
    link_rtt = std::min(link_rtt, link_round_trip(path, size));
  }
  const double local_bound = chunk / local_rtt / 1e6, link_bound = chunk / link_rtt / 1e6;

  std::printf("FILE check of a %llu MiB file (MB/s; ratio to the path's bound (b), target >= 0.70)\n",
              static_cast<unsigned long long>(mib));
  std::printf("  (a) raw copy through a unix socket        %9.1f MB/s\n", mb / raw);
  std::printf("  local: client -> serving side -> Pellow   %9.1f MB/s  (b) %7.1f MB/s (GET_FILE round trip %.1f us)"
              "  ratio %.2f\n",
              mb / local, local_bound, local_rtt * 1e6, mb / local / local_bound);
  std::printf("  link:  peer -> link -> serving node       %9.1f MB/s  (b) %7.1f MB/s (GET_FILE round trip %.1f us)"
              "  ratio %.2f\n",
              mb / linked, link_bound, link_rtt * 1e6, mb / linked / link_bound);
  static_cast<void>(std::system(("rm -rf '" + dir + "'").c_str()));
  return 0;
}
