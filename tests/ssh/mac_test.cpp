/*
 * Checks the MAC that adds no integrity protection: its tag is empty whatever the input, and the
 * factory builds it by name through the same key callback as other algorithms.
 */
#include "ssh/mac.hpp"

#include "ssh/algo_factory_client.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::transport::mac {
namespace {

TEST(mac_none, no_tag_for_any_input) {
  none_t mac;
  EXPECT_EQ(mac.length(), 0u);
  const char data[] = "anything";
  EXPECT_EQ(mac.compute(0, data, sizeof data), "");
  EXPECT_EQ(mac.compute(0xffffffff, nullptr, 0), "");
}

TEST(mac_none, registration_ignores_the_key) {
  algo_factory_client_t factory;
  add_none(factory);
  EXPECT_EQ(factory.mac_algos(), std::vector<std::string>{"none"});
  std::vector<std::size_t> asked;
  auto mac = factory.mac_factory("none")([&](std::size_t n) {
    asked.push_back(n);
    return std::string(n, 'k');
  });
  // The callback still runs, exactly once, with a length of zero.
  EXPECT_EQ(asked, std::vector<std::size_t>{0});
  EXPECT_EQ(mac->length(), 0u);
}

}  // namespace
}  // namespace zt::ssh::transport::mac
