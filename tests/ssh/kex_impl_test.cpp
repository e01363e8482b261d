/*
 * Runs the SSH key exchange driver in memory and checks negotiation, key derivation, rekeying and
 * error reports. Helpers build client and server registries, which are wrapped as getters and
 * handed either to two endpoints joined back to back or to a single endpoint fed with hand-made
 * packets. Packets travel as work posted to an io_context, so a test starts or feeds a side, lets
 * io.run() finish, and then reads the outcome from the endpoint's fields and the captured log. The
 * io_context is declared first in each setup because the endpoints keep a reference to it. The two
 * sides of a pair write to one log, which is why some lines are expected twice.
 */
#include "ssh/kex_impl.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ssh/aes_ctr.hpp"
#include "ssh/algo_factory_client.hpp"
#include "ssh/algo_factory_server.hpp"
#include "ssh/compressor.hpp"
#include "ssh/default_algo_factories.hpp"
#include "ssh/default_algos.hpp"
#include "ssh/dh_groupx_sha.hpp"
#include "ssh/error.hpp"
#include "ssh/hmac_sha1.hpp"
#include "ssh/hostkey_signature_verifiers.hpp"
#include "ssh/kex_digest.hpp"
#include "ssh/kex_pair.hpp"
#include "ssh/kexinit.hpp"
#include "ssh/log_capture.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "ssh/test_keys.hpp"
#include "ssh/triple_des_cbc.hpp"
#include "ssh/trust_accept_all.hpp"

