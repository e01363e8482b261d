// A flood of URL checks at the real zelta-vexad, from one source over 16
// links (a new key per link) and from 16 sources with a link each, each
// link keeping thousands of checks under way, at a stand-in Lindle that
// reads everything at once and at one that answers 850 checks a second. An
// honest node from another source has every check answered, none with an
// error, and the serving node's resident size stays bounded: the flood's
// checks count for their sources until answered, and Lindle is given them
// by turns of source.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/peer_links.hpp"
#include "integration/process.hpp"
#include "integration/process_memory.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "integration/uid_process.hpp"
#include "lindle_client_ipc.pb.h"
#include "url_channel.pb.h"
#include "url_check/url_check_client.hpp"
#include "vx/channel/url/channel_type.hpp"
#include "vx/link/node_id.hpp"

namespace vx::test {
namespace {

using tcp = boost::asio::ip::tcp;
using vx::link::node_id_t;

// What every flooding link keeps under way, sent and not answered: far more
// than the node lets a source hold.
constexpr std::size_t checks_under_way = 8192;
// Sent again each time this many answers came back.
constexpr std::size_t refill = 256;

struct flood_counts_t {
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> errors{0};
  // Links lost, and flooding again over a new link.
  std::atomic<std::size_t> relinked{0};
};

// One link holding one URL channel that it keeps full of checks of 100-byte
// URLs.
class flood_link_t : public sourced_link_t {
public:
  flood_link_t(boost::asio::io_context& io, std::shared_ptr<const vx::link::client_credentials_t> credentials,
               flood_counts_t& counts)
      : sourced_link_t(io, std::move(credentials), channel::url::channel_type), io_(io), counts_(counts)
  {
  }

  void start(const boost::asio::ip::address& source, const tcp::endpoint& endpoint)
  {
    source_ = source;
    endpoint_ = endpoint;
    open(source, endpoint, [this](std::unique_ptr<io::message_stream_t> stream) {
      if (!stream) {
        ++counts_.refused;
        return;
      }
      stream_ = std::move(stream);
      ++counts_.opened;
    });
  }

  // Fills the channel, once open, and keeps it full.
  void flood()
  {
    if (!stream_) return;
    send(checks_under_way);
    receive();
  }

private:
  void send(std::size_t count)
  {
    auto messages = std::make_shared<std::vector<std::string>>();
    std::list<boost::asio::const_buffer> buffers;
    messages->reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
      channel::url::ClientMessage message;
      auto* check = message.mutable_check_url();
      check->set_serial(++serial_);
      std::string url = "http://flood.example/" + std::to_string(serial_) + "/";
      url.resize(100, 'f');
      check->set_url(url);
      messages->push_back(message.SerializeAsString());
      buffers.push_back(boost::asio::buffer(messages->back()));
    }
    stream_->send(std::move(buffers), wrap([messages](std::exception_ptr) {}));
  }

  void receive()
  {
    stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer data) {
      if (error) return relink();
      channel::url::UplinkMessage answer;
      if (answer.ParseFromArray(data.data(), static_cast<int>(data.size())) && answer.has_error()) ++counts_.errors;
      ++counts_.answered;
      if (++since_refill_ == refill) {
        since_refill_ = 0;
        send(refill);
      }
      receive();
    }));
  }

  // The node ends a link it hears nothing from for 4 s: on a loaded machine
  // this thread may be kept from running that long. The flood goes on over a
  // new link (none once the node has stopped).
  void relink()
  {
    boost::asio::post(io_, wrap([this] {
      stream_.reset();
      ++counts_.relinked;
      open(source_, endpoint_, [this](std::unique_ptr<io::message_stream_t> stream) {
        if (!stream) return;
        stream_ = std::move(stream);
        since_refill_ = 0;
        flood();
      });
    }));
  }

  boost::asio::io_context& io_;
  flood_counts_t& counts_;
  boost::asio::ip::address source_;
  tcp::endpoint endpoint_;
  std::unique_ptr<io::message_stream_t> stream_;
  std::uint32_t serial_ = 0;
  std::size_t since_refill_ = 0;
};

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

// Twelve checks of an infected URL by a local client of the requesting
// node's adaptor at `adaptor`, made while the others in `all` go on: every
// one answered with its category, none with an error.
void expect_honest_checks_answered(const std::string& adaptor, std::vector<process_t*> all, process_t& requesting)
{
  process_t honest({flood_url_check_file(), "--socket", adaptor, "--repeat", "12", "http://infected.example/"});
  all.push_back(&honest);
  ASSERT_TRUE(process_t::wait_all(
      all, [&] { return process_t::count(honest.out() + honest.err(), "url-check: ") >= 12; },
      std::chrono::seconds(120)))
      << honest.out() << honest.err() << requesting.err();
  EXPECT_EQ(honest.wait_exit(), 0);
  std::string expected;
  for (int n = 0; n < 12; ++n) expected += "url-check: http://infected.example/: categories 1\n";
  EXPECT_EQ(honest.out() + honest.err(), expected) << requesting.err();
}

