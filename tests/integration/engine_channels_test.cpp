// The real zelta-vexad serving ENGINE while one peer source holds every
// ENGINE channel its links may carry on 80 links (20,225 channels, fewer
// than the 24,704 one source may hold), and floods one aux session on one
// of them with small Data messages: its loop still answers a local client
// within half a second of its running while the Data come, and again while
// all those links close at once (unsanitized). What a channel's event
// costs must not grow with the channels its source holds: the node's CPU
// time per Data with all the channels open stays near what it was with one,
// and so does its CPU time per channel opened, from the first wave of links
// to the last.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/channel_holder.hpp"
#include "integration/engine_peer.hpp"
#include "integration/local_pinger.hpp"
#include "integration/pinged_node.hpp"
#include "integration/process.hpp"
#include "integration/process_memory.hpp"
#include "integration/stand_in_run.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/link/link.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/peer_channels.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using vx::link::node_id_t;

double seconds_between(clock_type::time_point from, clock_type::time_point to)
{
  return std::chrono::duration<double>(to - from).count();
}

// An ENGINE channel holder whose sending channel counts the Info messages
// about the engine, and the aux alarms, it gets.
class engine_holder_t : public channel_holder_t {
public:
  engine_holder_t(unsigned short port, const std::string& source)
      : channel_holder_t(port, source, channel::engine::channel_type())
  {
    on_message = [this](boost::asio::const_buffer data) {
      const auto message =
          channel::engine::parse_uplink_message(data.data(), static_cast<std::uint32_t>(data.size()));
      if (message.has_info() && message.info().has_ql_info()) ++informed_;
      if (message.has_aux() && message.aux().has_alarm()) ++aux_alarms_;
    };
  }

  std::size_t informed() const { return informed_; }
  std::size_t aux_alarms() const { return aux_alarms_; }

private:
  std::atomic<std::size_t> informed_{0};
  std::atomic<std::size_t> aux_alarms_{0};
};

std::string client_frame(const channel::engine::ClientMessage& message) { return message.SerializeAsString(); }

std::string aux_start_frame(const std::string& id, std::uint64_t size)
{
  channel::engine::ClientMessage message;
  message.mutable_aux()->set_id(id);
  message.mutable_aux()->mutable_start_session()->set_file_size(size);
  return client_frame(message);
}

std::string aux_data_frame(const std::string& id, std::uint64_t offset, const std::string& bytes)
{
  channel::engine::ClientMessage message;
  message.mutable_aux()->set_id(id);
  message.mutable_aux()->mutable_data()->set_offset(offset);
  message.mutable_aux()->mutable_data()->set_buf(bytes);
  return client_frame(message);
}

// Answered with an Info once every message before it is handled.
std::string subscribe_frame()
{
  channel::engine::ClientMessage message;
  message.mutable_subscribe();
  return client_frame(message);
}

std::size_t entries_in(const std::string& folder)
{
  std::size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++n;
  return n;
}

// What the node's loop may keep a local client waiting, in its own running
// time, whatever the peers do: far above what a turn of its loop takes
// while the Data come.
constexpr double worst_round_trip = 0.5;
// How much more of the node's CPU an event may take with all the source's
// channels open than with few: an event whose cost grows with them takes
// hundreds of times more; one that does not, about as much.
constexpr double most_cost_growth = 4;

