/*
 * Drives the packet codec from both ends: one codec seals a payload into wire bytes and another,
 * given matching keys, decrypts and checks them in place. Opening takes two steps, because the
 * packet's total size is known only once its first block has been decrypted, and the open helper
 * keeps that order. Each codec carries cipher state and a packet count from one packet to the
 * next, so a sender and receiver must handle the same packets in the same order. The tests cover
 * padding arithmetic, size limits, sequence numbers, and which error a damaged packet gives.
 */
#include "ssh/packet_codec.hpp"

#include "ssh/error.hpp"
#include "ssh/log.hpp"
#include "ssh/packet_test_util.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::transport {
namespace {

using zt::ssh::test::fixed_keys;
using zt::ssh::test::uint32_at;

// Asks the codec itself how much padding this payload size needs, so the count always fits the
// cipher in force. The filler is a fixed byte, not random data, which keeps the tests repeatable.
std::string seal(packet_codec_t& codec, const std::string& payload) {
  return codec.seal(payload, std::string(codec.padding_length(payload.size()), '\x55'));
}

// Opens one whole packet from the front of wire, as the packet layer does.
struct opened_t {
  // While this is set, payload stays empty; total may still be filled in if the first block was
  // accepted.
  boost::system::error_code error;
  std::string payload;
  std::size_t total = 0;
};

// Decrypts inside wire, so the caller's string changes, and leaves the packet at its front. A wire
// that is too short gives message_size, which keeps a badly built test apart from the codec's own
// protocol_error and mac_error.
opened_t open(packet_codec_t& codec, std::string& wire, std::size_t limit = 65536) {
  opened_t result;
  if (wire.size() < codec.first_block_size()) {
    result.error = make_error_code(boost::system::errc::message_size);
    return result;
  }
  result.error = codec.open_first_block(wire.data(), limit, result.total);
  if (result.error) return result;
  if (wire.size() < result.total) {
    result.error = make_error_code(boost::system::errc::message_size);
    return result;
  }
  std::string_view payload;
  result.error = codec.open_rest(wire.data(), result.total, payload);
  // The view owns no bytes, so the payload is copied into the result before returning.
  if (!result.error) result.payload = std::string(payload);
  return result;
}

// Before any keys are taken the block is 8 bytes, and the length field, the padding length byte,
// payload and padding together must fill whole blocks. With a payload of 8, 5 + 8 = 13 and 3 more
// would reach 16, but the minimum is 4, so the padding is 11 and the wire 24 bytes.
TEST(packet_codec, framing_sizes_of_the_plain_state) {
  struct case_t {
    std::size_t payload;
    std::size_t padding;
    std::size_t wire;
  };
  // 1 + 5 = 6: 2 bytes would be too few, so a block more; 3 + 5 = 8 is
  // already whole, so a whole block of padding.
  const case_t cases[] = {{1, 10, 16}, {3, 8, 16}, {0, 11, 16}, {4, 7, 16}, {6, 5, 16}, {7, 4, 16}, {8, 11, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    packet_codec_t codec;
    EXPECT_EQ(codec.padding_length(c.payload), c.padding);
    std::string wire = seal(codec, std::string(c.payload, 'p'));
    ASSERT_EQ(wire.size(), c.wire);
    // The length field does not count its own 4 bytes: a 16-byte wire says 12. The padding length
    // follows at byte 4 and the payload starts at byte 5.
    EXPECT_EQ(uint32_at(wire, 0), c.wire - 4);
    EXPECT_EQ(static_cast<unsigned char>(wire[4]), c.padding);
    EXPECT_EQ(wire.substr(5, c.payload), std::string(c.payload, 'p'));
  }
}

// Between 4 and block + 3 there are exactly as many values as bytes in a block, so only one of
// them completes the packet. The three checks together therefore pin the padding to its smallest
// legal value. Running n to three blocks meets every remainder three times.
TEST(packet_codec, padding_keeps_every_packet_a_block_multiple) {
  const std::pair<const char*, std::size_t> ciphers[] = {{"aes128-ctr", 16}, {"3des-cbc", 8}};
  for (const auto& [name, block] : ciphers) {
    packet_codec_t codec;
    codec.take_new_keys(fixed_keys(name, "hmac-sha1"));
    for (std::size_t n = 0; n < 3 * block; ++n) {
      const std::size_t padding = codec.padding_length(n);
      EXPECT_GE(padding, 4u);
      EXPECT_LE(padding, block + 3);
      EXPECT_EQ((n + 5 + padding) % block, 0u) << name << " " << n;
    }
  }
}

// 5 + 27 = 32 is already two blocks, so a full block of 16 is added to reach the minimum, giving
// 48. The 20-byte MAC makes 68, and the length field reads 48 - 4 = 44, since it leaves out the
// MAC as well as itself.
TEST(packet_codec, sixteen_byte_block_and_twenty_byte_mac) {
  packet_codec_t codec;
  codec.take_new_keys(fixed_keys("aes128-ctr", "hmac-sha1"));
  EXPECT_EQ(codec.padding_length(27), 16u);
  std::string wire = seal(codec, std::string(27, 'x'));
  EXPECT_EQ(wire.size(), 68u);

  packet_codec_t peer;
  peer.take_new_keys(fixed_keys("aes128-ctr", "hmac-sha1"));
  EXPECT_EQ(peer.first_block_size(), 16u);
  auto opened = open(peer, wire);
  ASSERT_FALSE(opened.error) << opened.error.message();
  EXPECT_EQ(opened.total, 68u);
  EXPECT_EQ(opened.payload, std::string(27, 'x'));
  // Decrypted in place: the header is plain now.
  EXPECT_EQ(uint32_at(wire, 0), 44u);
  EXPECT_EQ(wire[4], 16);
}

TEST(packet_codec, round_trip_for_every_cipher_and_mac) {
  const char* ciphers[] = {"aes128-ctr", "aes192-ctr", "aes256-ctr", "3des-cbc"};
  const char* macs[] = {"hmac-sha1", "hmac-sha1-96", "none"};
  for (const char* cipher : ciphers) {
    for (const char* mac : macs) {
      SCOPED_TRACE(std::string(cipher) + " " + mac);
      packet_codec_t sender;
      packet_codec_t receiver;
      sender.take_new_keys(fixed_keys(cipher, mac));
      receiver.take_new_keys(fixed_keys(cipher, mac));
      // One sender and one receiver handle all eight sizes in turn, so cipher state or packet
      // counts that drift apart after any packet break the next one. 15, 16 and 17 sit around a
      // 16-byte block edge.
      for (std::size_t n : {0, 1, 15, 16, 17, 100, 1000, 32768}) {
        std::string payload(n, '\0');
        // The content depends on both position and size, so shifted bytes or a payload left from
        // the previous round would show up.
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 31 + n);
        std::string wire = seal(sender, payload);
        auto opened = open(receiver, wire);
        ASSERT_FALSE(opened.error) << opened.error.message();
        EXPECT_EQ(opened.payload, payload);
      }
    }
  }
}

// Taking new keys must not reset the packet counts. Both ends go from 3 to 4 across the change,
// and the MAC agrees only if they number the packet alike.
TEST(packet_codec, sequence_numbers_count_packets_and_survive_new_keys) {
  packet_codec_t sender;
  packet_codec_t receiver;
  for (int i = 0; i < 3; ++i) {
    std::string wire = seal(sender, "plain");
    ASSERT_FALSE(open(receiver, wire).error);
  }
  EXPECT_EQ(sender.send_sequence_number(), 3u);
  EXPECT_EQ(receiver.receive_sequence_number(), 3u);
  sender.take_new_keys(fixed_keys("aes256-ctr", "hmac-sha1-96"));
  receiver.take_new_keys(fixed_keys("aes256-ctr", "hmac-sha1-96"));
  EXPECT_EQ(sender.send_sequence_number(), 3u);
  std::string wire = seal(sender, "protected");
  EXPECT_EQ(open(receiver, wire).payload, "protected");
  EXPECT_EQ(receiver.receive_sequence_number(), 4u);

  // A receiver that restarted its count refuses the packet: the number is
  // under the MAC. Plain ciphers, so only the number differs.
  auto mac_only = [] {
    // With no encryption the receiver reads length and padding correctly whatever was skipped, so
    // nothing but the MAC can fail. With a counter mode cipher the skipped packets would also put
    // the key stream out of step.
    newkeys_t keys = fixed_keys("aes128-ctr", "hmac-sha1");
    keys.in_cipher = std::make_unique<cipher::in::none_t>();
    keys.out_cipher = std::make_unique<cipher::out::none_t>();
    return keys;
  };
  packet_codec_t restarted;
  packet_codec_t counting_sender;
  restarted.take_new_keys(mac_only());
  counting_sender.take_new_keys(mac_only());
  // The sealed bytes are thrown away; the calls only move the sender's count from 0 to 5. The
  // receiver still expects number 0 when "late" arrives as number 5.
  for (int i = 0; i < 5; ++i) seal(counting_sender, "skipped");
  wire = seal(counting_sender, "late");
  EXPECT_EQ(open(restarted, wire).error, make_error_code(mac_error));
}

TEST(packet_codec, length_not_a_block_multiple_is_a_protocol_error) {
  std::vector<std::string> lines;
  set_log_level(log_packet, 1);
  set_log_handler([&](const std::string& line) { lines.push_back(line); });
  packet_codec_t codec;
  // The size is passed explicitly because the text starts with zero bytes. The length field says
  // 13, so the packet would be 17 bytes, one more than two 8-byte blocks.
  std::string wire("\0\0\0\x0d\x04plainxxxxxxxxxx", 17);
  std::size_t total = 0;
  EXPECT_EQ(codec.open_first_block(wire.data(), 65536, total), make_error_code(protocol_error));
  // The handler refers to the local vector, so it has to be removed before the test returns.
  set_log_handler({});
  set_log_level(log_packet, 0);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Transport: error: received packet length (13 + 4) is not a multiple of the current block "
                       "size (8)"});
}