struct flood_case_t {
  std::vector<std::string> lindle_args;
  std::size_t sources;
  std::size_t links;
  // Answers the flood gets before the honest node checks, and after.
  std::size_t before;
};

// The stand-in answering at 850 checks a second (100 for a sanitized node:
// on a loaded machine it reads the flood little faster than 850 a second)
// and holding at most 4,096 unanswered, or reading and answering everything
// as it comes.
const std::vector<std::string> slow_lindle = {"--rate", resident_sizes_checked ? "850" : "100", "--max-backlog",
                                              "4096"};
const std::vector<std::string> fast_lindle = {};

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

void run_flood(const flood_case_t& c)
{
  temp_dir_t dir;
  const std::string socket = dir.path() + "/lindle.sock";
  process_t lindle(flood_lindle_argv(dir, socket, c.lindle_args));
  ASSERT_TRUE(lindle.wait_for_out("lindle: listening at ")) << lindle.out() << lindle.err();

  const unsigned short port = free_port();
  stand_in_run_t a(serving_node_config("LOG_LEVEL_INFO", port), {"--lindle-socket", socket});
  ASSERT_TRUE(a.process().wait_for_err(ready_line)) << a.err();
  stand_in_run_t b(requesting_node_config("LOG_LEVEL_INFO", port));
  ASSERT_TRUE(b.process().wait_for_err(ready_line)) << b.err();
  const pid_t daemon = a.daemon_pid();
  ASSERT_GT(daemon, 0);
  const std::size_t idle = resident_bytes(daemon);

  flood_t flood(port);
  flood.start(c.sources, c.links);
  std::vector<process_t*> all = {&lindle, &a.process(), &b.process()};
  ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.counts.opened + flood.counts.refused == c.sources * c.links; }))
      << a.err();
  EXPECT_EQ(flood.counts.opened, c.sources * c.links) << a.err();
  flood.flood();
  // A sanitized node answers far fewer a second.
  const std::size_t before = resident_sizes_checked ? c.before : std::min<std::size_t>(c.before, 1000);
  ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.counts.answered >= before; }))
      << flood.counts.answered << " answered\n" << lindle.out();
  // The flood comes to hold all its sources may: the node reads it faster
  // than Lindle answers, however loaded the machine.
  ASSERT_TRUE(process_t::wait_all(
      all, [&] { return process_t::count(a.err(), " bytes of its source's checks are under way (") != 0; },
      std::chrono::minutes(5)))
      << flood.counts.answered << " answered, " << flood.counts.relinked << " links lost\n"
      << a.err().substr(0, 4000);

  // The honest node's checks, one after the other, while the flood goes on.
  ASSERT_NO_FATAL_FAILURE(expect_honest_checks_answered(b.dir() + "/lindle-adaptor.sock", all, b.process()));

  // The flood goes on as long again: the node's memory stays bounded.
  const std::size_t answered = flood.counts.answered;
  ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.counts.answered >= answered + before; }))
      << flood.counts.answered << " answered\n" << lindle.out();
  const std::size_t resident = resident_bytes(daemon);
  if (resident_sizes_checked)
    EXPECT_LE(resident, idle + (128u << 20)) << mib(idle) << " MiB idle, " << mib(resident) << " MiB flooded";
  else
    std::cout << mib(idle) << " MiB idle, " << mib(resident) << " MiB flooded\n";
  // The flood's own checks: all answered, none failed for the honest one.
  EXPECT_EQ(flood.counts.errors, 0u);

  expect_clean_stop(a);
  expect_clean_stop(b);
}

TEST(url_flood, one_source_over_16_links_at_a_slow_lindle)
{
  run_flood({slow_lindle, 1, 16, 3000});
}

TEST(url_flood, sixteen_sources_one_link_each_at_a_slow_lindle)
{
  run_flood({slow_lindle, 16, 1, 3000});
}

TEST(url_flood, one_source_over_16_links_at_a_fast_lindle)
{
  run_flood({fast_lindle, 1, 16, 20000});
}

TEST(url_flood, sixteen_sources_one_link_each_at_a_fast_lindle)
{
  run_flood({fast_lindle, 16, 1, 20000});
}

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

