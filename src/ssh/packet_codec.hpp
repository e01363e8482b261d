#pragma once

#include "ssh/newkeys.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zt::ssh::transport {

// The binary packet protocol of RFC 4253 section 6 without I/O: framing,
// padding, MAC with sequence numbers and encryption of both directions.
// Received packets are opened in place in the caller's buffer in two steps,
// the first block (which holds the length) and then the rest.
class packet_codec_t {
public:
  // Starts with the "none" cipher, MAC and compressors of both directions.
  packet_codec_t();
  packet_codec_t(const packet_codec_t&) = delete;
  packet_codec_t& operator=(const packet_codec_t&) = delete;

  // Every member of keys must be set.
  void take_new_keys(newkeys_t&& keys);

  // Random padding bytes that the next packet with this payload size needs.
  std::size_t padding_length(std::size_t payload_size) const;
  // The packet as it goes on the wire, MAC included. padding holds
  // padding_length(payload.size()) random bytes. Throws OpenSSL errors.
  std::string seal(std::string_view payload, std::string_view padding);

  // The bytes open_first_block needs: the incoming framing block.
  std::size_t first_block_size() const;
  // Whether the incoming cipher is a CBC one (see in_cipher_t::chains_blocks).
  bool in_cipher_chains_blocks() const { return keys_.in_cipher->chains_blocks(); }
  // Decrypts the first block in place and gives the size of the whole packet
  // on the wire, MAC included; "SSH" protocol error when that is no multiple
  // of the block or more than limit.
  boost::system::error_code open_first_block(char* block, std::size_t limit, std::size_t& total);
  // Decrypts the rest of the packet in place (its first block already is)
  // and checks MAC and padding (at least 4 bytes, RFC 4253 section 6). The
  // payload points into packet. "SSH" MAC error or protocol error.
  boost::system::error_code open_rest(char* packet, std::size_t total, std::string_view& payload);

  std::uint32_t send_sequence_number() const { return send_sequence_; }
  std::uint32_t receive_sequence_number() const { return receive_sequence_; }

private:
  std::size_t in_block() const;
  std::size_t out_block() const;

  newkeys_t keys_;
  std::uint32_t send_sequence_ = 0;
  std::uint32_t receive_sequence_ = 0;
};

}  // namespace zt::ssh::transport
