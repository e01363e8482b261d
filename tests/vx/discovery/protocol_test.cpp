/*
 * Pins down the bytes of the discovery protocol in both directions. A request is recognised by its
 * exact content, a response is a protobuf message with an optional address and a port, and
 * decoding turns it back into an endpoint with the datagram's source as fallback. Expected bytes
 * are written out by hand and not produced by the encoder, so a change in the wire format shows up
 * even if encoder and decoder change together.
 */
#include "vx/discovery/protocol.hpp"

#include <net/if.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "discovery.pb.h"
#include "vx/discovery/udp_peer.hpp"  // tests/vx/discovery

namespace vx::discovery {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using test::bytes;

std::string encoded(const tcp::endpoint& listen) { return make_response(listen).SerializeAsString(); }

TEST(discovery_protocol, a_request_is_four_zero_bytes_and_nothing_else) {
  struct case_t {
    std::string datagram;
    bool request;
  };
  // Length and content both count: three zero bytes are too few, five or eight too many, and one
  // bit set in any position tried here spoils the match.
  const case_t cases[] = {
      {bytes({0, 0, 0, 0}), true},
      {"", false},
      {bytes({0}), false},
      {bytes({0, 0, 0}), false},
      {bytes({0, 0, 0, 1}), false},
      {bytes({1, 0, 0, 0}), false},
      {bytes({0, 0x80, 0, 0}), false},
      {bytes({0, 0, 0, 0, 0}), false},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.datagram));
    EXPECT_EQ(is_request(c.datagram.data(), c.datagram.size()), c.request);
  }
  // Ties the constant that requesters send to the check that responders apply.
  EXPECT_TRUE(is_request(request_bytes.data(), request_bytes.size()));
}

TEST(discovery_protocol, response_bytes_name_the_listen_endpoint) {
  // 0x0A opens field 1 as a string and the next 0x0A is its length, ten characters. 0x10 opens
  // field 2 as a varint: 0xD8 0x36 is 0x58 + 0x36 * 128 = 88 + 6912 = 7000.
  const std::string v4_reply = bytes({0x0A, 0x0A}) + "192.0.2.10" + bytes({0x10, 0xD8, 0x36});
  struct case_t {
    tcp::endpoint listen;
    std::string reply;
  };
  // The port varint grows with its value: 1 takes one byte, while 65535 takes three, 127 + 127 *
  // 128 + 3 * 16384.
  const case_t cases[] = {
      // Every address: only the port, and the requester takes the source.
      {{make_address("::"), 7000}, bytes({0x10, 0xD8, 0x36})},
      {{make_address("0.0.0.0"), 7000}, bytes({0x10, 0xD8, 0x36})},
      {{make_address("::ffff:0.0.0.0"), 7000}, bytes({0x10, 0xD8, 0x36})},
      {{make_address("192.0.2.10"), 7000}, v4_reply},
      // An IPv4-mapped listen address is written as IPv4.
      {{make_address("::ffff:192.0.2.10"), 7000}, v4_reply},
      {{make_address("2001:db8::7"), 1}, bytes({0x0A, 0x0B}) + "2001:db8::7" + bytes({0x10, 0x01})},
      {{make_address("127.0.0.1"), 65535}, bytes({0x0A, 0x09}) + "127.0.0.1" + bytes({0x10, 0xFF, 0xFF, 0x03})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen.address().to_string());
    EXPECT_EQ(encoded(c.listen), c.reply);
  }
}

TEST(discovery_protocol, a_scoped_listen_address_carries_its_scope) {
  // The loopback index is looked up because the expected texts depend on a real interface: a name
  // can be written only for an index that exists.
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  // Link-local: the interface's name; any other scoped address: the number.
  boost::asio::ip::address_v6 link_local = make_address("fe80::1").to_v6();
  link_local.scope_id(lo);
  EXPECT_EQ(make_response({link_local, 7000}).address(), "fe80::1%lo");
  boost::asio::ip::address_v6 site = make_address("2001:db8::1").to_v6();
  site.scope_id(lo);
  EXPECT_EQ(make_response({site, 7000}).address(), "2001:db8::1%" + std::to_string(lo));
}