// A local client of its own uid that writes `frames` and reads the answers
// as they come, until `control` closes.
[[noreturn]] void run_local_flood(const std::string& path, const std::string& frames, int control, int report)
{
  const int fd = connect_local(path, SOCK_NONBLOCK);
  if (fd < 0) {
    static_cast<void>(::write(report, &uid_process_t::failed_report, 1));
    ::_exit(1);
  }
  std::size_t written = 0;
  char answers[65536];
  for (;;) {
    pollfd polled[2] = {{fd, static_cast<short>(POLLIN | (written < frames.size() ? POLLOUT : 0)), 0},
                        {control, POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) continue;
    if (polled[1].revents != 0) ::_exit(0);
    if ((polled[0].revents & POLLERR) != 0) ::_exit(0);
    if ((polled[0].revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, frames.data() + written, frames.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    if ((polled[0].revents & (POLLIN | POLLHUP)) != 0 && ::read(fd, answers, sizeof answers) == 0) ::_exit(0);
  }
}

// The checks the stand-in Lindle has received, from its count lines.
std::size_t lindle_received(const std::string& out)
{
  const std::string mark = "lindle: ";
  const auto at = out.rfind(mark);
  return at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + mark.size(), nullptr, 10);
}

// One local uid floods a requesting node with checks. Its uplink serves all
// of the node's checks as one source, in the order they come: the node keeps
// only a window of them there and writes the rest by turns of uid, so root's
// checks are answered, none with an error, while the flood waits behind its
// own. With every check written at once, root's would wait behind the whole
// flood at a Lindle answering 850 a second, past their deadline.
TEST(url_flood, a_local_uids_flood_leaves_roots_checks_answered)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the flood needs root to take a uid of its own";
  temp_dir_t dir;
  const std::string socket = dir.path() + "/lindle.sock";
  process_t lindle(flood_lindle_argv(dir, socket, slow_lindle));
  ASSERT_TRUE(lindle.wait_for_out("lindle: listening at ")) << lindle.out() << lindle.err();

  const unsigned short port = free_port();
  stand_in_run_t a(serving_node_config("LOG_LEVEL_INFO", port), {"--lindle-socket", socket});
  ASSERT_TRUE(a.process().wait_for_err(ready_line)) << a.err();
  // No line per check: the flood's are many.
  stand_in_run_t b(requesting_node_config("LOG_LEVEL_NOTICE", port));
  ASSERT_TRUE(b.process().wait_for_err(ready_line)) << b.err();
  const std::string adaptor = b.dir() + "/lindle-adaptor.sock";
  ASSERT_TRUE(b.process().wait_for_err("accepting local clients at " + adaptor)) << b.err();
  // The socket lets the trusted group in, which the flood's uid keeps.
  ASSERT_EQ(::chmod(b.dir().c_str(), 0711), 0);

  // Two minutes of the stand-in's answers.
  const std::string frames = local_check_frames(100000, "http://flood.example/");
  uid_process_t flood(65534, [&](int control, int report) { run_local_flood(adaptor, frames, control, report); });
  std::vector<process_t*> all = {&lindle, &a.process(), &b.process()};
  // The flood is under way: far more written than the uplink answers in
  // the time root's checks take.
  ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.failed() || lindle_received(lindle.out()) >= 2000; }))
      << lindle.out() << b.err();
  ASSERT_FALSE(flood.failed());

  ASSERT_NO_FATAL_FAILURE(expect_honest_checks_answered(adaptor, all, b.process()));

  expect_clean_stop(a);
  expect_clean_stop(b);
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

// A Lindle that answers each check 1.5 s after reading it, working on any
// number at once: the node gives it as many as it works on without them
// queueing there, not the 1,024 that would hold it to 1,024 answers a
// round trip.
const std::vector<std::string> latent_lindle = {"--latency-ms", "1500"};
// More than a window that did not follow Lindle's answers ever gave it.
constexpr std::size_t fixed_window_checks = 1024;

