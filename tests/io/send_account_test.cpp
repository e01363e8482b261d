// Accounts of bytes waiting for an engine: a hold counts on its account and
// every total above it until it goes, however it goes.

#include "io/send_account.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vx::io {
namespace {

TEST(send_account, a_hold_counts_up_the_chain_until_it_goes) {
  auto node = std::make_shared<send_account_t>();
  auto link = std::make_shared<send_account_t>(node);
  auto other = std::make_shared<send_account_t>(node);
  {
    auto first = link->hold(100);
    auto second = other->hold(7);
    EXPECT_EQ(link->bytes(), 100u);
    EXPECT_EQ(other->bytes(), 7u);
    EXPECT_EQ(node->bytes(), 107u);
    EXPECT_EQ(first.bytes(), 100u);
  }
  EXPECT_EQ(link->bytes(), 0u);
  EXPECT_EQ(node->bytes(), 0u);
}

TEST(send_account, a_moved_hold_gives_its_bytes_back_once) {
  auto node = std::make_shared<send_account_t>();
  auto link = std::make_shared<send_account_t>(node);
  send_account_t::hold_t kept;
  {
    auto hold = link->hold(40);
    kept = std::move(hold);
    EXPECT_EQ(hold.bytes(), 0u);
  }
  EXPECT_EQ(node->bytes(), 40u) << "the moved-from hold gave nothing back";
  // Assigning over a hold gives back what it held.
  kept = link->hold(5);
  EXPECT_EQ(node->bytes(), 5u);
  std::vector<send_account_t::hold_t> holds;
  holds.push_back(std::move(kept));
  holds.push_back(link->hold(1));
  EXPECT_EQ(link->bytes(), 6u);
  holds.clear();
  EXPECT_EQ(node->bytes(), 0u);
}

// The bytes may still wait after their sender has gone: the hold keeps its
// account, and the totals above, until then.
TEST(send_account, a_hold_outlives_the_sender_of_its_bytes) {
  auto node = std::make_shared<send_account_t>();
  send_account_t::hold_t hold;
  {
    auto link = std::make_shared<send_account_t>(node);
    hold = link->hold(9);
  }
  EXPECT_EQ(node->bytes(), 9u);
  hold = {};
  EXPECT_EQ(node->bytes(), 0u);
}

}  // namespace
}  // namespace vx::io
