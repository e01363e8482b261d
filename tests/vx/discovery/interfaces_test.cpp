/*
 * Checks how getifaddrs lists are turned into broadcast addresses, IPv6 interface indexes and own
 * addresses. A small builder links ifaddrs entries in memory, and host() fills it with one fixed
 * machine that the first three tests share, so their expected values can be worked out by hand.
 * Those tests pass the raw list to the `_of` functions, with the name lookup replaced by a lambda
 * where one is needed. The last test calls the `get_` functions on the real machine and therefore
 * checks just what holds on a host with an IPv4 loopback.
 */
#include "vx/discovery/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx/discovery/udp_peer.hpp"  // tests/vx/discovery

namespace vx::discovery {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;
using test::log_capture_t;

// A getifaddrs list of the test's own making.
class ifaddrs_list_t {
public:
  // An empty address text: an entry without an address; an empty mask: none.
  ifaddrs_list_t& add(const char* name, const std::string& addr, const std::string& mask, unsigned flags,
                      unsigned scope = 0) {
    entry_t& e = entries_.emplace_back();
    e.name = name;
    // Points into the string stored in the entry itself, so the name lives as long as the list and
    // does not depend on the caller's text.
    e.entry.ifa_name = e.name.data();
    e.entry.ifa_flags = flags;
    if (!addr.empty()) e.entry.ifa_addr = fill(e.addr, addr, scope);
    if (!mask.empty()) e.entry.ifa_netmask = fill(e.mask, mask, 0);
    // The new entry is already in the deque, so its predecessor sits at size minus two. The first
    // entry has none, and the last keeps the null ifa_next that ends the list.
    if (entries_.size() > 1) entries_[entries_.size() - 2].entry.ifa_next = &e.entry;
    return *this;
  }
  // An entry of a family that is neither IPv4 nor IPv6.
  ifaddrs_list_t& add_packet(const char* name, unsigned flags) {
    // With both texts empty, add() leaves the address and mask null; the address is then pointed
    // at storage in which just the family is set.
    add(name, "", "", flags);
    entry_t& e = entries_.back();
    e.addr.ss_family = AF_PACKET;
    e.entry.ifa_addr = reinterpret_cast<sockaddr*>(&e.addr);
    return *this;
  }

  const ifaddrs* get() const { return entries_.empty() ? nullptr : &entries_.front().entry; }

private:
  // Owns everything its ifaddrs points to. The zero initialisers matter: an address, mask or link
  // that is not filled in must read as null.
  struct entry_t {
    std::string name;
    sockaddr_storage addr{};
    sockaddr_storage mask{};
    ifaddrs entry{};
  };

  // A colon in the text selects IPv6. The scope goes into IPv6 addresses alone, and the pointer
  // returned refers to the caller's storage, which has to outlive it.
  static sockaddr* fill(sockaddr_storage& storage, const std::string& text, unsigned scope) {
    if (text.find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, text.c_str(), &in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
      in6->sin6_scope_id = scope;
    }
    return reinterpret_cast<sockaddr*>(&storage);
  }

  std::deque<entry_t> entries_;  // stable addresses for the links
};

constexpr unsigned up = IFF_UP;
constexpr unsigned up_loopback = IFF_UP | IFF_LOOPBACK;

// Each entry stands for one case: loopback, a normal network, an interface that is down, a host
// route, a missing mask, a repeated entry, a missing address and a foreign family. The list is
// returned without copying its entries; a copy would keep links into the original.
ifaddrs_list_t host() {
  ifaddrs_list_t list;
  list.add("lo", "127.0.0.1", "255.0.0.0", up_loopback)
      .add("eth0", "192.0.2.2", "255.255.255.0", up)
      .add("eth1", "10.1.2.3", "255.255.0.0", up)
      .add("down0", "10.9.9.9", "255.255.255.0", 0)
      .add("ppp0", "10.7.7.7", "255.255.255.255", up)
      .add("nomask", "10.8.8.8", "", up)
      .add("eth0", "192.0.2.2", "255.255.255.0", up)
      .add("lo", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", up_loopback)
      .add("eth0", "fe80::2", "ffff:ffff:ffff:ffff::", up, 2)
      .add("eth0", "2001:db8::2", "ffff:ffff:ffff:ffff::", up)
      .add("eth1", "fe80::3", "ffff:ffff:ffff:ffff::", up, 3)
      .add("down0", "fe80::9", "ffff:ffff:ffff:ffff::", 0, 4)
      .add("noaddr", "", "", up)
      .add_packet("eth0", up);
  return list;
}

TEST(discovery_interfaces, broadcast_addresses_of_up_ipv4_networks) {
  const auto list = host();
  const std::vector<address_v4> expected = {
      make_address("192.0.2.255").to_v4(), make_address("10.1.255.255").to_v4(),
      // A host route broadcasts to the address itself.
      make_address("10.7.7.7").to_v4(),
      // Duplicates stay.
      make_address("192.0.2.255").to_v4()};
  EXPECT_EQ(broadcast_addresses_of(list.get()), expected);
  EXPECT_TRUE(broadcast_addresses_of(nullptr).empty());
}

TEST(discovery_interfaces, ipv6_interfaces_each_once_and_unknown_names_logged) {
  log_capture_t log;
  const auto list = host();
  std::vector<std::string> asked;
  // Stands in for if_nametoindex: zero means failure, with the reason in errno, which the logged
  // text below must repeat.
  const auto index_of = [&](const std::string& name) -> unsigned {
    asked.push_back(name);
    if (name == "eth0") return 2;
    errno = ENODEV;
    return 0;
  };
  EXPECT_EQ(ipv6_interfaces_of(list.get(), index_of), std::vector<unsigned>{2});
  // eth0 is looked up twice, for fe80::2 and 2001:db8::2, yet its index appears once in the
  // result. lo and down0 are skipped before any lookup.
  EXPECT_EQ(asked, (std::vector<std::string>{"eth0", "eth0", "eth1"}));
  EXPECT_EQ(log.count("Discovery: if_nametoindex: " + std::string(std::strerror(ENODEV)) + ": eth1"), 1);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, vx::util::log_error);

  const auto all_known = [](const std::string& name) -> unsigned { return name == "eth0" ? 2 : 3; };
  EXPECT_EQ(ipv6_interfaces_of(list.get(), all_known), (std::vector<unsigned>{2, 3}));
}

TEST(discovery_interfaces, own_addresses_of_up_interfaces_loopback_included) {
  const auto list = host();
  auto scoped = [](const char* text, unsigned scope) {
    auto a = make_address(text).to_v6();
    a.scope_id(scope);
    return address(a);
  };
  const std::vector<address> expected = {
      make_address("127.0.0.1"), make_address("192.0.2.2"), make_address("10.1.2.3"), make_address("10.7.7.7"),
      make_address("10.8.8.8"),  make_address("192.0.2.2"), make_address("::1"),      scoped("fe80::2", 2),
      make_address("2001:db8::2"), scoped("fe80::3", 3)};
  EXPECT_EQ(own_addresses_of(list.get()), expected);
}

TEST(discovery_interfaces, the_hosts_lists) {
  const auto own = get_own_addresses();
  EXPECT_NE(std::find(own.begin(), own.end(), make_address("127.0.0.1")), own.end());
  for (const auto& b : get_broadcast_addresses()) EXPECT_FALSE(b.is_loopback()) << b;
  const unsigned lo = ::if_nametoindex("lo");
  for (unsigned index : get_ipv6_interfaces()) {
    EXPECT_NE(index, 0u);
    EXPECT_NE(index, lo);
  }
}

}  // namespace
}  // namespace vx::discovery