namespace zt::ssh::transport {
namespace {

using kex_algo::dh_groupx_sha_t;
using test::kex_pair_t;
using test::keys_match;
using test::log_capture_t;

enum class hostkey_kind_t { ssh_rsa, gost };

// Algorithms are negotiated by comparing names as strings, so this must equal the name under which
// the server registry offers its GOST host key; otherwise the GOST cases end with no common
// method.
const std::string gost_name = "x509v3-gost2001@vexad.invalid";

struct method_t {
  const char* name;
  dh_groupx_sha_t::group_t group;
};

// The order matters: the first test keeps a parallel array of hash sizes, and other tests pick
// methods[2] or methods[3] by index. A new entry belongs at the end, together with its hash size.
const method_t methods[] = {{"diffie-hellman-group16-sha512", dh_groupx_sha_t::modp_4096},
                            {"diffie-hellman-group14-sha256", dh_groupx_sha_t::modp_2048},
                            {"diffie-hellman-group14-sha1", dh_groupx_sha_t::modp_2048},
                            {"diffie-hellman-group1-sha1", dh_groupx_sha_t::modp_1024}};

// Registers a maker, not a method object: the registry calls it later with the verifier and hash
// for the exchange. The group is captured by value, so the maker does not depend on the lifetime
// of `method`.
void add_client_method(algo_factory_client_t& factory, const method_t& method) {
  factory.add_kex_algo(method.name, [group = method.group](std::unique_ptr<hostkey_signature_verifier_t> verifier,
                                                           zt::ossl::hash_type hash) -> std::unique_ptr<kex_algo_t> {
    return std::make_unique<kex_algo::client::dh_groupx_sha_t>(group, std::move(verifier), hash);
  });
}

// Registers one way of checking the host key. `store` names the certificate store the GOST chain
// is checked against and has no effect for ssh_rsa.
void add_verifier(algo_factory_client_t& factory, boost::asio::io_context& io, hostkey_kind_t kind,
                  const std::string& store = "gost-ca") {
  if (kind == hostkey_kind_t::ssh_rsa) {
    trust::add_ssh_rsa_accept_all(factory, io);
    return;
  }
  // The maker runs during an exchange, long after this function has returned. It therefore copies
  // `store`, while `io` is held by reference and must still be alive then.
  factory.add_hostkey_verifier(gost_name, [&io, store]() -> std::unique_ptr<hostkey_signature_verifier_t> {
    return std::make_unique<hostkey_signature_verifier::x509v3_gost2001_sync_t>(
        test::load_test_store(store), std::make_unique<trust::accept_all_t>(io));
  });
}

// Offers a single key exchange method and a single host key type, so negotiation with the full
// server set has one possible result and a test can name it in advance.
std::shared_ptr<algo_factory_client_t> client_registry(boost::asio::io_context& io, const method_t& method,
                                                       hostkey_kind_t kind) {
  auto factory = std::make_shared<algo_factory_client_t>();
  add_default_algos(*factory);
  add_client_method(*factory, method);
  add_verifier(*factory, io, kind);
  return factory;
}

// The default server set with both host keys a node offers.
std::shared_ptr<algo_factory_server_t> server_registry(boost::asio::io_context& io) {
  hostkeys_t keys;
  keys.ssh_rsa = test::load_test_rsa_key();
  util::scoped_evp_pkey_t gost = test::load_test_gost_key();
  // The chain is loaded with the help of the key, so this has to come before the next line moves
  // the key away.
  util::certificate_chain_t chain = test::load_test_gost_chain(gost);
  keys.x509v3_gost2001 = hostkeys_t::certified_t<util::scoped_evp_pkey_t>{std::move(gost), std::move(chain)};
  return make_default_algo_factory_server(io, std::move(keys));
}

// Turns a registry into the getter the driver expects, handing out the same object on each call.
// The lambda shares ownership, so the registry lives as long as the getter, and the return type
// converts a client or server pointer to the common base.
template <class Registry>
kex_impl_t::registry_getter_t fixed(std::shared_ptr<Registry> registry) {
  return [registry]() -> std::shared_ptr<algo_factory_t> { return registry; };
}

// `times` is the running total of finished exchanges on each side, so it is 2 after one rekey. The
// ASSERT lines protect the dereference of `keys`, which is filled in only when an exchange
// completes. They return from this helper alone; the calling test carries on after such a failure.
void expect_completed(kex_pair_t& pair, int times = 1) {
  EXPECT_FALSE(pair.client.error) << pair.client.error->description();
  EXPECT_FALSE(pair.server.error) << pair.server.error->description();
  ASSERT_EQ(pair.client.completed, times);
  ASSERT_EQ(pair.server.completed, times);
  EXPECT_EQ(pair.client.hash, pair.server.hash);
  // Each call tests one direction, the first argument sealing and the second opening, so the two
  // calls cover client to server and server to client.
  EXPECT_TRUE(keys_match(*pair.client.keys, *pair.server.keys));
  EXPECT_TRUE(keys_match(*pair.server.keys, *pair.client.keys));
}

// Gives an empty string when there is no error, so a comparison with an expected text fails
// normally instead of dereferencing an empty optional.
std::string description(const std::optional<exception_t>& error) { return error ? error->description() : ""; }

TEST(kex_impl, every_method_with_every_host_key_kind) {
  // Digest lengths in bytes in the order of `methods`: SHA-512, SHA-256, then SHA-1 twice.
  const std::size_t hash_sizes[] = {64, 32, 20, 20};
  for (std::size_t i = 0; i < std::size(methods); ++i) {
    for (hostkey_kind_t kind : {hostkey_kind_t::ssh_rsa, hostkey_kind_t::gost}) {
      const std::string hostkey = kind == hostkey_kind_t::ssh_rsa ? "ssh-rsa" : gost_name;
      SCOPED_TRACE(std::string(methods[i].name) + " with " + hostkey);
      boost::asio::io_context io;
      log_capture_t log;
      kex_pair_t pair(io, fixed(client_registry(io, methods[i], kind)), fixed(server_registry(io)));
      pair.start();
      // Returns once no posted work is left. An exchange that stalls therefore shows up as a
      // completed count of 0, not as a hanging test.
      io.run();
      expect_completed(pair);
      EXPECT_EQ(pair.client.hash.size(), hash_sizes[i]);
      // In the first exchange on a connection the exchange hash also becomes the session id.
      EXPECT_EQ(pair.client.kex->session_id(), pair.client.hash);
      EXPECT_EQ(pair.server.kex->session_id(), pair.server.hash);
      const std::string selected = "Kex: selected KEX algorithm " + std::string(methods[i].name) +
                                   " with hostkey algorithm " + hostkey;
      // Client and server each log their own selection, so two equal lines also prove that they
      // reached the same result independently.
      EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), selected), 2);
    }
  }
}

