#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zt::ssh::transport {

using name_list_t = std::vector<std::string>;

// The layer key-exchange errors name ("Key exchange: ...").
inline const std::string kex_layer = "Key exchange";
inline constexpr std::size_t kexinit_cookie_size = 16;

// Every comma splits: "" gives no name, "a,,b" gives "a", "" and "b".
name_list_t split_name_list(std::string_view text);
std::string join_name_list(const name_list_t& names);

// SSH_MSG_KEXINIT (RFC 4253 section 7.1). The symmetric lists are indexed
// by direction: [0] client-to-server, [1] server-to-client.
struct kexinit_t {
  std::string cookie;  // 16 bytes
  name_list_t kex_algorithms;
  name_list_t server_host_key_algorithms;
  name_list_t encryption_algorithms[2];
  name_list_t mac_algorithms[2];
  name_list_t compression_algorithms[2];
  name_list_t languages[2];
  bool first_kex_packet_follows = false;
  std::uint32_t reserved = 0;
};

// The payload, message number included.
std::string build_kexinit(const kexinit_t& message);
// Throws exception_t: another message number, a payload that ends early, or
// bytes after the reserved field ("Key exchange: Invalid message format").
kexinit_t parse_kexinit(const char* data, std::size_t size);
// One log line with embedded line feeds: heading, then "  name=value" per field.
std::string dump_kexinit(std::string_view heading, const kexinit_t& message);

// The outcome of negotiation, seen from one side: "in" is what this side
// receives (server-to-client on the client).
struct negotiated_t {
  std::string kex;
  std::string hostkey;
  std::string encryption_in;
  std::string encryption_out;
  std::string mac_in;
  std::string mac_out;
  std::string compression_in;
  std::string compression_out;
};

using compatible_t = std::function<bool(const std::string& kex, const std::string& hostkey)>;

// The client's lists lead on both sides, so both reach the same names.
// Throws exception_t of "SSH" code 3 (no method and host-key pair), 5, 6 or
// 7 (no common algorithm of a direction; inbound is tried before outbound).
negotiated_t negotiate(bool is_server, const kexinit_t& client, const kexinit_t& server,
                       const compatible_t& is_compatible);

}  // namespace zt::ssh::transport
