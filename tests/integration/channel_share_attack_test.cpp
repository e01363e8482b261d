// What hostile sources can do with the channels peers may hold here, on the
// real zelta-vexad: what an idle channel of each kind holds against what the
// bound counts for it; sources that fill the node never close a channel of
// an honest node, nor keep a newcomer from the channels it is sure of, nor
// stall the loop when all their links close at once; and what a source held
// is all given back when its links go, however they went.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/channel_holder.hpp"
#include "integration/local_pinger.hpp"
#include "integration/pinged_node.hpp"
#include "integration/process.hpp"
#include "integration/process_memory.hpp"
#include "integration/stand_in_run.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/url/channel_type.hpp"
#include "vx/link/link.hpp"
#include "vx/link/peer_channels.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using vx::link::node_id_t;

constexpr std::size_t channels_a_link = vx::link::link_t::max_channels;
// Links a source opens at once: fewer than the handshakes it may have under way.
constexpr std::size_t links_at_once = 16;

// Node ids of their own for every link a test opens.
node_id_t attack_node_id()
{
  static std::uint32_t last = 0x5CA70000;
  return node_id_t{++last};
}

// Opens links of `per_link` channels from `holder`'s source, `at_once` at a
// time, until one is refused or `most` channels are asked for.
::testing::AssertionResult fill_from_source(pinged_node_t& pinged, channel_holder_t& holder, std::size_t most,
                                            std::size_t at_once = links_at_once,
                                            std::size_t per_link = channels_a_link)
{
  while (holder.refused() == 0 && holder.asked() < most) {
    const std::size_t links = std::min(at_once, (most - holder.asked() + per_link - 1) / per_link);
    holder.open(attack_node_id(), links, per_link);
    if (!pinged.wait([&] { return holder.settled(); }, 240s)) {
      return ::testing::AssertionFailure() << holder.opened() << " open, " << holder.refused() << " refused of "
                                           << holder.asked() << "\n"
                                           << log_tail(pinged.node().err());
    }
  }
  return ::testing::AssertionSuccess();
}

// Node a serving FILE, URL and ENGINE channels to peers.
void start_serving_every_kind(pinged_node_t& pinged, unsigned short port)
{
  serving_options_t options;
  options.extra_config = "file_channel: true\n";
  start_pinged_node(pinged, port, options);
}

struct channel_kind_t {
  const char* name;
  const channel::channel_type_t& (*type)();
};

// Test names show the kind.
void PrintTo(const channel_kind_t& kind, std::ostream* out) { *out << kind.name; }

const channel::channel_type_t& url_channel_type() { return channel::url::channel_type; }

class idle_channel_memory : public ::testing::TestWithParam<channel_kind_t> {};

// The bound counts 8 KiB for every idle channel, measured on ENGINE; one
// source that holds all it may of another kind holds no more a channel.
TEST_P(idle_channel_memory, of_every_kind_is_within_what_the_bound_counts)
{
  const unsigned short port = free_port();
  pinged_node_t pinged;
  ASSERT_NO_FATAL_FAILURE(start_serving_every_kind(pinged, port));
  const pid_t daemon = pinged.daemon;

  channel_holder_t source(port, "127.0.0.2", GetParam().type());
  // One channel on each link first, so that what the links hold is apart.
  constexpr std::size_t links = (vx::link::max_channels_of_one_source + channels_a_link - 1) / channels_a_link;
  for (std::size_t linked = 0; linked < links; linked += links_at_once) {
    source.open(attack_node_id(), std::min(links_at_once, links - linked), 1);
    ASSERT_TRUE(pinged.wait([&] { return source.settled(); }, 240s)) << log_tail(pinged.node().err());
  }
  ASSERT_EQ(source.opened(), links) << log_tail(pinged.node().err());
  const std::size_t linked = heap_bytes(daemon);
  for (std::size_t from = 0; from < links; from += links_at_once) {
    source.open_more(from, std::min(links_at_once, links - from), channels_a_link - 1);
    ASSERT_TRUE(pinged.wait([&] { return source.settled(); }, 240s)) << log_tail(pinged.node().err());
  }
  const std::size_t full = heap_bytes(daemon);
  const std::size_t channels = source.opened() - links;
  const std::size_t each = (full - std::min(full, linked)) / std::max<std::size_t>(channels, 1);
  std::cout << GetParam().name << ": " << source.opened() << " channels on " << links << " links; "
            << mib(full - std::min(full, linked)) << " MiB of heap for " << channels << " idle channels, " << each
            << " bytes each, against the " << vx::link::idle_channel_bytes << " the bound counts\n";
  EXPECT_EQ(source.opened(), vx::link::max_channels_of_one_source) << log_tail(pinged.node().err());
  if (resident_sizes_checked) {
    EXPECT_LE(each, vx::link::idle_channel_bytes) << GetParam().name << " channels hold more than the bound counts";
  }
  source.close_all();
  expect_clean_stop(pinged.node());
}