TEST(kex_impl, default_registries_prefer_group16) {
  boost::asio::io_context io;
  auto client = std::shared_ptr<algo_factory_client_t>(make_default_algo_factory_client());
  // The default client set has no host key verifier, and without one no method can be selected, so
  // the test has to add one.
  trust::add_ssh_rsa_accept_all(*client, io);
  log_capture_t log;
  kex_pair_t pair(io, fixed(client), fixed(server_registry(io)));
  pair.start();
  io.run();
  expect_completed(pair);
  EXPECT_TRUE(log.has("Kex: selected KEX algorithm diffie-hellman-group16-sha512 with hostkey algorithm ssh-rsa"));
  EXPECT_TRUE(log.has("Kex: selected client-to-server encryption algorithm: aes128-ctr"));
  EXPECT_TRUE(log.has("Kex: selected server-to-client MAC algorithm: hmac-sha1"));
}

// Both sides support the same two ciphers but list them in opposite order. The first name on the
// client's list that the server also has is chosen, so aes256-ctr must win although the server
// puts aes128-ctr first.
TEST(kex_impl, client_cipher_preference_wins) {
  boost::asio::io_context io;
  auto client = std::make_shared<algo_factory_client_t>();
  cipher::add_aes_ctr(*client, cipher::aes256);
  cipher::add_aes_ctr(*client, cipher::aes128);
  mac::add_hmac_sha1(*client, mac::hmac_sha1_t::full_digest_size);
  compressor::add_none(*client);
  add_client_method(*client, methods[3]);
  trust::add_ssh_rsa_accept_all(*client, io);
  auto server = std::make_shared<algo_factory_server_t>();
  cipher::add_aes_ctr(*server, cipher::aes128);
  cipher::add_aes_ctr(*server, cipher::aes256);
  mac::add_hmac_sha1(*server, mac::hmac_sha1_t::full_digest_size);
  compressor::add_none(*server);
  kex_algo::server::add_dh_groupx_sha(*server, dh_groupx_sha_t::modp_1024);
  signature_capable_hostkey::add_ssh_rsa(*server, io, test::load_test_rsa_key());

  log_capture_t log;
  kex_pair_t pair(io, fixed(client), fixed(server));
  pair.start();
  io.run();
  expect_completed(pair);
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "Kex: selected client-to-server encryption algorithm: aes256-ctr"), 2);
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "Kex: selected server-to-client encryption algorithm: aes256-ctr"), 2);
}

// The two registries disagree twice, on ciphers (3des-cbc against aes128-ctr) and on compression
// (none against zlib). Expecting the encryption error on both sides pins down which mismatch is
// reported first.
TEST(kex_impl, no_common_encryption_is_reported_before_compression) {
  boost::asio::io_context io;
  auto client = std::make_shared<algo_factory_client_t>();
  cipher::add_3des_cbc(*client);
  mac::add_hmac_sha1(*client, mac::hmac_sha1_t::full_digest_size);
  compressor::add_none(*client);
  add_client_method(*client, methods[3]);
  trust::add_ssh_rsa_accept_all(*client, io);
  auto server = std::make_shared<algo_factory_server_t>();
  cipher::add_aes_ctr(*server, cipher::aes128);
  mac::add_hmac_sha1(*server, mac::hmac_sha1_t::full_digest_size);
  // Only the name counts here. Negotiation fails before a compressor is needed, so pass-through
  // makers are enough.
  server->add_compression_algo("zlib", [] { return std::make_unique<compressor::in::none_t>(); },
                               [] { return std::make_unique<compressor::out::none_t>(); });
  kex_algo::server::add_dh_groupx_sha(*server, dh_groupx_sha_t::modp_1024);
  signature_capable_hostkey::add_ssh_rsa(*server, io, test::load_test_rsa_key());

  log_capture_t log;
  kex_pair_t pair(io, fixed(client), fixed(server));
  pair.start();
  io.run();
  for (auto* side : {&pair.client, &pair.server}) {
    ASSERT_TRUE(side->error);
    EXPECT_EQ(side->error->code(), make_error_code(no_common_encryption_algorithm));
    // Reason 3 is SSH_DISCONNECT_KEY_EXCHANGE_FAILED.
    EXPECT_EQ(side->error->disconnect_reason(), 3u);
    EXPECT_EQ(side->completed, 0);
  }
  EXPECT_TRUE(log.has("Kex: no common server-to-client encryption algorithm"));
  EXPECT_TRUE(log.has("Kex: no common client-to-server encryption algorithm"));
}

