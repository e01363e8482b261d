// The real zelta-vexad bounds the channels peers hold for the node as a
// whole and shares them by source: one source that opens every ENGINE
// channel its links may carry, on as many links as it may hold, is refused
// past its share with "resource shortage" while its links stay up; what
// its channels hold stays within the budget named for the channels of all
// peers; and another source still opens every channel it is sure of. When
// all the first source's links close at once, the node's loop still
// answers a local client within 0.1 s of its own running.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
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
#include "vx/link/link_gate.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/peer_channels.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using vx::link::node_id_t;

// A turn of the node's loop, in its own running time, while a source's
// links all close: the closing goes in batches that each take a few
// milliseconds.
constexpr double worst_running_at_close = 0.1;

// What is left of `deadline` from `since`.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point since, std::chrono::seconds deadline)
{
  const auto left = since + deadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), 0ms);
}

TEST(channel_share, a_source_is_refused_past_its_share_and_another_still_opens_the_channels_it_is_sure_of)
{
  constexpr std::size_t links = vx::link::max_links_of_one_source;
  constexpr std::size_t per_link = vx::link::link_t::max_channels;
  // Fewer at once than the handshakes a source may have under way; as many
  // links' channels at once.
  constexpr std::size_t wave = 16;
  constexpr auto linking_deadline = 240s;
  constexpr auto opening_deadline = 240s;
  constexpr auto closing_deadline = 90s;

  const unsigned short port = free_port();
  pinged_node_t pinged;
  ASSERT_NO_FATAL_FAILURE(start_pinged_node(pinged, port));
  stand_in_run_t& a = pinged.node();
  const pid_t daemon = pinged.daemon;
  local_pinger_t& pinger = *pinged.pinger;
  const std::size_t resident_idle = resident_bytes(daemon);

  // Every link the first source may hold, one channel on each.
  channel_holder_t first(port, "127.0.0.2", channel::engine::channel_type());
  const auto linking = std::chrono::steady_clock::now();
  for (std::size_t linked = 0; linked < links; linked += wave) {
    first.open(node_id_t{static_cast<std::uint32_t>(0x5C5A0000 + linked)}, std::min(wave, links - linked), 1);
    ASSERT_TRUE(pinged.wait([&] { return first.settled(); }, time_left(linking, linking_deadline)))
        << first.opened() << " links with their channel after "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - linking).count() << " s\n"
        << log_tail(a.err());
  }
  ASSERT_EQ(first.opened(), links) << log_tail(a.err());
  const std::size_t resident_linked = resident_bytes(daemon);

  // Every other channel those links may carry, in waves: past its share
  // each is refused, and nothing else of the source goes.
  const auto opening = std::chrono::steady_clock::now();
  for (std::size_t from = 0; from < links; from += wave) {
    first.open_more(from, std::min(wave, links - from), per_link - 1);
    ASSERT_TRUE(pinged.wait([&] { return first.settled(); }, time_left(opening, opening_deadline)))
        << first.opened() << " open, " << first.refused() << " refused of " << first.asked() << "\n"
        << log_tail(a.err());
  }
  const std::size_t resident_full = resident_bytes(daemon);
  const std::size_t channels = first.opened() - links;
  std::cout << first.opened() << " channels open on " << links << " links, " << first.refused()
            << " refused; the node's resident size " << mib(resident_idle) << " MiB idle, " << mib(resident_linked)
            << " MiB with the links, " << mib(resident_full) << " MiB with all the channels: "
            << (resident_full - std::min(resident_full, resident_linked)) / std::max<std::size_t>(channels, 1)
            << " bytes an idle channel, against the " << vx::link::idle_channel_bytes << " the bound counts\n";
  EXPECT_EQ(first.opened(), vx::link::max_channels_of_one_source) << log_tail(a.err());
  EXPECT_EQ(first.refused(), links * per_link - vx::link::max_channels_of_one_source);
  const auto seen = first.links_seen();
  EXPECT_EQ(seen.up, links) << "a refused channel closed its link";
  EXPECT_FALSE(seen.refusals.empty());
  for (const auto& refusal : seen.refusals) EXPECT_EQ(refusal, "resource shortage");
  EXPECT_NE(a.err().find("refusing channel " + channel::engine::channel_type().name +
                         " of source 127.0.0.2: its source holds its share of the channels peers may hold"),
            std::string::npos)
      << log_tail(a.err());
  if (resident_sizes_checked) {
    EXPECT_LE(resident_full - std::min(resident_full, resident_idle), vx::link::peer_channel_budget)
        << "the links and channels of one source hold more than all peers' channels may";
  }

  // A second source still opens every channel it is sure of, on one link.
  channel_holder_t second(port, "127.0.0.3", channel::engine::channel_type());
  second.open(node_id_t{0x5C5B0000}, 1, vx::link::guaranteed_source_channels);
  ASSERT_TRUE(pinged.wait([&] { return second.settled(); })) << log_tail(a.err());
  EXPECT_EQ(second.opened(), vx::link::guaranteed_source_channels) << log_tail(a.err());
  const int descriptors_with_both = open_descriptors(daemon);

  // All the first source's links close at once; the node answers a local
  // client meanwhile as it does idle.
  pinger.take_worst();
  const auto closing = std::chrono::steady_clock::now();
  first.close_all();
  const bool closed = pinged.wait(
      [&] { return open_descriptors(daemon) <= descriptors_with_both - static_cast<int>(links); }, closing_deadline);
  const std::size_t answered = pinger.answered();
  // A round trip begun once all had gone: a stall of the last turns is seen.
  ASSERT_TRUE(pinged.wait([&] { return pinger.answered() >= answered + 2; })) << log_tail(a.err());
  const auto worst = pinger.take_worst();
  std::cout << "links " << (closed ? "" : "NOT ALL ") << "closed in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count()
            << " s; worst local round trip meanwhile " << worst.wall << " s, " << worst.running
            << " s of the node's running\n";
  EXPECT_TRUE(closed) << open_descriptors(daemon) << " descriptors, " << descriptors_with_both
                      << " with both sources' links";
  if (closing_round_trips_checked) {
    EXPECT_LE(worst.running, worst_running_at_close);
  }

  expect_clean_stop(a);
}

}  // namespace
}  // namespace vx::test
