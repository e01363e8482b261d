/*
 * Turns payloads into wire packets and back, using the algorithm objects in keys_ and one sequence
 * counter per direction. Sending takes two calls: padding_length tells the caller how many random
 * bytes to supply, and seal frames, authenticates and encrypts. Receiving needs open_first_block
 * and then open_rest, once each per packet and in wire order, because the second continues
 * decrypting where the first stopped. Both work in the caller's buffer.
 */
#include "ssh/packet_codec.hpp"

#include "ssh/error.hpp"
#include "ssh/log.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>

namespace zt::ssh::transport {

namespace {

constexpr std::size_t min_block = 8;
constexpr std::uint32_t min_padding = 4;
// uint32 packet_length, byte padding_length.
constexpr std::size_t header_size = 5;

// The cast to unsigned char comes first because char may be signed: a byte such as 0xFF would
// otherwise widen with all its upper bits set and spoil the other three.
std::uint32_t read_uint32(const char* p) {
  auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string upper_hex(const char* data, std::size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

}  // namespace

packet_codec_t::packet_codec_t()
    : keys_{std::make_unique<cipher::in::none_t>(),      std::make_unique<cipher::out::none_t>(),
            std::make_unique<mac::none_t>(),             std::make_unique<mac::none_t>(),
            std::make_unique<compressor::in::none_t>(), std::make_unique<compressor::out::none_t>()} {}

void packet_codec_t::take_new_keys(newkeys_t&& keys) {
  assert(keys.in_cipher && keys.out_cipher && keys.in_mac && keys.out_mac && keys.in_compressor &&
         keys.out_compressor);
  // Both directions switch at once. The sequence counters are left alone, since SSH numbers
  // packets continuously across key exchanges.
  keys_ = std::move(keys);
}

std::size_t packet_codec_t::in_block() const { return std::max<std::size_t>(min_block, keys_.in_cipher->block_size()); }

std::size_t packet_codec_t::out_block() const {
  return std::max<std::size_t>(min_block, keys_.out_cipher->block_size());
}

std::size_t packet_codec_t::padding_length(std::size_t payload_size) const {
  const std::size_t block = out_block();
  // Fills header, payload and padding up to a whole number of blocks. With block 8 and payload 10,
  // 15 % 8 is 7, leaving 1; that is under the minimum, so it becomes 9 and the packet takes 24
  // bytes.
  std::size_t padding = block - (payload_size + header_size) % block;
  if (padding < 4) {
    padding += block;
  }
  return padding;
}

std::string packet_codec_t::seal(std::string_view payload, std::string_view padding) {
  assert(padding.size() == padding_length(payload.size()));
  // Counts the padding-length byte, payload and padding, but neither the length field itself nor
  // the MAC: payload 10 with padding 9 gives 20.
  const std::size_t packet_length = 1 + payload.size() + padding.size();
  const std::size_t mac_length = keys_.out_mac->length();

  std::string wire;
  wire.reserve(4 + packet_length + mac_length);
  const char header[header_size] = {
      static_cast<char>(packet_length >> 24), static_cast<char>(packet_length >> 16),
      static_cast<char>(packet_length >> 8),  static_cast<char>(packet_length),
      static_cast<char>(padding.size()),
  };
  wire.append(header, header_size);
  wire.append(payload);
  wire.append(padding);

  // Encrypt-and-MAC: the tag covers the plain packet (RFC 4253 section 6.4).
  std::string mac = keys_.out_mac->compute(send_sequence_, wire.data(), wire.size());
  // Unsigned, so it wraps from 2^32 - 1 to 0, as the protocol expects.
  ++send_sequence_;
  // Encrypts in place, so the MAC had to be computed before this. It is appended afterwards and
  // travels unencrypted.
  keys_.out_cipher->encrypt(wire.data(), wire.size());
  wire.append(mac);
  return wire;
}

std::size_t packet_codec_t::first_block_size() const { return in_block(); }

boost::system::error_code packet_codec_t::open_first_block(char* block, std::size_t limit, std::size_t& total) {
  const std::size_t f = in_block();
  keys_.in_cipher->decrypt(block, f);
  const std::uint32_t packet_length = read_uint32(block);
  // 64-bit: a length near 2^32 must not wrap into something small.
  const std::uint64_t size = std::uint64_t{packet_length} + 4;
  // A size that passes is at least one block, being a nonzero multiple of f; open_rest relies on
  // that. A length field of 20 gives 24, which fits a block of 8.
  if (size % f != 0) {
    log(log_packet, 1, "Transport: ", "error: received packet length (", packet_length, " + ", 4,
        ") is not a multiple of the current block size (", f, ")");
    return make_error_code(protocol_error);
  }
  const std::uint64_t with_mac = size + keys_.in_mac->length();
  if (with_mac > limit) {
    log(log_packet, 1, "Transport: ", "error: cannot receive packet of total size ", with_mac,
        " which is bigger than the receive buffer size");
    return make_error_code(protocol_error);
  }
  // Written only on success; after an error the caller's total is unchanged.
  total = static_cast<std::size_t>(with_mac);
  return {};
}

boost::system::error_code packet_codec_t::open_rest(char* packet, std::size_t total, std::string_view& payload) {
  const std::size_t f = in_block();
  const std::size_t mac_length = keys_.in_mac->length();
  assert(total >= f + mac_length);
  const std::size_t plain_size = total - mac_length;
  // Zero bytes remain when the packet is a single block.
  keys_.in_cipher->decrypt(packet + f, plain_size - f);

  const std::string mac = keys_.in_mac->compute(receive_sequence_, packet, plain_size);
  // Advances before the comparison, so a packet with a wrong MAC is counted too.
  ++receive_sequence_;
  const char* received = packet + plain_size;
  // The size test comes first so the comparison cannot read past mac. CRYPTO_memcmp takes the same
  // time wherever the bytes differ, so timing does not show how much of a tag matched.
  if (mac.size() != mac_length || CRYPTO_memcmp(mac.data(), received, mac_length) != 0) {
    // The MAC this end expected stays out of the log: it is a valid tag for
    // whatever the peer sent.
    log(log_packet, 1, "Transport: ", "error: MAC signature mismatch: got '", upper_hex(received, mac_length), "'");
    return make_error_code(mac_error);
  }

  const std::uint32_t packet_length = read_uint32(packet);
  const std::uint32_t padding = static_cast<unsigned char>(packet[4]);
  // No room for even an empty payload: never deliver it.
  if (padding >= packet_length) {
    log(log_packet, 1, "Transport: ", "error: padding length (", padding, ") is not smaller than packet length (",
        packet_length, ")");
    return make_error_code(protocol_error);
  }
  if (padding < min_padding) {
    log(log_packet, 1, "Transport: ", "error: padding length (", padding, ") is less than ", min_padding);
    return make_error_code(protocol_error);
  }
  // The extra 1 is the padding-length byte: length 20 with padding 9 leaves 10 payload bytes,
  // starting at offset 5. The view is valid only while the caller keeps the buffer unchanged.
  payload = std::string_view(packet + header_size, packet_length - padding - 1);
  return {};
}

}  // namespace zt::ssh::transport