// The peers do share key exchange methods, but a method is usable only together with a common host
// key algorithm. An empty host key list on the client is therefore reported as a missing key
// exchange algorithm, and each side finds this out from the other's KEXINIT.
TEST(kex_impl, client_without_verifier_finds_no_method) {
  boost::asio::io_context io;
  auto client = std::shared_ptr<algo_factory_client_t>(make_default_algo_factory_client());
  kex_pair_t pair(io, fixed(client), fixed(server_registry(io)));
  pair.start();
  io.run();
  ASSERT_TRUE(pair.client.error);
  EXPECT_EQ(pair.client.error->code(), make_error_code(no_common_kex_algorithm));
  ASSERT_TRUE(pair.server.error);
  EXPECT_EQ(pair.server.error->code(), make_error_code(no_common_kex_algorithm));
}

TEST(kex_impl, untrusted_or_unrelated_host_key) {
  boost::asio::io_context io;
  auto client = std::make_shared<algo_factory_client_t>();
  add_default_algos(*client);
  add_client_method(*client, methods[3]);
  // The algorithm name still matches the server's, so negotiation succeeds. The failure comes
  // later, when the client checks the server's certificate against a store for a different CA,
  // which is why only the client's error is examined.
  add_verifier(*client, io, hostkey_kind_t::gost, "other-ca");
  kex_pair_t pair(io, fixed(client), fixed(server_registry(io)));
  pair.start();
  io.run();
  ASSERT_TRUE(pair.client.error);
  EXPECT_EQ(pair.client.error->code(), make_error_code(host_key_signature_mismatch));
  EXPECT_EQ(pair.client.error->disconnect_reason(), 3u);
  EXPECT_EQ(pair.client.completed, 0);
}

// A server driver fed by hand.
struct lone_server_t {
  // Members are initialised in the order of declaration: `registry` needs `io`, and `server` needs
  // both, so these three must not be reordered.
  boost::asio::io_context io;
  std::shared_ptr<algo_factory_server_t> registry = server_registry(io);
  // No peer is connected, so whatever the driver sends just collects in `server.sent`.
  test::kex_endpoint_t server{io, fixed(registry), true, test::server_identification, test::client_identification};

  // Builds an offer that differs between tests only in its key exchange list. The other lists hold
  // one name each that the default server set supports, so negotiation depends on `kex` alone.
  static kexinit_t client_kexinit(name_list_t kex) {
    kexinit_t message;
    message.cookie = std::string(16, 'c');
    message.kex_algorithms = std::move(kex);
    message.server_host_key_algorithms = {"ssh-rsa"};
    for (int d = 0; d < 2; ++d) {
      message.encryption_algorithms[d] = {"aes128-ctr"};
      message.mac_algorithms[d] = {"hmac-sha1"};
      message.compression_algorithms[d] = {"none"};
    }
    return message;
  }

  static std::string kexdh_init() {
    util::out_payload_t out;
    out.put_byte(30);
    util::scoped_bn_t e = util::bn_new();
    // With generator 2 this is the public value for the private exponent 1, so it lies within the
    // range a Diffie-Hellman peer must accept and needs no real key generation.
    util::bn_set_word(e, 2);
    out.put_mpint(e);
    return out.bytes();
  }

  void feed(const std::string& payload) {
    server.deliver(payload);
    // After run() has used up its work the context counts as stopped, and another run() would
    // return at once without handling the packet. On a fresh context restart() does no harm.
    io.restart();
    io.run();
  }
};