TEST(packet_codec, size_limit_of_the_receive_buffer) {
  struct case_t {
    std::uint32_t packet_length;
    bool accepted;
  };
  // The limit covers the whole packet, length field included: 65532 + 4 = 65536 just fits.
  // 4294967292 + 4 wraps to 0 in 32 bits, a value that would pass both the limit and the block
  // check, so the length must be refused before such a sum is believed. Length 4 passes this first
  // step, which looks at size only.
  const case_t cases[] = {{4294967292u, false}, {65532, true}, {65540, false}, {4, true}, {12, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet_length);
    packet_codec_t codec;
    std::string block = {static_cast<char>(c.packet_length >> 24), static_cast<char>(c.packet_length >> 16),
                         static_cast<char>(c.packet_length >> 8), static_cast<char>(c.packet_length), 0, 0, 0, 0};
    std::size_t total = 0;
    auto error = codec.open_first_block(block.data(), 65536, total);
    if (c.accepted) {
      EXPECT_FALSE(error);
      EXPECT_EQ(total, c.packet_length + 4u);
    } else {
      EXPECT_EQ(error, make_error_code(protocol_error));
    }
  }

  // A whole packet of exactly 65536 bytes is the largest accepted.
  packet_codec_t sender;
  packet_codec_t receiver;
  sender.take_new_keys(fixed_keys("aes128-ctr", "none"));
  receiver.take_new_keys(fixed_keys("aes128-ctr", "none"));
  // 65527 + 5 = 65532 needs 4 bytes of padding to reach 65536. One payload byte more leaves room
  // for only 3, so 19 are used and the packet grows to 65552.
  std::string wire = seal(sender, std::string(65527, 'b'));
  ASSERT_EQ(wire.size(), 65536u);
  EXPECT_EQ(open(receiver, wire).payload.size(), 65527u);
  wire = seal(sender, std::string(65528, 'b'));
  EXPECT_EQ(wire.size(), 65552u);
  EXPECT_EQ(open(receiver, wire).error, make_error_code(protocol_error));
}