INSTANTIATE_TEST_SUITE_P(kinds, idle_channel_memory,
                         ::testing::Values(channel_kind_t{"ENGINE", &channel::engine::channel_type},
                                           channel_kind_t{"FILE", &channel::file::channel_type}, channel_kind_t{"URL", &url_channel_type}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sources that each take all they may fill the node; more sources then each
// take what they are sure of in the place of the channels of those that
// hold most. An honest node from a source of its own, with a channel of
// each kind, loses none of them, whether it came before the node filled or
// after. When every source's links then close at once, every channel peers
// may hold closes with them, and the loop keeps answering.
TEST(channel_share_attack, sources_that_fill_the_node_close_no_channel_of_an_honest_node)
{
  const unsigned short port = free_port();
  pinged_node_t pinged;
  ASSERT_NO_FATAL_FAILURE(start_serving_every_kind(pinged, port));
  stand_in_run_t& a = pinged.node();

  // An honest node's channels, one link of each kind.
  const std::vector<const channel::channel_type_t*> kinds = {&channel::engine::channel_type(),
                                                             &channel::file::channel_type(), &channel::url::channel_type};
  auto honest = [&](const std::string& source) {
    std::vector<std::unique_ptr<channel_holder_t>> holders;
    for (const auto* kind : kinds) {
      auto& holder = *holders.emplace_back(std::make_unique<channel_holder_t>(port, source, *kind));
      holder.watch_ends = true;
      holder.open(attack_node_id(), 1, 1);
    }
    return holders;
  };
  auto opened = [](const std::vector<std::unique_ptr<channel_holder_t>>& holders) {
    std::size_t n = 0;
    for (const auto& holder : holders) n += holder->settled() ? holder->opened() : 0;
    return n;
  };
  auto ended = [](const std::vector<std::unique_ptr<channel_holder_t>>& holders) {
    std::size_t n = 0;
    for (const auto& holder : holders) n += holder->ended();
    return n;
  };
  const auto early = honest("127.0.1.1");
  ASSERT_TRUE(pinged.wait([&] { return opened(early) == kinds.size(); })) << log_tail(a.err());

  // Hostile sources, each all it may, until the node is full.
  const int idle_descriptors = open_descriptors(pinged.daemon);
  const std::size_t heap_before = heap_bytes(pinged.daemon);
  std::vector<std::unique_ptr<channel_holder_t>> hostile;
  std::size_t held = opened(early);
  for (int n = 2; held < vx::link::max_peer_channels && n < 100; ++n) {
    auto& source = *hostile.emplace_back(
        std::make_unique<channel_holder_t>(port, "127.0.0." + std::to_string(n), channel::engine::channel_type()));
    source.watch_ends = true;
    ASSERT_TRUE(fill_from_source(pinged, source, vx::link::max_channels_of_one_source + channels_a_link, 4));
    held += source.opened() - source.ended();
  }
  std::cout << hostile.size() << " hostile sources hold " << held - opened(early) << " channels; the first "
            << hostile.front()->opened() << "\n";
  ASSERT_GE(held, vx::link::max_peer_channels) << "the hostile sources never filled the node";
  const std::size_t heap_full = heap_bytes(pinged.daemon);
  std::cout << "the node's heap grew by " << mib(heap_full - std::min(heap_full, heap_before))
            << " MiB with every channel peers may hold and their links, against a budget of "
            << mib(vx::link::peer_channel_budget) << " MiB for the channels\n";

  // More sources, each sure of its channels in a full node: they take them
  // from the hostile sources that hold most.
  std::vector<std::unique_ptr<channel_holder_t>> late;
  for (int n = 2; n < 6; ++n) {
    auto& source = *late.emplace_back(
        std::make_unique<channel_holder_t>(port, "127.0.2." + std::to_string(n), channel::engine::channel_type()));
    source.open(attack_node_id(), 1, vx::link::guaranteed_source_channels);
    ASSERT_TRUE(pinged.wait([&] { return source.settled(); })) << log_tail(a.err());
    EXPECT_EQ(source.opened(), vx::link::guaranteed_source_channels)
        << "a source below its share in a full node was refused\n"
        << log_tail(a.err());
  }
  const auto later = honest("127.0.1.2");
  ASSERT_TRUE(pinged.wait([&] { return opened(later) == kinds.size(); })) << log_tail(a.err());
  // The channels that gave way for the late sources and the later honest
  // node have all closed.
  auto hostile_ended = [&] {
    std::size_t n = 0;
    for (const auto& source : hostile) n += source->ended();
    return n;
  };
  const std::size_t taken = late.size() * vx::link::guaranteed_source_channels + kinds.size();
  EXPECT_TRUE(pinged.wait([&] { return hostile_ended() >= taken; }))
      << hostile_ended() << " hostile channels closed of " << taken;
  std::cout << hostile_ended() << " hostile channels gave way\n";
  EXPECT_EQ(ended(early), 0u) << "an honest node that came before the node filled lost a channel";
  EXPECT_EQ(ended(later), 0u) << "an honest node that came after lost a channel";
  EXPECT_EQ(hostile.front()->links_seen().up, hostile.front()->asked() / channels_a_link) << "a link closed with its channels";

  // Every source's links go at once, every channel peers may hold with
  // them: the node answers a local client meanwhile as it does idle.
  local_pinger_t& pinger = *pinged.pinger;
  pinger.take_worst();
  const auto closing = std::chrono::steady_clock::now();
  for (auto& source : hostile) source->close_all();
  for (auto& source : late) source->close_all();
  const bool closed = pinged.wait([&] { return open_descriptors(pinged.daemon) <= idle_descriptors + 8; }, 120s);
  const std::size_t answered_after = pinger.answered();
  ASSERT_TRUE(pinged.wait([&] { return pinger.answered() >= answered_after + 2; })) << log_tail(a.err());
  const auto worst = pinger.take_worst();
  std::cout << "links " << (closed ? "" : "NOT ALL ") << "closed in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count()
            << " s; worst local round trip meanwhile " << worst.wall << " s, " << worst.running
            << " s of the node's running\n";
  EXPECT_TRUE(closed) << open_descriptors(pinged.daemon) << " descriptors, " << idle_descriptors << " idle";
  if (closing_round_trips_checked) {
    EXPECT_LE(worst.running, 0.1) << "closing every channel peers may hold stalled the loop";
  }
  expect_clean_stop(a);
}

// A source's channels are counted until they go, however they go: refused,
// closed with their links in the middle of their opens, or in a loop. After
// each round the source again holds all one source may, no more, no less.
TEST(channel_share_attack, what_a_source_held_is_all_given_back_when_its_links_go)
{
  const unsigned short port = free_port();
  pinged_node_t pinged;
  ASSERT_NO_FATAL_FAILURE(start_pinged_node(pinged, port));
  stand_in_run_t& a = pinged.node();
  const int idle = open_descriptors(pinged.daemon);

  // Half of what a link may carry on each, so that the opens past the share
  // reach the node, which refuses them, not the peer's own link.
  constexpr std::size_t half = channels_a_link / 2;
  for (int round = 0; round < 3; ++round) {
    channel_holder_t source(port, "127.0.0.2", channel::engine::channel_type());
    ASSERT_TRUE(fill_from_source(pinged, source, vx::link::max_channels_of_one_source + half, links_at_once, half));
    EXPECT_EQ(source.opened(), vx::link::max_channels_of_one_source) << "round " << round << "\n" << log_tail(a.err());
    // Refused past its share, again and again: a Warning an interval, and
    // little of the node's running each.
    const std::size_t links = source.asked() / half;
    const std::size_t refused_before = source.refused();
    const auto lines_before = std::count(a.err().begin(), a.err().end(), '\n');
    const double running_before = run_seconds(pinged.daemon);
    const auto since = std::chrono::steady_clock::now();
    source.open_more(0, links, half);
    ASSERT_TRUE(pinged.wait([&] { return source.settled(); }, 240s)) << log_tail(a.err());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    const double running = run_seconds(pinged.daemon) - running_before;
    const std::size_t refused = source.refused() - refused_before;
    const auto lines = std::count(a.err().begin(), a.err().end(), '\n') - lines_before;
    std::cout << "round " << round << ": " << refused << " opens refused in " << seconds << " s, "
              << running * 1e6 / static_cast<double>(std::max<std::size_t>(refused, 1))
              << " us of the node's running each, " << lines << " log lines\n";
    EXPECT_EQ(source.opened(), vx::link::max_channels_of_one_source);
    EXPECT_EQ(refused, links * half);
    EXPECT_LE(lines, 2 + static_cast<long>(seconds / 10)) << log_tail(a.err());
    // Its links go while more opens are on their way.
    source.open_more(0, links, half);
    source.close_all();
    ASSERT_TRUE(pinged.wait([&] { return open_descriptors(pinged.daemon) <= idle; }, 120s))
        << open_descriptors(pinged.daemon) << " descriptors, " << idle << " idle";
  }
  expect_clean_stop(a);
}

}  // namespace
}  // namespace vx::test
