/*
 * Turns KEXINIT messages into bytes and back, and works out what two of them have in common.
 * Building and parsing walk the same symmetric_fields table, so the per-direction lists keep one
 * order on the wire. negotiate() takes both messages, settles method and host key as a pair, then
 * picks encryption, MAC and compression for each direction through select_algorithm(). A failed
 * match leaves as exception_t, so no partial result reaches the caller.
 */
#include "ssh/kexinit.hpp"

#include <algorithm>

#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/log.hpp"
#include "ssh/message_number.hpp"
#include "ssh/out_payload.hpp"

namespace zt::ssh::transport {

namespace {


bool contains(const name_list_t& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Indices into kexinit_t's direction arrays.
constexpr int client_to_server = 0;
constexpr int server_to_client = 1;

using direction_lists_t = name_list_t (kexinit_t::*)[2];
// The four pairs of lists in KEXINIT order.
constexpr direction_lists_t symmetric_fields[] = {&kexinit_t::encryption_algorithms, &kexinit_t::mac_algorithms,
                                                 &kexinit_t::compression_algorithms, &kexinit_t::languages};

// The result refers into `message`, which must outlive it.
const name_list_t& lists_of(const kexinit_t& message, direction_lists_t field, int direction) {
  return (message.*field)[direction];
}

// Returns the first client name that the server also lists, whatever the server's own order:
// client "a,b,c" and server "c,b" give "b". An empty list on either side matches nothing and
// throws `failure`.
std::string select_algorithm(const char* direction_name, const name_list_t& client, const name_list_t& server,
                             error_t failure) {
  for (const std::string& name : client) {
    if (contains(server, name)) {
      log(log_kex, 1, "Kex: selected ", direction_name, " algorithm: ", name);
      return name;
    }
  }
  log(log_kex, 1, "Kex: no common ", direction_name, " algorithm");
  throw exception_t(make_error_code(failure));
}

}  // namespace

// Emptiness is tested only at the start, because a rest that becomes empty later is still a name:
// "a," adds "a", then finds no comma in "" and adds that too.
name_list_t split_name_list(std::string_view text) {
  name_list_t names;
  if (text.empty()) return names;
  for (;;) {
    const std::size_t comma = text.find(',');
    // For the last name `comma` is npos, and substr() then takes the whole rest.
    names.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return names;
    text.remove_prefix(comma + 1);
  }
}

// Not an exact inverse of split_name_list(): a list holding one empty name joins to "", which
// splits into no names.
std::string join_name_list(const name_list_t& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += ',';
    text += names[i];
  }
  return text;
}

// The cookie goes out without a length, so it must hold exactly kexinit_cookie_size bytes;
// otherwise a reader looks for the first list in the wrong place.
std::string build_kexinit(const kexinit_t& message) {
  util::out_payload_t out;
  out.put_byte(msg_kexinit);
  out.put_raw(message.cookie);
  out.put_string(join_name_list(message.kex_algorithms));
  out.put_string(join_name_list(message.server_host_key_algorithms));
  for (auto field : symmetric_fields) {
    out.put_string(join_name_list((message.*field)[client_to_server]));
    out.put_string(join_name_list((message.*field)[server_to_client]));
  }
  out.put_bool(message.first_kex_packet_follows);
  out.put_uint32(message.reserved);
  return std::move(out.bytes());
}

// Reads the fields in the order build_kexinit() writes them. Names and cookie are copied into the
// message, so `data` need not outlive the call.
kexinit_t parse_kexinit(const char* data, std::size_t size) {
  util::in_payload_t in(data, size);
  const unsigned char number = in.read_byte();
  if (number != msg_kexinit) throw exception_t::unexpected_message(number, kex_layer);
  kexinit_t message;
  // substr() cuts the cookie from the unread bytes but does not consume them, so the skip() below
  // has to follow before the first list is read.
  message.cookie = std::string(in.remaining().substr(0, kexinit_cookie_size));
  in.skip(kexinit_cookie_size);
  message.kex_algorithms = split_name_list(in.read_string_view());
  message.server_host_key_algorithms = split_name_list(in.read_string_view());
  for (auto field : symmetric_fields) {
    (message.*field)[client_to_server] = split_name_list(in.read_string_view());
    (message.*field)[server_to_client] = split_name_list(in.read_string_view());
  }
  message.first_kex_packet_follows = in.read_bool();
  message.reserved = in.read_uint32();
  if (!in.empty()) throw exception_t::invalid_message_format(kex_layer);
  return message;
}

// The cookie and the reserved field are left out of the text.
std::string dump_kexinit(std::string_view heading, const kexinit_t& message) {
  std::string text(heading);
  auto field = [&text](const char* name, const name_list_t& value) {
    text += "\n  ";
    text += name;
    text += '=';
    // The peer's lists: one line per field, whatever bytes they hold.
    text += printable(join_name_list(value));
  };
  field("kex_algorithms", message.kex_algorithms);
  field("server_host_key_algorithms", message.server_host_key_algorithms);
  field("encryption_algorithms_client_to_server", message.encryption_algorithms[client_to_server]);
  field("encryption_algorithms_server_to_client", message.encryption_algorithms[server_to_client]);
  field("mac_algorithms_client_to_server", message.mac_algorithms[client_to_server]);
  field("mac_algorithms_server_to_client", message.mac_algorithms[server_to_client]);
  field("compression_algorithms_client_to_server", message.compression_algorithms[client_to_server]);
  field("compression_algorithms_server_to_client", message.compression_algorithms[server_to_client]);
  field("languages_client_to_server", message.languages[client_to_server]);
  field("languages_server_to_client", message.languages[server_to_client]);
  text += "\n  first_kex_packet_follows=";
  text += message.first_kex_packet_follows ? "true" : "false";
  return text;
}

// `is_server` only decides which direction counts as "in"; the names chosen per direction depend
// on the two messages alone. Both sides must therefore pass the client's message first and use an
// `is_compatible` that agrees.
negotiated_t negotiate(bool is_server, const kexinit_t& client, const kexinit_t& server,
                       const compatible_t& is_compatible) {
  negotiated_t result;
  bool found = false;
  for (const std::string& kex : client.kex_algorithms) {
    if (!contains(server.kex_algorithms, kex)) continue;
    // The client's method order outranks its host key order. With methods "a,b" and host keys
    // "x,y" known to both sides, and only (a,y) and (b,x) compatible, the result is a with y,
    // although x is preferred to y.
    for (const std::string& hostkey : client.server_host_key_algorithms) {
      if (contains(server.server_host_key_algorithms, hostkey) && is_compatible(kex, hostkey)) {
        result.kex = kex;
        result.hostkey = hostkey;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) {
    log(log_kex, 1, "Kex: no common KEX algorithm");
    // A common method without a usable host key is reported the same way.
    throw exception_t(make_error_code(no_common_kex_algorithm));
  }
  log(log_kex, 1, "Kex: selected KEX algorithm ", result.kex, " with hostkey algorithm ", result.hostkey);

  // A server receives what the client sends, so its inbound lists are those at index 0; for a
  // client they are those at index 1.
  const int in = is_server ? client_to_server : server_to_client;
  const int out = is_server ? server_to_client : client_to_server;
  const char* const names[2] = {"client-to-server", "server-to-client"};
  auto select = [&](direction_lists_t field, int direction, const char* kind, error_t failure) {
    const std::string direction_name = std::string(names[direction]) + " " + kind;
    return select_algorithm(direction_name.c_str(), lists_of(client, field, direction),
                            lists_of(server, field, direction), failure);
  };
  // Each call throws when its direction has no match, so the order of the calls decides which
  // error is reported. The language lists take no part.
  result.encryption_in = select(&kexinit_t::encryption_algorithms, in, "encryption", no_common_encryption_algorithm);
  result.encryption_out = select(&kexinit_t::encryption_algorithms, out, "encryption", no_common_encryption_algorithm);
  result.mac_in = select(&kexinit_t::mac_algorithms, in, "MAC", no_common_mac_algorithm);
  result.mac_out = select(&kexinit_t::mac_algorithms, out, "MAC", no_common_mac_algorithm);
  result.compression_in = select(&kexinit_t::compression_algorithms, in, "compression", no_common_compression_algorithm);
  result.compression_out =
      select(&kexinit_t::compression_algorithms, out, "compression", no_common_compression_algorithm);
  return result;
}

}  // namespace zt::ssh::transport
