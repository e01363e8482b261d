/*
 * Checks the filter that rejects discovered endpoints belonging to this process's own listener.
 * Calling the filter with an endpoint returns true to accept it and false when it is an own one.
 * The tests inject the address list, and where timing matters the clock as well, and count how
 * often the list is fetched. They cover fixed and wildcard listen addresses, IPv6 scopes, the
 * once-a-second refresh and a failing list; the last one uses the host's real addresses.
 */
#include "vx/discovery/own_endpoint_filter.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx/discovery/interfaces.hpp"
#include "vx/discovery/udp_peer.hpp"  // tests/vx/discovery

namespace vx::discovery {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using test::log_capture_t;

tcp::endpoint at(const char* text, unsigned short port) { return {make_address(text), port}; }

std::vector<address> none() { return {}; }

TEST(own_endpoint_filter, a_fixed_listen_address_is_the_only_own_one) {
  struct case_t {
    tcp::endpoint listen;
    tcp::endpoint found;
    bool accepted;
  };
  const case_t cases[] = {
      {at("192.0.2.10", 7000), at("192.0.2.10", 7000), false},
      {at("192.0.2.10", 7000), at("::ffff:192.0.2.10", 7000), false},
      {at("192.0.2.10", 7000), at("192.0.2.10", 7001), true},
      {at("192.0.2.11", 7000), at("192.0.2.10", 7000), true},
      {at("::ffff:192.0.2.10", 7000), at("192.0.2.10", 7000), false},
      {at("2001:db8::1", 7000), at("2001:db8::1", 7000), false},
      {at("2001:db8::1", 7000), at("2001:db8::2", 7000), true},
      // Another family is another address.
      {at("192.0.2.10", 7000), at("::c000:20a", 7000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen.address().to_string() + " / " + c.found.address().to_string());
    int asked = 0;
    own_endpoint_filter_t filter(c.listen, [&] {
      ++asked;
      return none();
    });
    EXPECT_EQ(filter(c.found), c.accepted);
    EXPECT_EQ(asked, 0) << "a fixed address needs no list";
  }
}

TEST(own_endpoint_filter, scope_ids_tell_link_local_addresses_apart) {
  auto scoped = [](unsigned scope) {
    auto a = make_address("fe80::1").to_v6();
    a.scope_id(scope);
    return a;
  };
  own_endpoint_filter_t filter({scoped(2), 7000}, none);
  EXPECT_FALSE(filter({scoped(2), 7000}));
  EXPECT_TRUE(filter({scoped(3), 7000}));

  // A wildcard listener takes its addresses from the list, and there too the scope has to match:
  // scope 3 is not in it.
  own_endpoint_filter_t any({make_address("::"), 7000}, [&] { return std::vector<address>{scoped(2)}; });
  EXPECT_FALSE(any({scoped(2), 7000}));
  EXPECT_TRUE(any({scoped(3), 7000}));
}

TEST(own_endpoint_filter, every_address_takes_the_list_once_a_second) {
  log_capture_t log;
  std::time_t now = 1000;
  int asked = 0;
  std::vector<address> own = {make_address("127.0.0.1"), make_address("192.0.2.2")};
  // The clock reads `now` by reference, so the test moves time by hand and no real second has to
  // pass.
  own_endpoint_filter_t filter(
      at("::", 7000),
      [&] {
        ++asked;
        return own;
      },
      [&] { return now; });

  // Another port needs no list.
  EXPECT_TRUE(filter(at("127.0.0.1", 7001)));
  EXPECT_EQ(asked, 0);

  EXPECT_FALSE(filter(at("127.0.0.1", 7000)));
  EXPECT_FALSE(filter(at("::ffff:192.0.2.2", 7000)));
  EXPECT_TRUE(filter(at("192.0.2.3", 7000)));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.count("Own addresses: { 127.0.0.1, 192.0.2.2 }"), 1);

  // A later second: taken and logged again.
  own = {make_address("192.0.2.3")};
  ++now;
  EXPECT_TRUE(filter(at("127.0.0.1", 7000)));
  EXPECT_FALSE(filter(at("192.0.2.3", 7000)));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(log.count("Own addresses: { 192.0.2.3 }"), 1);

  own.clear();
  ++now;
  // An empty list is a valid answer and leaves nothing to reject, not even the address that was
  // own a second earlier.
  EXPECT_TRUE(filter(at("192.0.2.3", 7000)));
  EXPECT_EQ(log.count("Own addresses: { }"), 1);
  for (const auto& line : log.lines) EXPECT_EQ(line.level, vx::util::log_debug);
}

TEST(own_endpoint_filter, a_failing_list_reaches_the_caller_and_is_asked_again) {
  int asked = 0;
  // The clock stands still at 5, so the second fetch can only come from the failure: a fetch that
  // throws must not count as this second's list.
  own_endpoint_filter_t filter(
      at("0.0.0.0", 7000),
      [&]() -> std::vector<address> {
        if (++asked == 1) throw std::runtime_error("getifaddrs: out of luck");
        return {make_address("192.0.2.2")};
      },
      [] { return std::time_t(5); });
  EXPECT_THROW(filter(at("192.0.2.2", 7000)), std::runtime_error);
  EXPECT_FALSE(filter(at("192.0.2.2", 7000)));
  EXPECT_EQ(asked, 2);
}

TEST(own_endpoint_filter, the_hosts_own_addresses_with_the_listen_port_are_excluded) {
  own_endpoint_filter_t filter(at("::", 7000), get_own_addresses);
  EXPECT_FALSE(filter(at("127.0.0.1", 7000))) << "loopback addresses are own addresses";
  for (const auto& own : get_own_addresses()) {
    SCOPED_TRACE(own.to_string());
    EXPECT_FALSE(filter({own, 7000}));
    EXPECT_TRUE(filter({own, 7001}));
  }
  // Another host's address.
  const auto others = get_own_addresses();
  const address stranger = make_address("198.51.100.77");
  // Guards the test's premise: if the host did hold this address, the check below would fail for
  // the wrong reason.
  ASSERT_EQ(std::find(others.begin(), others.end(), stranger), others.end());
  EXPECT_TRUE(filter({stranger, 7000}));
}

}  // namespace
}  // namespace vx::discovery
