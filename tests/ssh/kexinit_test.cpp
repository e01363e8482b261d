#include "ssh/kexinit.hpp"

#include <gtest/gtest.h>

#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/log_capture.hpp"

namespace zt::ssh::transport {
namespace {

using test::log_capture_t;

TEST(name_list, splits_at_every_comma) {
  struct case_t {
    std::string text;
    name_list_t names;
  };
  const case_t cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"aes128-ctr,aes256-ctr", {"aes128-ctr", "aes256-ctr"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
  };
  for (const case_t& c : cases) {
    EXPECT_EQ(split_name_list(c.text), c.names) << c.text;
    EXPECT_EQ(join_name_list(c.names), c.text) << c.text;
  }
}

kexinit_t sample() {
  kexinit_t message;
  message.cookie = std::string("0123456789abcdef");
  message.kex_algorithms = {"diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"};
  message.server_host_key_algorithms = {"ssh-rsa"};
  message.encryption_algorithms[0] = {"aes128-ctr", "3des-cbc"};
  message.encryption_algorithms[1] = {"aes256-ctr"};
  message.mac_algorithms[0] = {"hmac-sha1"};
  message.mac_algorithms[1] = {"hmac-sha1-96", "hmac-sha1"};
  message.compression_algorithms[0] = {"none"};
  message.compression_algorithms[1] = {"none", "zlib"};
  message.languages[1] = {"en"};
  return message;
}

void expect_same(const kexinit_t& a, const kexinit_t& b) {
  EXPECT_EQ(a.cookie, b.cookie);
  EXPECT_EQ(a.kex_algorithms, b.kex_algorithms);
  EXPECT_EQ(a.server_host_key_algorithms, b.server_host_key_algorithms);
  for (int d = 0; d < 2; ++d) {
    EXPECT_EQ(a.encryption_algorithms[d], b.encryption_algorithms[d]);
    EXPECT_EQ(a.mac_algorithms[d], b.mac_algorithms[d]);
    EXPECT_EQ(a.compression_algorithms[d], b.compression_algorithms[d]);
    EXPECT_EQ(a.languages[d], b.languages[d]);
  }
  EXPECT_EQ(a.first_kex_packet_follows, b.first_kex_packet_follows);
  EXPECT_EQ(a.reserved, b.reserved);
}

TEST(kexinit, wire_layout_of_rfc_4253) {
  kexinit_t message;
  message.cookie = std::string(16, 'C');
  message.kex_algorithms = {"k1", "k2"};
  message.server_host_key_algorithms = {"h"};
  for (int d = 0; d < 2; ++d) {
    message.encryption_algorithms[d] = {"e"};
    message.mac_algorithms[d] = {"m"};
    message.compression_algorithms[d] = {"none"};
  }
  std::string expected;
  expected += '\x14';
  expected += std::string(16, 'C');
  auto string = [&expected](const std::string& s) {
    expected += std::string{'\0', '\0', '\0', static_cast<char>(s.size())};
    expected += s;
  };
  for (const char* s : {"k1,k2", "h", "e", "e", "m", "m", "none", "none", "", ""}) string(s);
  expected += std::string{'\0', '\0', '\0', '\0', '\0'};  // first_kex_packet_follows, reserved
  EXPECT_EQ(build_kexinit(message), expected);
}

TEST(kexinit, round_trip) {
  kexinit_t message = sample();
  message.first_kex_packet_follows = true;
  message.reserved = 7;
  const std::string payload = build_kexinit(message);
  expect_same(parse_kexinit(payload.data(), payload.size()), message);
}

TEST(kexinit, boolean_byte_other_than_one_is_true) {
  std::string payload = build_kexinit(sample());
  payload[payload.size() - 5] = 2;
  EXPECT_TRUE(parse_kexinit(payload.data(), payload.size()).first_kex_packet_follows);
}

TEST(kexinit, empty_names_stay_in_the_list) {
  kexinit_t message = sample();
  message.kex_algorithms = {"a", "", "b"};
  const std::string payload = build_kexinit(message);
  EXPECT_EQ(parse_kexinit(payload.data(), payload.size()).kex_algorithms, (name_list_t{"a", "", "b"}));
}

void expect_failure(const std::string& payload, const std::string& description) {
  try {
    parse_kexinit(payload.data(), payload.size());
    ADD_FAILURE() << "parsed: " << description;
  } catch (const exception_t& e) {
    EXPECT_EQ(e.description(), description);
    EXPECT_EQ(e.code(), make_error_code(protocol_error));
    EXPECT_EQ(e.disconnect_reason(), 2u);
  }
}

TEST(kexinit, malformed_messages) {
  const std::string good = build_kexinit(sample());
  expect_failure(good + '\0', "Key exchange: Invalid message format");
  expect_failure(good + "trailing", "Key exchange: Invalid message format");
  expect_failure(std::string(1, '\x1e') + good.substr(1), "Key exchange: Unexpected message: 30");
  expect_failure(std::string(1, '\x15'), "Key exchange: Unexpected message: 21");
  // Every truncation ends early somewhere.
  for (std::size_t size = 0; size < good.size(); ++size) {
    expect_failure(good.substr(0, size), "Unexpected end of packet");
  }
}

TEST(kexinit, name_list_length_beyond_the_payload) {
  std::string payload = build_kexinit(sample());
  payload[17] = '\xff';  // first byte of the kex_algorithms length
  expect_failure(payload, "Unexpected end of packet");
}

TEST(kexinit, dump_lists_every_field) {
  kexinit_t message = sample();
  EXPECT_EQ(dump_kexinit("sending SSH_MSG_KEXINIT:", message),
            "sending SSH_MSG_KEXINIT:"
            "\n  kex_algorithms=diffie-hellman-group14-sha1,diffie-hellman-group1-sha1"
            "\n  server_host_key_algorithms=ssh-rsa"
            "\n  encryption_algorithms_client_to_server=aes128-ctr,3des-cbc"
            "\n  encryption_algorithms_server_to_client=aes256-ctr"
            "\n  mac_algorithms_client_to_server=hmac-sha1"
            "\n  mac_algorithms_server_to_client=hmac-sha1-96,hmac-sha1"
            "\n  compression_algorithms_client_to_server=none"
            "\n  compression_algorithms_server_to_client=none,zlib"
            "\n  languages_client_to_server="
            "\n  languages_server_to_client=en"
            "\n  first_kex_packet_follows=false");
}

TEST(kexinit, dump_escapes_the_peers_names) {
  kexinit_t message = sample();
  message.kex_algorithms = {"evil\n  forged_field=x", "a\\b"};
  const std::string dump = dump_kexinit("received SSH_MSG_KEXINIT:", message);
  EXPECT_NE(dump.find("\n  kex_algorithms=evil\\x0A  forged_field=x,a\\x5Cb\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("forged_field=x\n"), std::string::npos);
}

kexinit_t offer(name_list_t kex, name_list_t hostkeys, name_list_t encryption, name_list_t macs = {"hmac-sha1"},
                name_list_t compression = {"none"}) {
  kexinit_t message;
  message.kex_algorithms = std::move(kex);
  message.server_host_key_algorithms = std::move(hostkeys);
  for (int d = 0; d < 2; ++d) {
    message.encryption_algorithms[d] = encryption;
    message.mac_algorithms[d] = macs;
    message.compression_algorithms[d] = compression;
  }
  return message;
}

const compatible_t always = [](const std::string&, const std::string&) { return true; };

TEST(negotiate, client_preference_decides_on_both_sides) {
  const kexinit_t client = offer({"k2", "k1"}, {"h1", "h2"}, {"aes256-ctr", "aes128-ctr"}, {"hmac-sha1-96", "hmac-sha1"});
  const kexinit_t server = offer({"k1", "k2"}, {"h2", "h1"}, {"aes128-ctr", "aes256-ctr"}, {"hmac-sha1", "hmac-sha1-96"});
  for (bool is_server : {false, true}) {
    const negotiated_t n = negotiate(is_server, client, server, always);
    EXPECT_EQ(n.kex, "k2");
    EXPECT_EQ(n.hostkey, "h1");
    EXPECT_EQ(n.encryption_in, "aes256-ctr");
    EXPECT_EQ(n.encryption_out, "aes256-ctr");
    EXPECT_EQ(n.mac_in, "hmac-sha1-96");
    EXPECT_EQ(n.mac_out, "hmac-sha1-96");
    EXPECT_EQ(n.compression_in, "none");
    EXPECT_EQ(n.compression_out, "none");
  }
}

TEST(negotiate, directions_are_chosen_separately) {
  kexinit_t client = offer({"k"}, {"h"}, {});
  client.encryption_algorithms[0] = {"aes128-ctr", "3des-cbc"};
  client.encryption_algorithms[1] = {"aes192-ctr", "3des-cbc"};
  kexinit_t server = offer({"k"}, {"h"}, {});
  server.encryption_algorithms[0] = {"3des-cbc"};
  server.encryption_algorithms[1] = {"aes192-ctr"};
  const negotiated_t on_client = negotiate(false, client, server, always);
  EXPECT_EQ(on_client.encryption_out, "3des-cbc");
  EXPECT_EQ(on_client.encryption_in, "aes192-ctr");
  const negotiated_t on_server = negotiate(true, client, server, always);
  EXPECT_EQ(on_server.encryption_in, "3des-cbc");
  EXPECT_EQ(on_server.encryption_out, "aes192-ctr");
}

TEST(negotiate, host_key_must_suit_the_method) {
  const kexinit_t client = offer({"k1", "k2"}, {"h1", "h2"}, {"e"});
  const kexinit_t server = offer({"k1", "k2"}, {"h1", "h2"}, {"e"});
  // k1 goes only with h2; k2 with nothing.
  const compatible_t rule = [](const std::string& k, const std::string& h) { return k == "k1" && h == "h2"; };
  const negotiated_t n = negotiate(false, client, server, rule);
  EXPECT_EQ(n.kex, "k1");
  EXPECT_EQ(n.hostkey, "h2");
}

void expect_code(const kexinit_t& client, const kexinit_t& server, bool is_server, int code,
                 const compatible_t& rule = always) {
  try {
    negotiate(is_server, client, server, rule);
    ADD_FAILURE() << "negotiated";
  } catch (const exception_t& e) {
    EXPECT_EQ(e.code(), make_error_code(code));
    EXPECT_EQ(e.disconnect_reason(), 3u);
  }
}

TEST(negotiate, failures) {
  struct case_t {
    const char* what;
    kexinit_t client;
    kexinit_t server;
    int code;
  };
  const case_t cases[] = {
      {"no common method", offer({"k1"}, {"h"}, {"e"}), offer({"k2"}, {"h"}, {"e"}), no_common_kex_algorithm},
      {"no common host key", offer({"k"}, {"h1"}, {"e"}), offer({"k"}, {"h2"}, {"e"}), no_common_kex_algorithm},
      {"no host key at all", offer({"k"}, {}, {"e"}), offer({"k"}, {"h"}, {"e"}), no_common_kex_algorithm},
      {"empty name matches nothing", offer({"a", "", "b"}, {"h"}, {"e"}), offer({"c"}, {"h"}, {"e"}),
       no_common_kex_algorithm},
      {"no common MAC", offer({"k"}, {"h"}, {"e"}, {"m1"}), offer({"k"}, {"h"}, {"e"}, {"m2"}), no_common_mac_algorithm},
      {"no common compression", offer({"k"}, {"h"}, {"e"}, {"m"}, {"none"}), offer({"k"}, {"h"}, {"e"}, {"m"}, {"zlib"}),
       no_common_compression_algorithm},
      {"encryption before compression", offer({"k"}, {"h"}, {"e1"}, {"m"}, {"none"}),
       offer({"k"}, {"h"}, {"e2"}, {"m"}, {"zlib"}), no_common_encryption_algorithm},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    expect_code(c.client, c.server, false, c.code);
    expect_code(c.client, c.server, true, c.code);
  }
  // A common pair that the registry refuses to pair counts as no method.
  expect_code(offer({"k"}, {"h"}, {"e"}), offer({"k"}, {"h"}, {"e"}), false, no_common_kex_algorithm,
              [](const std::string&, const std::string&) { return false; });
}

TEST(negotiate, each_side_reports_its_own_inbound_direction_first) {
  const kexinit_t client = offer({"k"}, {"h"}, {"e1"}, {"m"}, {"none"});
  const kexinit_t server = offer({"k"}, {"h"}, {"e2"}, {"m"}, {"zlib"});
  {
    log_capture_t log;
    EXPECT_THROW(negotiate(false, client, server, always), exception_t);
    EXPECT_TRUE(log.has("Kex: selected KEX algorithm k with hostkey algorithm h"));
    EXPECT_TRUE(log.has("Kex: no common server-to-client encryption algorithm"));
  }
  {
    log_capture_t log;
    EXPECT_THROW(negotiate(true, client, server, always), exception_t);
    EXPECT_TRUE(log.has("Kex: no common client-to-server encryption algorithm"));
  }
  {
    log_capture_t log;
    EXPECT_THROW(negotiate(false, offer({"k"}, {"h"}, {"e"}), offer({"x"}, {"h"}, {"e"}), always), exception_t);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Kex: no common KEX algorithm"});
  }
}

TEST(negotiate, logs_every_choice) {
  log_capture_t log;
  negotiate(false, offer({"k"}, {"h"}, {"aes128-ctr"}), offer({"k"}, {"h"}, {"aes128-ctr"}), always);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Kex: selected KEX algorithm k with hostkey algorithm h",
                           "Kex: selected server-to-client encryption algorithm: aes128-ctr",
                           "Kex: selected client-to-server encryption algorithm: aes128-ctr",
                           "Kex: selected server-to-client MAC algorithm: hmac-sha1",
                           "Kex: selected client-to-server MAC algorithm: hmac-sha1",
                           "Kex: selected server-to-client compression algorithm: none",
                           "Kex: selected client-to-server compression algorithm: none",
                       }));
}

}  // namespace
}  // namespace zt::ssh::transport