// The server cannot select bogus-kex and settles on group1, so the packet the client sent on its
// guess belongs to another method and must be skipped. Just one packet is skipped: the real
// KEXDH_INIT after it is answered.
TEST(kex_impl, wrong_guess_drops_the_next_packet) {
  lone_server_t lone;
  log_capture_t log;
  kexinit_t guess = lone_server_t::client_kexinit({"bogus-kex", "diffie-hellman-group1-sha1"});
  guess.first_kex_packet_follows = true;
  lone.feed(build_kexinit(guess));
  // The first byte is 30, the same number as a genuine KEXDH_INIT, so the packet would be parsed
  // as one if it were not dropped. The escape ends before the g, which is not a hex digit.
  lone.feed("\x1egarbage of the wrong guess");
  EXPECT_FALSE(lone.server.error);
  lone.feed(lone_server_t::kexdh_init());
  EXPECT_FALSE(lone.server.error) << description(lone.server.error);
  ASSERT_EQ(lone.server.sent.size(), 3u);  // KEXINIT, KEXDH_REPLY, NEWKEYS
  EXPECT_EQ(lone.server.sent[1][0], 31);
  EXPECT_TRUE(log.has("Kex: remote side made a wrong KEX algorithm guess; will ignore next KEX packet"));
  EXPECT_TRUE(log.has("Kex: ignoring KEX packet due to remote side's wrong guess of KEX algorithm"));
}

// Counterpart of the test above: the guessed name is the one selected, so the packet that follows
// KEXINIT must be processed. If it were dropped, only the KEXINIT would have been sent.
TEST(kex_impl, right_guess_keeps_the_next_packet) {
  lone_server_t lone;
  kexinit_t guess = lone_server_t::client_kexinit({"diffie-hellman-group1-sha1"});
  guess.first_kex_packet_follows = true;
  lone.feed(build_kexinit(guess));
  lone.feed(lone_server_t::kexdh_init());
  EXPECT_FALSE(lone.server.error) << description(lone.server.error);
  ASSERT_EQ(lone.server.sent.size(), 3u);
  EXPECT_EQ(lone.server.sent[1][0], 31);
}