// The payload size is the length minus 1 minus the padding: 12 with padding 11 leaves 0, which is
// allowed, and with padding 4 leaves 7. Padding 12 would leave -1, a huge number in unsigned
// arithmetic. All totals are 8 or 16 bytes, so the block check passes and the padding alone
// decides.
TEST(packet_codec, padding_below_four_bytes_or_leaving_no_payload_is_never_delivered) {
  struct case_t {
    std::uint32_t packet_length;
    unsigned char padding;
    bool delivered;
    std::size_t payload;
  };
  // Less than 4 bytes of padding is refused too (RFC 4253 section 6).
  const case_t cases[] = {{12, 12, false, 0}, {12, 255, false, 0}, {12, 13, false, 0}, {4, 4, false, 0},
                          {12, 11, true, 0},  {12, 4, true, 7},    {12, 3, false, 0},  {12, 0, false, 0},
                          {4, 3, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.packet_length) + "/" + std::to_string(c.padding));
    packet_codec_t codec;
    std::string wire(4 + c.packet_length, 'z');
    wire[0] = 0;
    wire[1] = 0;
    wire[2] = static_cast<char>(c.packet_length >> 8);
    wire[3] = static_cast<char>(c.packet_length);
    wire[4] = static_cast<char>(c.padding);
    auto opened = open(codec, wire);
    if (c.delivered) {
      ASSERT_FALSE(opened.error);
      EXPECT_EQ(opened.payload.size(), c.payload);
    } else {
      EXPECT_EQ(opened.error, make_error_code(protocol_error));
    }
  }
}