TEST(discovery_protocol, decoding_names_the_address_or_takes_the_source) {
  const auto v4_source = make_address("192.0.2.7");
  const auto mapped_source = make_address("::ffff:192.0.2.7");
  const auto v6_source = make_address("2001:db8::9");
  struct case_t {
    const char* name;
    std::string datagram;
    boost::asio::ip::address source;
    tcp::endpoint expected;
  };
  const case_t cases[] = {
      {"no address", bytes({0x10, 0xD8, 0x36}), v4_source, {v4_source, 7000}},
      {"no address, mapped source", bytes({0x10, 0xD8, 0x36}), mapped_source, {v4_source, 7000}},
      {"no address, IPv6 source", bytes({0x10, 0xD8, 0x36}), v6_source, {v6_source, 7000}},
      {"empty address", bytes({0x0A, 0x00, 0x10, 0xD8, 0x36}), v4_source, {v4_source, 7000}},
      {"IPv4 address", bytes({0x0A, 0x0A}) + "192.0.2.10" + bytes({0x10, 0xD8, 0x36}), v6_source,
       {make_address("192.0.2.10"), 7000}},
      {"mapped address", bytes({0x0A, 0x10}) + "::ffff:192.0.2.8" + bytes({0x10, 0xD8, 0x36}), v6_source,
       {make_address("192.0.2.8"), 7000}},
      {"IPv6 address", bytes({0x0A, 0x0B}) + "2001:db8::7" + bytes({0x10, 0x01}), v4_source,
       {make_address("2001:db8::7"), 1}},
      {"port 65535", bytes({0x10, 0xFF, 0xFF, 0x03}), v4_source, {v4_source, 65535}},
      {"fields in the other order", bytes({0x10, 0xD8, 0x36, 0x0A, 0x09}) + "127.0.0.1", v4_source,
       {make_address("127.0.0.1"), 7000}},
      // Unknown fields are skipped.
      {"an unknown field", bytes({0x18, 0x05, 0x10, 0xD8, 0x36}), v4_source, {v4_source, 7000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_response(c.datagram.data(), c.datagram.size(), c.source), c.expected);
  }
}

TEST(discovery_protocol, a_scoped_address_text_keeps_its_scope) {
  const unsigned lo = ::if_nametoindex("lo");
  // The text after the percent sign is an interface name, which has to come back as that
  // interface's numeric index.
  const std::string datagram = bytes({0x0A, 0x0A}) + "fe80::1%lo" + bytes({0x10, 0xD8, 0x36});
  const tcp::endpoint found = decode_response(datagram.data(), datagram.size(), make_address("192.0.2.7"));
  ASSERT_TRUE(found.address().is_v6());
  EXPECT_EQ(found.address().to_v6().scope_id(), lo);
}

TEST(discovery_protocol, unacceptable_responses_throw_their_texts) {
  const std::string bad_port = "vx.discovery.Response: bad port value";
  const std::string bad_format = "vx.discovery.Response: invalid message format";
  struct case_t {
    const char* name;
    std::string datagram;
    std::string text;  // empty: the address parser's own text
  };
  // Three kinds of failure: a well-formed message whose port is outside 1 to 65535, bytes that are
  // no message, and an address text that does not parse. A missing port reads as 0 and so falls
  // into the first group. 65536 is 0x80 0x80 0x04, that is 4 * 16384, the first value too large.
  const case_t cases[] = {
      {"empty datagram", "", bad_port},
      {"port 0", bytes({0x10, 0x00}), bad_port},
      {"no port", bytes({0x0A, 0x09}) + "127.0.0.1", bad_port},
      {"port 65536", bytes({0x10, 0x80, 0x80, 0x04}), bad_port},
      {"port 2^32-1", bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), bad_port},
      // A zero tag may only end the data: a request is no response.
      {"a request", bytes({0, 0, 0, 0}), bad_format},
      {"random bytes", bytes({0xFF, 0xFE, 0x01, 0x77}), bad_format},
      {"cut varint", bytes({0x10, 0xD8}), bad_format},
      {"cut address", bytes({0x0A, 0x0A}) + "192.0", bad_format},
      {"address that is none", bytes({0x0A, 0x04}) + "node" + bytes({0x10, 0xD8, 0x36}), ""},
      {"address with a port", bytes({0x0A, 0x0E}) + "127.0.0.1:7000" + bytes({0x10, 0xD8, 0x36}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // system_error derives from runtime_error, so its handler has to come first; in the other
    // order address errors would be compared with the wrong text.
    try {
      decode_response(c.datagram.data(), c.datagram.size(), make_address("192.0.2.7"));
      ADD_FAILURE() << "accepted";
    } catch (const boost::system::system_error& e) {
      // Only cases with an empty text may end here; for the others this exception is itself the
      // failure.
      EXPECT_TRUE(c.text.empty()) << e.what();
      EXPECT_EQ(e.code(), boost::asio::error::invalid_argument) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace vx::discovery