// The serving node's window at a Lindle slow per check: it grows past
// those 1,024 checks, and an honest node's checks are answered meanwhile.
TEST(url_flood, a_lindle_slow_per_check_is_given_more_checks_than_a_fixed_window)
{
  temp_dir_t dir;
  const std::string socket = dir.path() + "/lindle.sock";
  process_t lindle(flood_lindle_argv(dir, socket, latent_lindle));
  ASSERT_TRUE(lindle.wait_for_out("lindle: listening at ")) << lindle.out() << lindle.err();

  const unsigned short port = free_port();
  stand_in_run_t a(serving_node_config("LOG_LEVEL_INFO", port), {"--lindle-socket", socket});
  ASSERT_TRUE(a.process().wait_for_err(ready_line)) << a.err();
  stand_in_run_t b(requesting_node_config("LOG_LEVEL_INFO", port));
  ASSERT_TRUE(b.process().wait_for_err(ready_line)) << b.err();

  // Four links of one source keep far more checks under way than Lindle is given.
  flood_t flood(port);
  flood.start(1, 4);
  std::vector<process_t*> all = {&lindle, &a.process(), &b.process()};
  ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.counts.opened + flood.counts.refused == 4; })) << a.err();
  ASSERT_EQ(flood.counts.opened, 4u) << a.err();
  flood.flood();
  std::size_t most = 0;
  ASSERT_TRUE(process_t::wait_all(
      all,
      [&] {
        most = std::max(most, lindle_holding(lindle.out()));
        return most > fixed_window_checks;
      },
      std::chrono::minutes(3)))
      << "Lindle held " << most << " checks at most\n"
      << lindle.out().substr(lindle.out().size() > 2000 ? lindle.out().size() - 2000 : 0);

  ASSERT_NO_FATAL_FAILURE(expect_honest_checks_answered(b.dir() + "/lindle-adaptor.sock", all, b.process()));
  EXPECT_EQ(flood.counts.errors, 0u);
  expect_clean_stop(a);
  expect_clean_stop(b);
}

// Local clients that keep `under_way` checks each under way at `socket`,
// on a thread of their own.
class local_check_flood_t {
public:
  local_check_flood_t(const std::string& socket, std::size_t connections, std::size_t under_way)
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
  // Answered with anything but their category.
  std::atomic<std::size_t> wrong{0};

private:
  void ask(testbed::url_check_client_t& client)
  {
    client.check({"http://infected.example/", {}, {}}, [this, &client](const lq::UrlResult& result) {
      if (result.error() != 0) ++failed;
      else if (result.categories_size() != 1 || result.categories(0) != 1) ++wrong;
      ++answered;
      ask(client);
    });
  }

  peer_thread_t thread_;
  std::vector<std::unique_ptr<testbed::url_check_client_t>> clients_;
};

// The requesting node's window at its uplink, whose Lindle is slow per
// check: its own checks, of one uid, go past those 1,024 too. The uid keeps
// more checks under way than are answered in the time a check may wait:
// while the windows grow, those that wait too long behind the uid's own fail,
// which costs only that uid; the others are answered with their category.
TEST(url_flood, a_requesting_nodes_own_checks_at_a_lindle_slow_per_check_are_not_held_to_a_fixed_window)
{
  temp_dir_t dir;
  const std::string socket = dir.path() + "/lindle.sock";
  process_t lindle(flood_lindle_argv(dir, socket, latent_lindle));
  ASSERT_TRUE(lindle.wait_for_out("lindle: listening at ")) << lindle.out() << lindle.err();

  const unsigned short port = free_port();
  stand_in_run_t a(serving_node_config("LOG_LEVEL_INFO", port), {"--lindle-socket", socket});
  ASSERT_TRUE(a.process().wait_for_err(ready_line)) << a.err();
  // No line per check: they are many.
  stand_in_run_t b(requesting_node_config("LOG_LEVEL_NOTICE", port));
  ASSERT_TRUE(b.process().wait_for_err(ready_line)) << b.err();
  const std::string adaptor = b.dir() + "/lindle-adaptor.sock";
  ASSERT_TRUE(b.process().wait_for_err("accepting local clients at " + adaptor)) << b.err();

  std::vector<process_t*> all = {&lindle, &a.process(), &b.process()};
  std::size_t most = 0;
  {
    local_check_flood_t flood(adaptor, 4, 1024);
    ASSERT_TRUE(process_t::wait_all(
        all,
        [&] {
          most = std::max(most, lindle_holding(lindle.out()));
          return most > fixed_window_checks;
        },
        std::chrono::minutes(3)))
        << "Lindle held " << most << " checks at most, " << flood.answered << " answered\n"
        << b.err().substr(0, 4000);
    const std::size_t answered = flood.answered;
    ASSERT_TRUE(process_t::wait_all(all, [&] { return flood.answered >= answered + 1000; }));
    EXPECT_EQ(flood.wrong, 0u);
    std::cout << flood.answered << " answered, " << flood.failed << " of them past their deadline\n";
  }
  expect_clean_stop(a);
  expect_clean_stop(b);
}