TEST(packet_codec, every_flipped_bit_is_refused) {
  // A flip inside the bits that decide the length may end the framing
  // instead: the length field in counter mode, the whole first block in CBC.
  struct suite_t {
    const char* cipher;
    const char* mac;
    // Number of leading bits whose change can alter the decrypted length.
    std::size_t length_bits;
  };
  const suite_t suites[] = {{"aes128-ctr", "hmac-sha1", 32}, {"3des-cbc", "hmac-sha1-96", 64}};
  for (const auto& [cipher, mac, length_bits] : suites) {
    packet_codec_t sender;
    sender.take_new_keys(fixed_keys(cipher, mac));
    const std::string good = seal(sender, std::string(27, 'x'));
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
      SCOPED_TRACE(std::string(cipher) + " bit " + std::to_string(bit));
      // A fresh receiver for each bit, since the packet was sealed as number 0 and a failed
      // attempt would leave used cipher state behind.
      packet_codec_t receiver;
      receiver.take_new_keys(fixed_keys(cipher, mac));
      std::string wire = good;
      wire[bit / 8] = static_cast<char>(wire[bit / 8] ^ (1 << (bit % 8)));
      // Filler stands for whatever follows on the connection.
      wire += std::string(70000, '\0');
      // The filler is longer than the 65536 limit, so any enlarged length that is accepted still
      // finds enough bytes. The open helper then never stops with message_size, and the error
      // comes from the codec.
      auto opened = open(receiver, wire);
      ASSERT_TRUE(opened.error);
      // In counter mode bits 32 to 39 change the padding length byte. Even there the answer must
      // be mac_error, so the MAC has to be checked before the padding length is used.
      if (bit >= length_bits) {
        EXPECT_EQ(opened.error, make_error_code(mac_error));
      } else {
        EXPECT_TRUE(opened.error == make_error_code(mac_error) || opened.error == make_error_code(protocol_error));
      }
    }
  }
}

// The tag this end expected is a valid tag for what the peer sent: it never reaches the log.
TEST(packet_codec, mac_mismatch_log_line) {
  packet_codec_t sender;
  packet_codec_t receiver;
  sender.take_new_keys(fixed_keys("aes128-ctr", "hmac-sha1-96"));
  receiver.take_new_keys(fixed_keys("aes128-ctr", "hmac-sha1-96"));
  std::string wire = seal(sender, "data");
  // The last 12 bytes are the shortened MAC. The correct tag is saved before the flip because the
  // log is searched for it afterwards.
  const std::string tag = wire.substr(wire.size() - 12);
  wire[wire.size() - 1] = static_cast<char>(wire[wire.size() - 1] ^ 0x80);

  std::vector<std::string> lines;
  set_log_level(log_packet, 1);
  set_log_handler([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(open(receiver, wire).error, make_error_code(mac_error));
  set_log_handler({});
  set_log_level(log_packet, 0);

  // The MAC travels unencrypted, so after the failed open these bytes are still the ones that
  // arrived.
  std::string got = wire.substr(wire.size() - 12);
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
    return out;
  };
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Transport: error: MAC signature mismatch: got '" + hex(got) + "'");
  EXPECT_EQ(lines[0].find(hex(tag)), std::string::npos);
}

}  // namespace
}  // namespace zt::ssh::transport