TEST(kex_impl, malformed_first_packets) {
  struct case_t {
    const char* what;
    std::string payload;
    std::string description;
  };
  const std::string good = build_kexinit(lone_server_t::client_kexinit({"diffie-hellman-group1-sha1"}));
  // Adding the character '\0' appends a real zero byte, which is left over after a complete parse.
  // Cutting off one byte makes the reserved field at the end of KEXINIT run short. The third case
  // is well formed but arrives before any KEXINIT.
  const case_t cases[] = {
      {"byte after KEXINIT", good + '\0', "Key exchange: Invalid message format"},
      {"short KEXINIT", good.substr(0, good.size() - 1), "Unexpected end of packet"},
      {"KEXDH_INIT first", lone_server_t::kexdh_init(), "Key exchange: Unexpected message: 30"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Passive: the packet starts the exchange.
    {
      lone_server_t lone;
      lone.feed(c.payload);
      EXPECT_EQ(description(lone.server.error), c.description);
      // Reason 2 is SSH_DISCONNECT_PROTOCOL_ERROR.
      EXPECT_EQ(lone.server.error->disconnect_reason(), 2u);
    }
    // Active: our KEXINIT went first.
    {
      lone_server_t lone;
      // Marks the endpoint as running, so the same payload now reaches the driver through
      // handle_packet instead of start_passive. Both ways in must give the same error text.
      lone.server.start_active();
      lone.feed(c.payload);
      EXPECT_EQ(description(lone.server.error), c.description);
    }
  }
}

// Replaces the first received payload that begins with `number`.
std::function<bool(std::string&)> replace_first(unsigned char number, std::string with) {
  // std::function may copy the lambda, so the flag sits behind a shared pointer and all copies
  // agree on whether the replacement has been made.
  auto done = std::make_shared<bool>(false);
  return [number, with = std::move(with), done](std::string& payload) {
    // The cast keeps byte values above 127 from comparing as negative where char is signed.
    if (!*done && !payload.empty() && static_cast<unsigned char>(payload[0]) == number) {
      *done = true;
      payload = with;
    }
    // The packet is always passed on, changed or not; returning false would make the endpoint drop
    // it.
    return true;
  };
}

TEST(kex_impl, unexpected_packets_during_the_exchange) {
  const std::string another_kexinit = build_kexinit(lone_server_t::client_kexinit({"diffie-hellman-group1-sha1"}));
  struct case_t {
    const char* what;
    unsigned char replaced;
    std::string with;
    std::string description;
  };
  // The replaced number fixes the moment: 31 is swapped while the Diffie-Hellman method waits for
  // its reply, so the method reports the error under its own name, while 21 is swapped after the
  // method has finished, so the driver reports it. The two-byte NEWKEYS needs an explicit length,
  // because the literal would otherwise stop at its zero byte and become a valid one-byte NEWKEYS.
  const case_t cases[] = {
      {"KEXINIT while the method runs", 31, another_kexinit, "dh-groupX-sha1: Unexpected message: 20"},
      {"KEXINIT instead of NEWKEYS", 21, another_kexinit, "Key exchange: Unexpected message: 20"},
      {"message 30 instead of NEWKEYS", 21, std::string(1, '\x1e'), "Key exchange: Unexpected message: 30"},
      {"NEWKEYS of two bytes", 21, std::string("\x15\x00", 2), "Key exchange: Invalid message format"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    kex_pair_t pair(io, fixed(client_registry(io, methods[3], hostkey_kind_t::ssh_rsa)), fixed(server_registry(io)));
    pair.client.inbound_filter = replace_first(c.replaced, c.with);
    pair.start();
    io.run();
    EXPECT_EQ(description(pair.client.error), c.description);
    EXPECT_EQ(pair.client.completed, 0);
  }
}

TEST(kex_impl, rekey_keeps_the_session_id) {
  boost::asio::io_context io;
  kex_pair_t pair(io, fixed(client_registry(io, methods[2], hostkey_kind_t::ssh_rsa)), fixed(server_registry(io)));
  pair.start();
  io.run();
  expect_completed(pair);
  // Must be a copy, since the second exchange overwrites `pair.client.hash`.
  const std::string first = pair.client.hash;

  // Only the client starts; the server's driver starts passively on its KEXINIT.
  pair.client.start_active();
  io.restart();
  io.run();
  expect_completed(pair, 2);
  // Both hashes being different shows that a second exchange really took place; the session id
  // must nevertheless remain the hash of the first one.
  EXPECT_NE(pair.client.hash, first);
  EXPECT_EQ(pair.client.kex->session_id(), first);
  EXPECT_EQ(pair.server.kex->session_id(), first);
}

// The driver must call the getter once for each exchange and not keep the first registry, so that
// a changed registry takes effect at the next rekey. Here the server starts the second exchange
// and the client follows passively, the reverse of the test above.
TEST(kex_impl, a_registry_is_taken_for_every_exchange) {
  boost::asio::io_context io;
  int asked = 0;
  auto server = server_registry(io);
  kex_pair_t pair(io, fixed(client_registry(io, methods[3], hostkey_kind_t::gost)),
                  [&asked, server]() -> std::shared_ptr<algo_factory_t> {
                    ++asked;
                    return server;
                  });
  pair.start();
  io.run();
  pair.server.start_active();
  io.restart();
  io.run();
  expect_completed(pair, 2);
  EXPECT_EQ(asked, 2);
}

// A method that hands over a fixed K and H at once, to check key derivation.
class fixed_method_t final : public kex_algo_t {
public:
  // Reports completion from inside start(), so the driver must cope with a method that finishes
  // before start() returns and never needs a packet.
  void start(delegate_t* delegate) override { delegate->kex_algo_done(k, h); }
  void handle_packet(const char*, std::size_t) override {}
  std::string hash(const std::string& data) override { return util::digest(zt::ossl::sha1, data); }

  // K in its wire form: a four-byte length of 2, then the bytes 01 23. The explicit size of 6 is
  // needed because the literal begins with zero bytes.
  static inline const std::string k = std::string("\x00\x00\x00\x02\x01\x23", 6);
  static inline const std::string h = std::string(20, 'H');
};

struct captured_t {
  std::vector<std::pair<std::string, std::string>> ciphers;  // (key, iv) in order of making
  std::vector<std::string> macs;
};

// The makers record the keys and IVs they are given and return pass-through objects. They hold
// `captured` by reference, so it has to outlive the registry.
std::shared_ptr<algo_factory_client_t> deriving_registry(captured_t& captured, bool failing_cipher) {
  auto factory = std::make_shared<algo_factory_client_t>();
  // Asks for a 32-byte key and a 16-byte IV. The key is longer than one 20-byte SHA-1 digest on
  // purpose, so that the driver has to extend it with a second block.
  factory->add_encryption_algo(
      "test-cipher", 32, 16,
      [&captured, failing_cipher](std::string key, std::string iv) -> std::unique_ptr<in_cipher_t> {
        if (failing_cipher) throw std::runtime_error("EVP_DecryptInit: simulated");
        captured.ciphers.emplace_back(key, iv);
        return std::make_unique<cipher::in::none_t>();
      },
      [&captured](std::string key, std::string iv) -> std::unique_ptr<out_cipher_t> {
        captured.ciphers.emplace_back(key, iv);
        return std::make_unique<cipher::out::none_t>();
      });
  factory->add_mac_algo("test-mac", 20, [&captured](std::string key) -> std::unique_ptr<mac_t> {
    captured.macs.push_back(key);
    return std::make_unique<mac::none_t>();
  });
  compressor::add_none(*factory);
  factory->add_kex_algo("fixed-kex", [](std::unique_ptr<hostkey_signature_verifier_t>, zt::ossl::hash_type) {
    return std::unique_ptr<kex_algo_t>(std::make_unique<fixed_method_t>());
  });
  // A null verifier is enough, since the maker of fixed-kex ignores its arguments.
  factory->add_hostkey_verifier("h", [] { return std::unique_ptr<hostkey_signature_verifier_t>(); });
  return factory;
}

// The names must match those in deriving_registry, as each list has a single entry and a mismatch
// would end the exchange before the keys are derived.
std::string server_offer() {
  kexinit_t message;
  message.cookie = std::string(16, 's');
  message.kex_algorithms = {"fixed-kex"};
  message.server_host_key_algorithms = {"h"};
  for (int d = 0; d < 2; ++d) {
    message.encryption_algorithms[d] = {"test-cipher"};
    message.mac_algorithms[d] = {"test-mac"};
    message.compression_algorithms[d] = {"none"};
  }
  return build_kexinit(message);
}

TEST(kex_impl, key_derivation_of_rfc_4253) {
  boost::asio::io_context io;
  captured_t captured;
  test::kex_endpoint_t client(io, fixed(deriving_registry(captured, false)), false, test::client_identification,
                              test::server_identification);
  client.start_active();
  client.deliver(server_offer());
  // A one-byte NEWKEYS from the server, queued before anything runs. It waits in the endpoint's
  // inbox until the driver, done with the KEXINIT, asks for its next packet.
  client.deliver(std::string(1, '\x15'));
  io.run();
  ASSERT_FALSE(client.error) << client.error->description();
  ASSERT_EQ(client.completed, 1);
  EXPECT_EQ(client.sent.back(), std::string(1, '\x15'));

  const std::string& k = fixed_method_t::k;
  const std::string& h = fixed_method_t::h;
  // Computes the expected keys independently of the driver. `h` appears twice because in a first
  // exchange the session id equals the exchange hash. The second block is always added and then
  // cut: for 'D' and 32 the 40 bytes are cut to 32, for 'B' and 16 the cut falls inside the first
  // block.
  auto derive = [&](char letter, std::size_t size) {
    // With SHA-1 and 32 bytes: the 20-byte first block, then 12 bytes of HASH(K || H || first block).
    std::string key = util::digest(zt::ossl::sha1, k + h + letter + h);
    key += util::digest(zt::ossl::sha1, k + h + key);
    return key.substr(0, size);
  };
  // The indexes rely on the inbound cipher and MAC being made before the outbound ones. Changing
  // that order in the driver breaks these checks even if the keys are right.
  ASSERT_EQ(captured.ciphers.size(), 2u);
  EXPECT_EQ(captured.ciphers[0].first, derive('D', 32));  // in: server to client
  EXPECT_EQ(captured.ciphers[0].second, derive('B', 16));
  EXPECT_EQ(captured.ciphers[1].first, derive('C', 32));  // out: client to server
  EXPECT_EQ(captured.ciphers[1].second, derive('A', 16));
  // Checks the first block without going through `derive`, so a mistake in the helper cannot hide
  // one in the driver.
  EXPECT_EQ(captured.ciphers[0].first.substr(0, 20), util::digest(zt::ossl::sha1, k + h + 'D' + h));
  ASSERT_EQ(captured.macs.size(), 2u);
  EXPECT_EQ(captured.macs[0], derive('F', 20));
  EXPECT_EQ(captured.macs[1], derive('E', 20));
  EXPECT_EQ(client.hash, h);
  EXPECT_EQ(client.kex->session_id(), h);
}

// The makers throw std::runtime_error, while the endpoint catches only exception_t. The driver has
// to convert the exception and add its prefix, or it would escape from io.run().
TEST(kex_impl, failures_of_openssl_end_the_exchange_with_an_error) {
  // A maker that fails while the keys are derived.
  {
    boost::asio::io_context io;
    captured_t captured;
    test::kex_endpoint_t client(io, fixed(deriving_registry(captured, true)), false, test::client_identification,
                                test::server_identification);
    client.start_active();
    client.deliver(server_offer());
    // No NEWKEYS was delivered, so the error also shows that the inbound cipher is made before the
    // peer's NEWKEYS arrives.
    io.run();
    EXPECT_EQ(description(client.error), "Key exchange: EVP_DecryptInit: simulated");
    EXPECT_EQ(client.error->disconnect_reason(), 2u);
    EXPECT_EQ(client.completed, 0);
  }
  // A method maker that fails while the peer's KEXINIT is handled.
  {
    boost::asio::io_context io;
    captured_t captured;
    auto registry = deriving_registry(captured, false);
    // Registers the same name a second time. The expected error can come only from this maker, so
    // the later registration has to replace the earlier one.
    registry->add_kex_algo("fixed-kex", [](std::unique_ptr<hostkey_signature_verifier_t>, zt::ossl::hash_type)
                                            -> std::unique_ptr<kex_algo_t> { throw std::runtime_error("BN_new: simulated"); });
    test::kex_endpoint_t client(io, fixed(registry), false, test::client_identification, test::server_identification);
    client.start_active();
    client.deliver(server_offer());
    io.run();
    EXPECT_EQ(description(client.error), "Key exchange: BN_new: simulated");
  }
}

TEST(kex_impl, kexinit_dumps) {
  boost::asio::io_context io;
  log_capture_t log;
  kex_pair_t pair(io, fixed(client_registry(io, methods[3], hostkey_kind_t::ssh_rsa)), fixed(server_registry(io)));
  pair.start();
  io.run();
  expect_completed(pair);
  // The whole dump is one log entry with embedded line breaks, so it must match in full. A change
  // to the default algorithms or their order has to be repeated here.
  const std::string sent_by_client =
      "Kex: sending SSH_MSG_KEXINIT:"
      "\n  kex_algorithms=diffie-hellman-group1-sha1"
      "\n  server_host_key_algorithms=ssh-rsa"
      "\n  encryption_algorithms_client_to_server=aes128-ctr,aes192-ctr,aes256-ctr,3des-cbc"
      "\n  encryption_algorithms_server_to_client=aes128-ctr,aes192-ctr,aes256-ctr,3des-cbc"
      "\n  mac_algorithms_client_to_server=hmac-sha1,hmac-sha1-96"
      "\n  mac_algorithms_server_to_client=hmac-sha1,hmac-sha1-96"
      "\n  compression_algorithms_client_to_server=none"
      "\n  compression_algorithms_server_to_client=none"
      "\n  languages_client_to_server="
      "\n  languages_server_to_client="
      "\n  first_kex_packet_follows=false";
  EXPECT_TRUE(log.has(sent_by_client));
  // Lines from both roles, looked up one by one in the shared log; their order and the side that
  // wrote them are not checked.
  for (const char* line : {"Kex: starting active key exchange", "Kex: sending SSH_MSG_NEWKEYS",
                           "Kex: received SSH_MSG_NEWKEYS", "Kex: sending SSH_MSG_KEXDH_INIT",
                           "Kex: received SSH_MSG_KEXDH_REPLY", "Kex: received SSH_MSG_KEXDH_INIT",
                           "Kex: sending SSH_MSG_KEXDH_REPLY"}) {
    EXPECT_TRUE(log.has(line)) << line;
  }
}

}  // namespace
}  // namespace zt::ssh::transport
