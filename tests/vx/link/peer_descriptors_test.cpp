#include "vx/link/peer_descriptors.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace vx::link {
namespace {

share::party_t source(const std::string& address) {
  return share::party_t::source(boost::asio::ip::make_address(address));
}

struct closable_t final : peer_descriptors_t::closable_t {
  explicit closable_t(std::string name) : name(std::move(name)) {}
  std::string closable_name() const override { return name; }
  void close_for_descriptors() override { closed = true; }
  std::string name;
  bool closed = false;
};

TEST(peer_descriptors, holds_count_for_their_source_until_they_go) {
  peer_descriptors_t descriptors;
  auto a1 = descriptors.take(source("10.0.0.1"));
  auto a2 = descriptors.take(source("10.0.0.1"));
  {
    auto b = descriptors.take(source("10.0.0.2"));
    EXPECT_EQ(descriptors.all(), 3u);
    EXPECT_EQ(descriptors.sources(), 2u);
    const share::holdings_t held = descriptors.holdings(source("10.0.0.9"));
    EXPECT_EQ(held.party, 0u);
    EXPECT_EQ(held.node, 3u);
    EXPECT_EQ(held.most_of_another, 2u);
    EXPECT_EQ(held.other_parties, 2u);
    EXPECT_EQ(descriptors.holdings(source("10.0.0.1")).other_parties, 1u);
    EXPECT_EQ(descriptors.holdings(source("10.0.0.1")).most_of_another, 1u);
  }
  EXPECT_EQ(descriptors.sources(), 1u);
  // Moved, a hold counts once; released, it counts no more.
  peer_descriptors_t::hold_t moved = std::move(a1);
  EXPECT_FALSE(a1.held());
  EXPECT_EQ(descriptors.of_source(source("10.0.0.1")), 2u);
  moved.release();
  moved.release();
  EXPECT_EQ(descriptors.of_source(source("10.0.0.1")), 1u);
  a2 = descriptors.take(source("10.0.0.3"));
  EXPECT_EQ(descriptors.of_source(source("10.0.0.1")), 0u);
  EXPECT_EQ(descriptors.all(), 1u);
}

// What gives way is the newest handshake, else the newest link, of the
// source that holds most among those with something to close, while it
// holds more than the share: files and links this node opened hold
// descriptors but close nothing.
TEST(peer_descriptors, the_newest_handshake_else_link_of_the_source_holding_most_gives_way) {
  peer_descriptors_t descriptors;
  closable_t old_link("link old"), new_link("link new"), handshake("connection of client h");
  std::vector<peer_descriptors_t::hold_t> holds;
  // A link this node opened holds most, with files only.
  for (int n = 0; n < 6; ++n) holds.push_back(descriptors.take(share::party_t::link(4)));
  holds.push_back(descriptors.take(source("10.0.0.1"), old_link, 10));
  holds.push_back(descriptors.take(source("10.0.0.1"), new_link, 11));
  for (int n = 0; n < 2; ++n) holds.push_back(descriptors.take(source("10.0.0.1")));
  auto giver = descriptors.giver_other_than(source("10.0.0.2"), 3);
  ASSERT_TRUE(giver);
  EXPECT_EQ(giver->party, source("10.0.0.1"));
  EXPECT_EQ(giver->held, 4u);
  EXPECT_EQ(giver->member->closable_name(), "link new");
  // A handshake goes before any link, however old the links.
  holds.push_back(
      descriptors.take(source("10.0.0.1"), handshake, peer_descriptors_t::handshake_order | 1));
  EXPECT_EQ(descriptors.giver(3)->member->closable_name(), "connection of client h");
  holds.back().member_gone();
  EXPECT_EQ(descriptors.giver(3)->member->closable_name(), "link new");
  EXPECT_EQ(descriptors.of_source(source("10.0.0.1")), 5u) << "a closable gone keeps its descriptor";
  // Never one at the share, nor the asking source itself.
  EXPECT_FALSE(descriptors.giver(5));
  EXPECT_FALSE(descriptors.giver_other_than(source("10.0.0.1"), 0));
}

// The source that holds most follows the holds as they come and go, as a
// walk over every source finds it.
TEST(peer_descriptors, the_source_holding_most_follows_takes_and_releases) {
  peer_descriptors_t descriptors;
  std::map<std::string, std::vector<peer_descriptors_t::hold_t>> holds;
  std::minstd_rand random(7);
  for (int step = 0; step < 2000; ++step) {
    const std::string address = "10.0.0." + std::to_string(random() % 12);
    auto& of_source = holds[address];
    if (random() % 3 != 0 || of_source.empty())
      of_source.push_back(descriptors.take(source(address)));
    else
      of_source.pop_back();
    const std::string except = "10.0.0." + std::to_string(random() % 12);
    std::size_t most = 0;
    for (const auto& [other, held] : holds)
      if (other != except) most = std::max(most, held.size());
    ASSERT_EQ(descriptors.holdings(source(except)).most_of_another, most) << step;
  }
}

TEST(peer_descriptors, a_hold_may_outlive_the_count) {
  auto descriptors = std::make_unique<peer_descriptors_t>();
  closable_t link("link");
  auto hold = descriptors->take(source("10.0.0.1"), link, 1);
  descriptors.reset();
  EXPECT_TRUE(hold.held());
  hold.release();
  EXPECT_FALSE(hold.held());
}

}  // namespace
}  // namespace vx::link
