#pragma once

// The URL checks the integration tests make: peer links that flood a
// serving node, local clients that keep checks under way at a requesting
// node, the stand-in Lindle's arguments and counts, and the configurations
// of a serving and a requesting node.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/flood_link.hpp"
#include "integration/peer_links.hpp"
#include "integration/process.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "integration/uid_process.hpp"
#include "lindle_client_ipc.pb.h"
#include "url_channel.pb.h"
#include "url_check/url_check_client.hpp"
#include "vx/channel/url/channel_type.hpp"
#include "vx/link/node_id.hpp"

namespace vx::test {
// Inside the folder's one test binary these helpers stay private to each file
// that includes them.
namespace {

using tcp = boost::asio::ip::tcp;
using vx::link::node_id_t;


// The flooding links, each on a thread of its own: on one thread shared by
// all, the first links' floods, made while the others' were still being
// serialized, waited past the node's keep-alive on a loaded machine.
class flood_t {
public:
  explicit flood_t(unsigned short port) : endpoint_(boost::asio::ip::address_v4::loopback(), port) {}
  ~flood_t()
  {
    for (flooder_t& flooder : flooders_) flooder.thread.stop([&flooder] { flooder.link.reset(); });
  }

  // `links` links from each of `sources` loopback sources, from 127.0.0.2
  // on, a key and a node id of their own each.
  void start(std::size_t sources, std::size_t links)
  {
    const std::vector<peer_key_t> keys = keys_of_one_modulus(sources * links);
    for (std::size_t s = 0; s < sources; ++s) {
      for (std::size_t l = 0; l < links; ++l) {
        const auto id = node_id_t{static_cast<std::uint32_t>(0xF1000000 + s * 0x100 + l)};
        const auto source = boost::asio::ip::make_address("127.0.0." + std::to_string(2 + s));
        flooder_t& flooder = flooders_.emplace_back();
        flooder.thread.post([this, &flooder, id, key = keys[s * links + l], source] {
          flooder.link.emplace(flooder.thread.io(), peer_credentials(id, key), counts);
          flooder.link->start(source, endpoint_);
        });
      }
    }
  }

  // Once every link has opened: floods begun while others still shake hands
  // would hold up their handshakes on a loaded machine.
  void flood()
  {
    for (flooder_t& flooder : flooders_) flooder.thread.post([&flooder] { flooder.link->flood(); });
  }

  flood_counts_t counts;

private:
  struct flooder_t {
    peer_thread_t thread;
    std::optional<flood_link_t> link;
  };