TEST(engine_channels, one_source_holding_every_channel_it_may_leaves_local_clients_answered_at_once)
{
  constexpr std::size_t per_link = vx::link::link_t::max_channels;
  constexpr std::size_t links = std::min<std::size_t>(80, 1 + (vx::link::max_channels_of_one_source - 1) / per_link);
  // Fewer at once than the handshakes a source may have under way.
  constexpr std::size_t wave = 16;
  constexpr std::size_t data_messages = 20000;
  constexpr std::uint64_t aux_size = 1 << 20;
  // Deadlines by which the node must be done, so that a node whose work
  // grows with the channels fails here instead of running on.
  constexpr auto opening_deadline = 240s;
  constexpr auto data_deadline = 120s;
  constexpr auto closing_deadline = 90s;

  const unsigned short port = free_port();
  serving_options_t options;
  options.engine_info = true;
  pinged_node_t pinged;
  ASSERT_NO_FATAL_FAILURE(start_pinged_node(pinged, port, options));
  stand_in_run_t& a = pinged.node();
  const pid_t daemon = pinged.daemon;
  local_pinger_t& pinger = *pinged.pinger;
  const auto wait = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout = patience) {
    return pinged.wait(done, timeout);
  };
  const std::string temp = a.dir() + "/tmp";
  const int idle_descriptors = open_descriptors(daemon);
  const std::size_t idle_entries = entries_in(temp);

  // The node's CPU time per Data on one aux session, sent in one go, and
  // whether all were handled by the deadline.
  engine_holder_t holder(port, "127.0.0.2");
  std::vector<std::string> data;
  data.reserve(data_messages + 1);
  const std::string bytes(16, 'd');
  for (std::size_t n = 0; n < data_messages; ++n)
    data.push_back(aux_data_frame("flood", (n * bytes.size()) % aux_size, bytes));
  data.push_back(subscribe_frame());
  std::size_t fences = 0;
  const auto flood = [&](const char* when) {
    const double cpu_at_sending = cpu_seconds(daemon);
    pinger.take_worst();
    const auto sending = clock_type::now();
    holder.send(data);
    const bool handled = wait([&] { return holder.informed() >= fences + 1; }, data_deadline);
    fences += handled ? 1 : 0;
    const double cpu_per_message = (cpu_seconds(daemon) - cpu_at_sending) / data_messages;
    const auto worst_sending = pinger.take_worst();
    std::cout << data_messages << " aux Data " << when << " handled " << (handled ? "" : "NOT ALL ") << "in "
              << seconds_between(sending, clock_type::now()) << " s, " << cpu_per_message * 1e6
              << " us of the node's CPU each; worst local round trip meanwhile " << worst_sending.wall << " s, "
              << worst_sending.running << " s of the node's running\n";
    EXPECT_TRUE(handled) << log_tail(a.err());
    EXPECT_LE(worst_sending.running, worst_round_trip) << when;
    return cpu_per_message;
  };

  // The reference: one link with one channel and one aux session on it,
  // open before the Data come.
  holder.open(node_id_t{0x5C4A0000}, 1, 1);
  ASSERT_TRUE(wait([&] { return holder.settled(); })) << log_tail(a.err());
  ASSERT_EQ(holder.opened(), 1u) << log_tail(a.err());
  holder.send({aux_start_frame("flood", aux_size), subscribe_frame()});
  ASSERT_TRUE(wait([&] { return holder.informed() >= 1; })) << log_tail(a.err());
  ASSERT_EQ(holder.aux_alarms(), 0u) << log_tail(a.err());
  fences = 1;
  const double alone = flood("with one channel");

  // The source's other links in waves, every channel each may carry.
  const auto opening = clock_type::now();
  const double cpu_at_opening = cpu_seconds(daemon);
  std::vector<double> cpu_per_channel;
  pinger.take_worst();
  for (std::size_t opened = 1; opened < links; opened += wave) {
    const std::size_t count = std::min(wave, links - opened);
    const std::size_t before = holder.opened();
    const double cpu_at_wave = cpu_seconds(daemon);
    holder.open(node_id_t{static_cast<std::uint32_t>(0x5C4A0000 + opened)}, count, per_link);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opening + opening_deadline -
                                                                            clock_type::now());
    ASSERT_TRUE(wait([&] { return holder.settled(); }, std::max(left, std::chrono::milliseconds(0))))
        << holder.opened() << " channels open, " << holder.refused() << " refused after "
        << seconds_between(opening, clock_type::now()) << " s\n"
        << log_tail(a.err());
    cpu_per_channel.push_back((cpu_seconds(daemon) - cpu_at_wave) / static_cast<double>(holder.opened() - before));
  }
  std::cout << holder.opened() << " channels open over " << links << " links in "
            << seconds_between(opening, clock_type::now()) << " s, " << cpu_seconds(daemon) - cpu_at_opening
            << " s of the node's CPU (" << cpu_per_channel.front() * 1e6 << " us a channel in the first wave, "
            << cpu_per_channel.back() * 1e6 << " us in the last); worst local round trip meanwhile "
            << pinger.take_worst().wall << " s; node " << mib(resident_bytes(daemon)) << " MiB resident\n";
  ASSERT_EQ(holder.opened(), 1 + (links - 1) * per_link) << holder.refused() << " refused\n" << log_tail(a.err());
  EXPECT_LE(cpu_per_channel.back(), most_cost_growth * cpu_per_channel.front())
      << "a channel's opening costs more the more channels its source holds";

  const double beside_all = flood("with all the channels open");
  EXPECT_EQ(holder.aux_alarms(), 0u) << "the aux session was dropped\n" << log_tail(a.err());
  EXPECT_LE(beside_all, most_cost_growth * alone) << "a Data costs more the more channels its source holds";

  // All the source's links close at once: every channel and the aux file
  // go, and local clients are still answered meanwhile.
  pinger.take_worst();
  const auto closing = clock_type::now();
  holder.close_all();
  const bool closed = wait(
      [&] { return open_descriptors(daemon) <= idle_descriptors && entries_in(temp) <= idle_entries; },
      closing_deadline);
  const std::size_t answered = pinger.answered();
  // A round trip begun once all had gone: a stall of the last turns is seen.
  ASSERT_TRUE(wait([&] { return pinger.answered() >= answered + 2; })) << log_tail(a.err());
  const auto worst_closing = pinger.take_worst();
  std::cout << "links " << (closed ? "" : "NOT ALL ") << "closed in " << seconds_between(closing, clock_type::now())
            << " s; worst local round trip meanwhile " << worst_closing.wall << " s, " << worst_closing.running
            << " s of the node's running\n";
  EXPECT_TRUE(closed) << open_descriptors(daemon) << " descriptors, " << idle_descriptors << " when idle; "
                      << entries_in(temp) << " files in the temporary folder, " << idle_entries << " when idle";
  if (closing_round_trips_checked) {
    EXPECT_LE(worst_closing.running, worst_round_trip);
  }

  expect_clean_stop(a);
}

}  // namespace
}  // namespace vx::test