// A local client of a uid of its own that writes `frames` over and over,
// reading the answers as they come, until `control` closes.
[[noreturn]] void run_local_stream(const std::string& path, const std::string& frames, int control, int report)
{
  const int fd = connect_local(path, SOCK_NONBLOCK);
  if (fd < 0) {
    static_cast<void>(::write(report, &uid_process_t::failed_report, 1));
    ::_exit(1);
  }
  std::size_t written = 0;
  char answers[65536];
  for (;;) {
    pollfd polled[2] = {{fd, POLLIN | POLLOUT, 0}, {control, POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) continue;
    if (polled[1].revents != 0) ::_exit(0);
    if ((polled[0].revents & POLLERR) != 0) ::_exit(0);
    if ((polled[0].revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, frames.data() + written, frames.size() - written, MSG_NOSIGNAL);
      if (n > 0) written = (written + static_cast<std::size_t>(n)) % frames.size();
    }
    if ((polled[0].revents & (POLLIN | POLLHUP)) != 0 && ::read(fd, answers, sizeof answers) == 0) ::_exit(0);
  }
}

// On a requesting node, one uid streams checks of 1,000-byte URLs on two
// connections without end while root checks three URLs of 250 KiB: each of
// root's is written in root's turn, beside the stream's share of the window
// at the uplink, and answered; none waits for the stream to stop, nor runs
// into its deadline (EC_NO_LINDLE after 90 s).
TEST(url_flood, a_long_check_is_answered_while_another_uid_streams_short_ones)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the stream needs root to take a uid of its own";
  temp_dir_t dir;
  const std::string socket = dir.path() + "/lindle.sock";
  process_t lindle(flood_lindle_argv(dir, socket, {}));
  ASSERT_TRUE(lindle.wait_for_out("lindle: listening at ")) << lindle.out() << lindle.err();

  const unsigned short port = free_port();
  stand_in_run_t a(serving_node_config("LOG_LEVEL_NOTICE", port), {"--lindle-socket", socket});
  ASSERT_TRUE(a.process().wait_for_err(ready_line)) << a.err();
  stand_in_run_t b(requesting_node_config("LOG_LEVEL_NOTICE", port));
  ASSERT_TRUE(b.process().wait_for_err(ready_line)) << b.err();
  const std::string adaptor = b.dir() + "/lindle-adaptor.sock";
  ASSERT_TRUE(b.process().wait_for_err("accepting local clients at " + adaptor)) << b.err();
  ASSERT_EQ(::chmod(b.dir().c_str(), 0711), 0);

  std::string url = "http://stream.example/";
  url.resize(1000, 's');
  const std::string frames = local_check_frames(10000, url);
  std::vector<std::unique_ptr<uid_process_t>> streams;
  for (int n = 0; n < 2; ++n)
    streams.push_back(std::make_unique<uid_process_t>(
        65534, [&](int control, int report) { run_local_stream(adaptor, frames, control, report); }));
  std::vector<process_t*> all = {&lindle, &a.process(), &b.process()};
  // The stream fills its share of the window: far more under way than it has answered.
  ASSERT_TRUE(process_t::wait_all(all, [&] { return lindle_received(lindle.out()) >= 20000; })) << lindle.out();
  for (const auto& stream : streams) ASSERT_FALSE(stream->failed());

  boost::asio::io_context io;
  testbed::url_check_client_t root(io, adaptor);
  const std::string long_url = "http://long.example/" + std::string(250 * 1024, 'l');
  const auto made = std::chrono::steady_clock::now();
  std::vector<lq::UrlResult> results;
  std::vector<double> took;
  for (int n = 0; n < 3; ++n)
    root.check({long_url, {}, {}}, [&](const lq::UrlResult& result) {
      results.push_back(result);
      took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());
    });
  // Past the uplink's deadline for a check: one that waits for the stream
  // to stop fails at it.
  ASSERT_TRUE(process_t::wait_all(
      all,
      [&] {
        io.poll();
        return results.size() == 3 || !root.open();
      },
      std::chrono::minutes(2)))
      << results.size() << " of root's checks answered";
  ASSERT_EQ(results.size(), 3u) << root.ended();
  for (std::size_t n = 0; n < results.size(); ++n) {
    EXPECT_EQ(results[n].error(), 0) << testbed::describe(results[n]);
    std::cout << "root's check " << n + 1 << " answered in " << took[n] << " s\n";
  }
  // The stream went on meanwhile.
  const std::size_t received = lindle_received(lindle.out());
  ASSERT_TRUE(process_t::wait_all(all, [&] { return lindle_received(lindle.out()) > received + 1000; }));
  for (const auto& stream : streams) EXPECT_FALSE(stream->failed());

  expect_clean_stop(a);
  expect_clean_stop(b);
}

}  // namespace
}  // namespace vx::test