  tcp::endpoint endpoint_;
  std::list<flooder_t> flooders_;
};

std::string flood_lindle_file() { return build_dir() + "/testbed/lindle/lindle"; }
std::string flood_url_check_file() { return build_dir() + "/testbed/url_check/url-check"; }

// The stand-in Lindle at `socket`, with a table of one infected URL, and `args`.
std::vector<std::string> flood_lindle_argv(temp_dir_t& dir, const std::string& socket,
                                           const std::vector<std::string>& args)
{
  std::vector<std::string> argv = {flood_lindle_file(), "--socket", socket, "--quiet", "--table",
                                   dir.write("urls.table", "http://infected.example/ 1\n")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Node a, serving the stand-in Lindle and listening at `port`, and node b,
// whose URL uplink is node a; each logging at `level`.
std::string url_node_common(const std::string& level)
{
  return "log_level: " + level + "\nactual_log { type: STDERR }\nurl_channel: true\ntrusted_group: \"" + own_group() +
         "\"\nlindle_adaptor_path: \"@DIR@/lindle-adaptor.sock\"\n";
}
std::string serving_node_config(const std::string& level, unsigned short port)
{
  return url_node_common(level) + "rsa_key_path: \"" + pki("rsa.key") + "\"\n" +
         "listen_address { socket { address: \"127.0.0.1\" port: " + std::to_string(port) + " } }\n";
}
std::string requesting_node_config(const std::string& level, unsigned short port)
{
  return url_node_common(level) + "url_uplink { socket { address: \"127.0.0.1\" port: " + std::to_string(port) +
         " } }\n";
}

// The stand-in Lindle with `lindle_args`, node a serving it at a port of its
// own and node b, whose URL uplink node a is, each logging at its level:
// the nodes of every URL test.
struct url_nodes_t {
  url_nodes_t(const std::vector<std::string>& lindle_args, const std::string& serving_level,
              const std::string& requesting_level)
      : lindle(flood_lindle_argv(dir, dir.path() + "/lindle.sock", lindle_args)),
        a(serving_node_config(serving_level, port), {"--lindle-socket", dir.path() + "/lindle.sock"}),
        b(requesting_node_config(requesting_level, port))
  {
  }

  // Lindle listens, both nodes are ready and node b takes local clients.
  ::testing::AssertionResult up()
  {
    if (!lindle.wait_for_out("lindle: listening at "))
      return ::testing::AssertionFailure() << lindle.out() << lindle.err();
    if (!a.process().wait_for_err(ready_line)) return ::testing::AssertionFailure() << a.err();
    if (!b.process().wait_for_err(ready_line) || !b.process().wait_for_err("accepting local clients at " + adaptor()))
      return ::testing::AssertionFailure() << b.err();
    return ::testing::AssertionSuccess();
  }

  std::string adaptor() const { return b.dir() + "/lindle-adaptor.sock"; }
  std::vector<process_t*> all() { return {&lindle, &a.process(), &b.process()}; }

  temp_dir_t dir;
  const unsigned short port = free_port();
  process_t lindle;
  stand_in_run_t a;
  stand_in_run_t b;
};

// Frames of `count` checks of `url` as a local client sends them.
std::string local_check_frames(std::size_t count, const std::string& url)
{
  std::string frames;
  for (std::size_t n = 1; n <= count; ++n) {
    lq::ClientMessage message;
    message.set_tag(lq::ClientMessage::CHECK_URL_REQUEST);
    message.set_serial(static_cast<std::uint32_t>(n));
    message.set_raw_url(url);
    const std::string body = message.SerializeAsString();
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int b = 0; b < 4; ++b) frames.push_back(static_cast<char>(size >> (8 * b)));
    frames += body;
  }
  return frames;
}

// What run_local_checks tells once it has written all its frames (unless
// it repeats them).
inline constexpr char local_checks_written_report = 'W';

// What run_local_checks tells for each answer with a result it reads, when
// asked to.
inline constexpr char local_check_answered_report = 'A';

// A local client of its own uid that writes `frames`, once or over and over
// (`repeat`), and reads the answers as they come, until `control` closes;
// with `report_answers` it tells each answer with a result, not an error (a
// finite few: the report pipe holds 64 KiB between two looks).
[[noreturn]] void run_local_checks(const std::string& path, const std::string& frames, bool repeat, int control,
                                   int report, bool report_answers = false)
{
  const int fd = connect_local(path, SOCK_NONBLOCK);
  if (fd < 0) {
    static_cast<void>(::write(report, &uid_process_t::failed_report, 1));
    ::_exit(1);
  }
  std::size_t written = 0;
  char answers[65536];
  // Of the answer being read: the bytes of its length read, its length,
  // and its body as far as it came.
  std::size_t length_read = 0;
  std::uint32_t length = 0;
  std::string body;
  for (;;) {
    const bool more = repeat || written < frames.size();
    pollfd polled[2] = {{fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0}, {control, POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) continue;
    if (polled[1].revents != 0) ::_exit(0);
    if ((polled[0].revents & POLLERR) != 0) ::_exit(0);
    if ((polled[0].revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, frames.data() + written, frames.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (repeat) written %= frames.size();
      else if (n > 0 && written == frames.size())
        static_cast<void>(::write(report, &local_checks_written_report, 1));
    }
    if ((polled[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = ::read(fd, answers, sizeof answers);
    if (n == 0) ::_exit(0);
    // Each answer is a frame: its length (4 bytes, little-endian), then its body.
    for (ssize_t at = 0; report_answers && at < n;) {
      if (length_read < 4) {
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(answers[at++])) << (8 * length_read);
        ++length_read;
      } else {
        const std::size_t taken = std::min<std::size_t>(length - body.size(), static_cast<std::size_t>(n - at));
        body.append(answers + at, taken);
        at += static_cast<ssize_t>(taken);
      }
      if (length_read < 4 || body.size() < length) continue;
      lq::ServerMessage answer;
      if (answer.ParseFromString(body) && answer.has_url_result() && answer.url_result().error() == 0)
        static_cast<void>(::write(report, &local_check_answered_report, 1));
      body.clear();
      length_read = 0;
      length = 0;
    }
  }
}

// The checks the stand-in Lindle has received, from its count lines.
std::size_t lindle_received(const std::string& out)
{
  const std::string mark = "lindle: ";
  const auto at = out.rfind(mark);
  return at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + mark.size(), nullptr, 10);
}

// The checks the stand-in Lindle holds, read and not answered, from its
// last count line ("lindle: N requests, M answers").
std::size_t lindle_holding(const std::string& out)
{
  const std::string mark = "lindle: ";
  const auto line = out.rfind(mark);
  if (line == std::string::npos) return 0;
  char* end = nullptr;
  const std::size_t requests = std::strtoul(out.c_str() + line + mark.size(), &end, 10);
  const std::string answers = " requests, ";
  if (out.compare(end - out.c_str(), answers.size(), answers) != 0) return 0;
  const std::size_t answered = std::strtoul(end + answers.size(), nullptr, 10);
  return requests > answered ? requests - answered : 0;
}

// Local clients that keep `under_way` checks each under way at `socket`,
// on a thread of their own, of `url`.
class local_check_flood_t {
public:
  local_check_flood_t(const std::string& socket, std::size_t connections, std::size_t under_way,
                      std::string url = "http://infected.example/")
      : url_(std::move(url))
  {
    thread_.post([this, socket, connections, under_way] {
      for (std::size_t c = 0; c < connections; ++c) {
        clients_.push_back(std::make_unique<testbed::url_check_client_t>(thread_.io(), socket));
        for (std::size_t n = 0; n < under_way; ++n) ask(*clients_.back());
      }
    });
  }
  ~local_check_flood_t()
  {
    thread_.stop([this] { clients_.clear(); });
  }

  std::atomic<std::size_t> answered{0};
  // Failed: past their deadline while they waited behind their own uid's.
  std::atomic<std::size_t> failed{0};
  // Answered with anything but the infected URL's category.
  std::atomic<std::size_t> wrong{0};

private:
  void ask(testbed::url_check_client_t& client)
  {
    client.check({url_, {}, {}}, [this, &client](const lq::UrlResult& result) {
      if (result.error() != 0) ++failed;
      else if (result.categories_size() != 1 || result.categories(0) != 1) ++wrong;
      ++answered;
      ask(client);
    });
  }

  const std::string url_;
  peer_thread_t thread_;
  std::vector<std::unique_ptr<testbed::url_check_client_t>> clients_;
};

}  // namespace
}  // namespace vx::test
