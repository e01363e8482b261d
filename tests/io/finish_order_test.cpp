#include "io/finish_order.hpp"

#include <algorithm>
#include <cstddef>
#include <list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vx::io::finish_order_t;

// Whether the messages can all end one after another from `store` bytes,
// each giving back what it holds: any that can end, ends, until none can.
bool all_end_from(std::vector<const finish_order_t::node_t*> messages, std::size_t store)
{
  for (bool ended_one = true; ended_one;) {
    ended_one = false;
    for (auto message = messages.begin(); message != messages.end();) {
      if ((*message)->wanted <= store) {
        store += (*message)->held;
        message = messages.erase(message);
        ended_one = true;
      } else {
        ++message;
      }
    }
  }
  return messages.empty();
}

// The fewest bytes from which they all end, found by trying each store.
std::size_t least_store(const std::list<finish_order_t::node_t>& messages)
{
  std::vector<const finish_order_t::node_t*> all;
  std::size_t most = 0;
  for (const auto& message : messages) {
    all.push_back(&message);
    most = std::max(most, message.wanted);
  }
  std::size_t store = 0;
  while (store < most && !all_end_from(all, store)) ++store;
  return store;
}

// Messages come, go and come back changed in random order, many wanting
// alike and some holding nothing; after each change need() is the least
// store from which a walk over them all ends every one.
TEST(finish_order, need_is_the_least_store_from_which_all_end)
{
  struct setup_t {
    std::size_t most_messages;
    std::size_t most_wanted;
    std::size_t most_held;
  };
  const setup_t setups[] = {{1, 10, 10}, {4, 5, 3}, {12, 40, 20}, {40, 100, 30}, {80, 8, 8}};
  for (const auto& setup : setups) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE("most messages " + std::to_string(setup.most_messages) + " seed " + std::to_string(seed));
      std::mt19937 random(seed);
      const auto pick = [&](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random);
      };
      finish_order_t order;
      std::list<finish_order_t::node_t> messages;
      std::uint64_t serial = 0;
      const auto any_message = [&] { return std::next(messages.begin(), pick(0, messages.size() - 1)); };
      for (int step = 0; step < 400; ++step) {
        const std::size_t action = pick(0, 2);
        if (action == 0 && messages.size() < setup.most_messages) {
          auto& message = messages.emplace_back();
          message.wanted = pick(0, setup.most_wanted);
          message.held = pick(0, 2) == 0 ? 0 : pick(1, setup.most_held);
          message.serial = serial++;
          order.insert(message);
        } else if (action == 1 && !messages.empty()) {
          const auto message = any_message();
          order.erase(*message);
          messages.erase(message);
        } else if (!messages.empty()) {
          // A take: it wants less and holds more.
          const auto message = any_message();
          order.erase(*message);
          const std::size_t bytes = pick(0, message->wanted);
          message->wanted -= bytes;
          message->held += bytes;
          order.insert(*message);
        }
        ASSERT_EQ(order.empty(), messages.empty()) << "step " << step;
        ASSERT_EQ(order.need(), least_store(messages)) << "step " << step;
      }
      while (!messages.empty()) {
        order.erase(messages.front());
        messages.pop_front();
      }
      EXPECT_TRUE(order.empty());
      EXPECT_EQ(order.need(), 0u);
    }
  }
}

}  // namespace
