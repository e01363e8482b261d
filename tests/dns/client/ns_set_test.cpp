/*
 * Checks ns_set_t through what enumerate() visits: the order of endpoints, how repeats collapse,
 * which address texts are refused and which records contribute addresses. Expectations compare
 * text built by one helper.
 */
#include "dns/client/ns_set.hpp"

#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "dns/client/fake_dns_server.hpp"

namespace {

using zt::dns::client::ns_set_t;
using namespace zt::dns::test;

std::vector<std::string> listed(const ns_set_t& set) {
  std::vector<std::string> out;
  set.enumerate([&out](const boost::asio::ip::udp::endpoint& e, bool&) {
    std::string text = e.address().to_string();
    if (e.address().is_v6()) {
      auto v6 = e.address().to_v6();
      const auto scope = v6.scope_id();
      // Clearing the scope keeps to_string() from appending its own suffix, which for link-local
      // addresses can be an interface name that differs between machines; the number is added back
      // by hand.
      v6.scope_id(0);
      text = "[" + v6.to_string() + (scope ? "%" + std::to_string(scope) : "") + "]";
    }
    out.push_back(text + ":" + std::to_string(e.port()));
  });
  return out;
}

TEST(NsSet, servers_are_tried_in_address_order_ipv4_first) {
  auto set = ns_set_t::create();
  set->add("fe80::1%1", 53);
  set->add("10.0.0.2", 53);
  set->add("::1", 53);
  set->add("10.0.0.1", 54);
  set->add("10.0.0.1", 53);
  set->add("9.255.255.255", 53);
  set->add("fe80::1", 53);
  set->add("10.0.0.2", 53);
  EXPECT_EQ(listed(*set), (std::vector<std::string>{"9.255.255.255:53", "10.0.0.1:53", "10.0.0.1:54", "10.0.0.2:53",
                                                    "[::1]:53", "[fe80::1]:53", "[fe80::1%1]:53"}));
  EXPECT_TRUE(set->contains({boost::asio::ip::make_address("10.0.0.1"), 54}));
  EXPECT_FALSE(set->contains({boost::asio::ip::make_address("10.0.0.1"), 55}));
  int visits = 0;
  // Stop turns true on the second visit, ending the walk with five endpoints unvisited.
  set->enumerate([&visits](const boost::asio::ip::udp::endpoint&, bool& stop) { stop = ++visits == 2; });
  EXPECT_EQ(visits, 2);
  set->clear();
  EXPECT_TRUE(set->empty());
}

TEST(NsSet, address_text_that_does_not_parse_throws) {
  EXPECT_THROW(ns_set_t::create("ns1.example", 53), boost::system::system_error);
  auto set = ns_set_t::create("127.0.0.1", 5353);
  EXPECT_THROW(set->add("10.0.0.256", 53), boost::system::system_error);
  // The failed add leaves the set as it was.
  EXPECT_EQ(set->size(), 1u);
}

TEST(NsSet, addresses_from_records_of_one_name) {
  const std::vector<zt::dns::rrecord_t> records = {
      a_record("ns.x", "10.0.0.7"),        aaaa_record("NS.X.", "fd00::7"), a_record("other.x", "10.0.0.8"),
      cname_record("ns.x", "elsewhere.x"), a_record("ns.x", "10.0.0.7"),
  };
  auto set = ns_set_t::create();
  EXPECT_EQ(set->add("ns.x.", records), 3u) << "a repeated address counts again";
  EXPECT_EQ(listed(*set), (std::vector<std::string>{"10.0.0.7:53", "[fd00::7]:53"}));
}

}  // namespace
