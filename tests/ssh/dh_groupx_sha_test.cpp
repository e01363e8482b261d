#include "ssh/dh_groupx_sha.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "ssh/algo_factory_client.hpp"
#include "ssh/algo_factory_server.hpp"
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/kex_digest.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "ssh/test_keys.hpp"
#include "ssh/trust_accept_all.hpp"

namespace zt::ssh::transport::kex_algo {
namespace {

using group_t = kex_algo::dh_groupx_sha_t::group_t;

// The driver's side of a method.
struct fake_driver_t final : kex_algo_t::delegate_t {
  const std::string& client_version() override { return v_c; }
  const std::string& server_version() override { return v_s; }
  const std::string& client_kexinit() override { return i_c; }
  const std::string& server_kexinit() override { return i_s; }
  void send_packet(std::string payload) override { sent.push_back(std::move(payload)); }
  void want_packet() override { ++wants; }
  void kex_algo_done(std::string k, std::string h) override {
    shared_secret = std::move(k);
    exchange_hash = std::move(h);
    ++done;
  }
  void kex_algo_failed(const exception_t& error) override { failed = error; }

  std::string v_c = "SSH-2.0-OLMA_11.0";
  std::string v_s = "SSH-2.0-OpenSSH_9.2";
  std::string i_c = std::string("\x14") + "client kexinit";
  std::string i_s = std::string("\x14") + "server kexinit";
  std::vector<std::string> sent;
  int wants = 0;
  int done = 0;
  std::string shared_secret;
  std::string exchange_hash;
  std::optional<exception_t> failed;
};

// Answers as told and remembers what it was asked.
class scripted_verifier_t final : public hostkey_signature_verifier_t {
public:
  struct script_t {
    bool good = true;
    std::optional<exception_t> error;
    int calls = 0;
    std::string key;
    std::string data;
    std::string signature;
  };
  explicit scripted_verifier_t(script_t& script) : script_(script) {}
  void verify(boost::asio::const_buffer key, const std::string& data, boost::asio::const_buffer signature,
              done_t done) override {
    ++script_.calls;
    script_.key.assign(static_cast<const char*>(key.data()), key.size());
    script_.data = data;
    script_.signature.assign(static_cast<const char*>(signature.data()), signature.size());
    done(script_.error ? &*script_.error : nullptr, script_.good);
  }

private:
  script_t& script_;
};

// A host key whose signature is a fixed text, or an error through the completion.
class scripted_hostkey_t final : public signature_capable_hostkey_t {
public:
  scripted_hostkey_t(boost::asio::io_context& io, std::optional<exception_t> error = {}) : io_(io), error_(error) {}
  const std::string& name() const override { return name_; }
  const std::string& public_key() const override { return blob_; }
  void sign(const std::string&, done_t done) override {
    boost::asio::post(io_, [done = std::move(done), error = error_] { done(error ? &*error : nullptr, "signature"); });
  }

private:
  boost::asio::io_context& io_;
  std::optional<exception_t> error_;
  std::string name_ = "ssh-rsa";
  std::string blob_ = "host key blob";
};

util::scoped_bn_t prime_of(group_t group) {
  const std::string_view bytes = kex_algo::dh_groupx_sha_t::prime(group);
  util::scoped_bn_t p = util::bn_new();
  util::bn_set_bytes(p, bytes.data(), bytes.size());
  return p;
}

util::scoped_bn_t word(unsigned long value) {
  util::scoped_bn_t n = util::bn_new();
  util::bn_set_word(n, value);
  return n;
}

util::scoped_bn_t minus(const util::scoped_bn_t& p, unsigned long value) {
  util::scoped_bn_t n = util::bn_dup(p);
  BN_sub_word(n.get(), value);
  return n;
}

std::string reply(const std::string& key, const util::scoped_bn_t& f, const std::string& signature,
                  unsigned char number = 31) {
  util::out_payload_t out;
  out.put_byte(number);
  out.put_string(key);
  out.put_mpint(f);
  out.put_string(signature);
  return out.bytes();
}

std::string init(const util::scoped_bn_t& e, unsigned char number = 30) {
  util::out_payload_t out;
  out.put_byte(number);
  out.put_mpint(e);
  return out.bytes();
}

void expect_thrown(const std::function<void()>& body, const std::string& description) {
  try {
    body();
    ADD_FAILURE() << "accepted: " << description;
  } catch (const exception_t& e) {
    EXPECT_EQ(e.description(), description);
    EXPECT_EQ(e.disconnect_reason(), 2u);
  }
}

TEST(dh_groups, primes_are_those_of_the_rfcs) {
  BIGNUM* rfc[] = {BN_get_rfc2409_prime_1024(nullptr), BN_get_rfc3526_prime_2048(nullptr),
                   BN_get_rfc3526_prime_4096(nullptr)};
  const group_t groups[] = {dh_groupx_sha_t::modp_1024, dh_groupx_sha_t::modp_2048, dh_groupx_sha_t::modp_4096};
  const std::size_t sizes[] = {128, 256, 512};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dh_groupx_sha_t::prime(groups[i]).size(), sizes[i]);
    EXPECT_EQ(BN_cmp(prime_of(groups[i]).get(), rfc[i]), 0) << i;
    BN_free(rfc[i]);
  }
  EXPECT_TRUE(dh_groupx_sha_t::prime(static_cast<group_t>(3)).empty());
}

TEST(dh_groups, client_sends_e_from_a_fresh_exponent_of_the_group_size) {
  const struct {
    group_t group;
    int bits;
  } cases[] = {{dh_groupx_sha_t::modp_1024, 128}, {dh_groupx_sha_t::modp_2048, 256}, {dh_groupx_sha_t::modp_4096, 512}};
  for (const auto& c : cases) {
    scripted_verifier_t::script_t script;
    std::string previous;
    for (int round = 0; round < 2; ++round) {
      client::dh_groupx_sha_t method(c.group, std::make_unique<scripted_verifier_t>(script), zt::ossl::sha1);
      fake_driver_t driver;
      method.start(&driver);
      const BIGNUM* x = method.private_exponent().get();
      EXPECT_EQ(BN_num_bits(x), c.bits);
      EXPECT_TRUE(BN_is_odd(x));
      EXPECT_TRUE(BN_get_flags(x, BN_FLG_CONSTTIME)) << "exponentiations with it run in constant time";
      const std::string exponent = util::bn_to_mpi(method.private_exponent());
      EXPECT_NE(exponent, previous);
      previous = exponent;

      ASSERT_EQ(driver.sent.size(), 1u);
      EXPECT_EQ(driver.wants, 1);
      util::in_payload_t in(driver.sent[0]);
      EXPECT_EQ(in.read_byte(), 30);
      const util::scoped_bn_t e = in.read_mpint();
      EXPECT_TRUE(in.empty());
      util::scoped_bn_t expected = util::bn_new();
      util::bn_mod_exp(expected, word(2), method.private_exponent(), prime_of(c.group));
      EXPECT_EQ(BN_cmp(e.get(), expected.get()), 0);
    }
  }
}

TEST(dh_groups, reply_value_range) {
  const util::scoped_bn_t p = prime_of(dh_groupx_sha_t::modp_1024);
  struct case_t {
    const char* what;
    util::scoped_bn_t f;
    bool accepted;
  };
  // 1 and p - 1 would leave K at 1 or p - 1 whatever this side's exponent.
  case_t cases[] = {{"f = 0", word(0), false},          {"f = 1", word(1), false},
                    {"f = 2", word(2), true},           {"f = p - 2", minus(p, 2), true},
                    {"f = p - 1", minus(p, 1), false}, {"f = p", util::bn_dup(p), false}};
  for (case_t& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_verifier_t::script_t script;
    client::dh_groupx_sha_t method(dh_groupx_sha_t::modp_1024, std::make_unique<scripted_verifier_t>(script),
                                   zt::ossl::sha1);
    fake_driver_t driver;
    method.start(&driver);
    const std::string message = reply("key", c.f, "sig");
    if (c.accepted) {
      method.handle_packet(message.data(), message.size());
      EXPECT_EQ(script.calls, 1);
      EXPECT_EQ(driver.done, 1);
    } else {
      expect_thrown([&] { method.handle_packet(message.data(), message.size()); },
                    "dh-groupX-sha1: Invalid message format");
      EXPECT_EQ(script.calls, 0);
    }
  }
}

TEST(dh_groups, init_value_range) {
  boost::asio::io_context io;
  const util::scoped_bn_t p = prime_of(dh_groupx_sha_t::modp_1024);
  struct case_t {
    util::scoped_bn_t e;
    bool accepted;
  };
  case_t cases[] = {{word(0), false},        {word(1), false},        {word(2), true},
                    {minus(p, 2), true}, {minus(p, 1), false}, {util::bn_dup(p), false}};
  for (case_t& c : cases) {
    server::dh_groupx_sha_t method(dh_groupx_sha_t::modp_1024, std::make_unique<scripted_hostkey_t>(io),
                                   zt::ossl::sha1);
    fake_driver_t driver;
    method.start(&driver);
    EXPECT_EQ(driver.wants, 1);
    EXPECT_TRUE(driver.sent.empty());
    const std::string message = init(c.e);
    if (c.accepted) {
      method.handle_packet(message.data(), message.size());
      io.restart();
      io.run();
      EXPECT_EQ(driver.done, 1);
      ASSERT_EQ(driver.sent.size(), 1u);
    } else {
      expect_thrown([&] { method.handle_packet(message.data(), message.size()); },
                    "dh-groupX-sha1: Invalid message format");
    }
  }
}

TEST(dh_groups, malformed_messages) {
  boost::asio::io_context io;
  scripted_verifier_t::script_t script;
  const util::scoped_bn_t two = word(2);
  const std::string good_reply = reply("key", two, "sig");
  const std::string good_init = init(two);
  struct case_t {
    bool server;
    std::string message;
    std::string description;
  };
  const case_t cases[] = {
      {false, reply("key", two, "sig", 30), "dh-groupX-sha1: Unexpected message: 30"},
      {false, std::string(1, '\x14'), "dh-groupX-sha1: Unexpected message: 20"},
      {false, good_reply + '\0', "dh-groupX-sha1: Invalid message format"},
      {false, good_reply.substr(0, good_reply.size() - 1), "Unexpected end of packet"},
      {false, "", "Unexpected end of packet"},
      {true, init(two, 31), "dh-groupX-sha1: Unexpected message: 31"},
      {true, good_init + '\0', "dh-groupX-sha1: Invalid message format"},
      {true, good_init.substr(0, good_init.size() - 1), "Unexpected end of packet"},
  };
  for (const case_t& c : cases) {
    std::unique_ptr<kex_algo_t> method;
    if (c.server) {
      method = std::make_unique<server::dh_groupx_sha_t>(dh_groupx_sha_t::modp_1024,
                                                         std::make_unique<scripted_hostkey_t>(io), zt::ossl::sha1);
    } else {
      method = std::make_unique<client::dh_groupx_sha_t>(
          dh_groupx_sha_t::modp_1024, std::make_unique<scripted_verifier_t>(script), zt::ossl::sha1);
    }
    fake_driver_t driver;
    method->start(&driver);
    expect_thrown([&] { method->handle_packet(c.message.data(), c.message.size()); }, c.description);
  }
  EXPECT_EQ(script.calls, 0);
}

TEST(dh_groups, client_hashes_what_it_saw_and_hands_on_k_in_mpi_form) {
  scripted_verifier_t::script_t script;
  const util::scoped_bn_t p = prime_of(dh_groupx_sha_t::modp_1024);
  const util::scoped_bn_t f = word(2);
  // About every second exponent gives a K whose top bit is set: take one.
  std::unique_ptr<client::dh_groupx_sha_t> method;
  fake_driver_t driver;
  util::scoped_bn_t k = util::bn_new();
  for (int round = 0; round < 64 && (!method || BN_num_bits(k.get()) != 1024); ++round) {
    method = std::make_unique<client::dh_groupx_sha_t>(dh_groupx_sha_t::modp_1024,
                                                       std::make_unique<scripted_verifier_t>(script), zt::ossl::sha256);
    driver = fake_driver_t();
    method->start(&driver);
    util::bn_mod_exp(k, f, method->private_exponent(), p);
  }
  ASSERT_EQ(BN_num_bits(k.get()), 1024);
  const std::string message = reply("the host key", f, "the signature");
  method->handle_packet(message.data(), message.size());

  ASSERT_EQ(driver.done, 1);
  EXPECT_EQ(driver.shared_secret, util::bn_to_mpi(k));
  EXPECT_EQ(driver.shared_secret.size(), 4u + 129u);
  EXPECT_EQ(driver.shared_secret[4], '\0');
  util::in_payload_t sent(driver.sent[0]);
  sent.read_byte();
  const util::scoped_bn_t e = sent.read_mpint();
  const std::string h = dh_exchange_hash(zt::ossl::sha256, driver.v_c, driver.v_s, driver.i_c, driver.i_s,
                                         "the host key", e, f, k);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(driver.exchange_hash, h);
  EXPECT_EQ(script.key, "the host key");
  EXPECT_EQ(script.data, h);
  EXPECT_EQ(script.signature, "the signature");
}

TEST(dh_groups, exchange_hash_layout) {
  // H = HASH(string V_C || string V_S || string I_C || string I_S || string K_S || mpint e || mpint f || mpint K)
  util::out_payload_t in;
  for (const char* s : {"vc", "vs", "ic", "is", "ks"}) in.put_string(s);
  for (unsigned long v : {0x80UL, 1UL, 0UL}) in.put_mpint(word(v));
  EXPECT_EQ(dh_exchange_hash(zt::ossl::sha1, "vc", "vs", "ic", "is", "ks", word(0x80), word(1), word(0)),
            util::digest(zt::ossl::sha1, in.bytes()));
}

TEST(dh_groups, verifier_answers) {
  const util::scoped_bn_t two = word(2);
  const std::string message = reply("key", two, "sig");
  {
    scripted_verifier_t::script_t script;
    script.good = false;
    client::dh_groupx_sha_t method(dh_groupx_sha_t::modp_1024, std::make_unique<scripted_verifier_t>(script),
                                   zt::ossl::sha1);
    fake_driver_t driver;
    method.start(&driver);
    method.handle_packet(message.data(), message.size());
    ASSERT_TRUE(driver.failed);
    EXPECT_EQ(driver.failed->code(), make_error_code(host_key_signature_mismatch));
    EXPECT_EQ(driver.failed->description(), "Host key signature mismatch");
    EXPECT_EQ(driver.failed->disconnect_reason(), 3u);
    EXPECT_EQ(driver.done, 0);
  }
  {
    scripted_verifier_t::script_t script;
    script.error = exception_t(make_error_code(canceled));
    client::dh_groupx_sha_t method(dh_groupx_sha_t::modp_1024, std::make_unique<scripted_verifier_t>(script),
                                   zt::ossl::sha1);
    fake_driver_t driver;
    method.start(&driver);
    method.handle_packet(message.data(), message.size());
    ASSERT_TRUE(driver.failed);
    EXPECT_EQ(driver.failed->code(), make_error_code(canceled));
  }
}

TEST(dh_groups, signing_error_through_the_completion) {
  boost::asio::io_context io;
  server::dh_groupx_sha_t method(dh_groupx_sha_t::modp_1024,
                                 std::make_unique<scripted_hostkey_t>(io, exception_t(make_error_code(canceled))),
                                 zt::ossl::sha1);
  fake_driver_t driver;
  method.start(&driver);
  const std::string message = init(word(2));
  method.handle_packet(message.data(), message.size());
  io.run();
  ASSERT_TRUE(driver.failed);
  EXPECT_EQ(driver.failed->code(), make_error_code(canceled));
  EXPECT_TRUE(driver.sent.empty());
}

TEST(dh_groups, failing_send_after_signing_ends_the_exchange) {
  // The reply goes out from a posted completion: a failure there must reach
  // the driver instead of the event loop.
  struct refusing_driver_t final : kex_algo_t::delegate_t {
    const std::string& client_version() override { return text; }
    const std::string& server_version() override { return text; }
    const std::string& client_kexinit() override { return text; }
    const std::string& server_kexinit() override { return text; }
    void send_packet(std::string) override { throw std::runtime_error("EVP_Cipher: simulated"); }
    void want_packet() override {}
    void kex_algo_done(std::string, std::string) override { ++done; }
    void kex_algo_failed(const exception_t& error) override { failed = error; }
    std::string text = "x";
    int done = 0;
    std::optional<exception_t> failed;
  } driver;
  boost::asio::io_context io;
  server::dh_groupx_sha_t method(dh_groupx_sha_t::modp_1024, std::make_unique<scripted_hostkey_t>(io), zt::ossl::sha1);
  method.start(&driver);
  const std::string message = init(word(2));
  method.handle_packet(message.data(), message.size());
  EXPECT_NO_THROW(io.run());
  ASSERT_TRUE(driver.failed);
  EXPECT_EQ(driver.failed->description(), "dh-groupX-sha1: EVP_Cipher: simulated");
  EXPECT_EQ(driver.done, 0);
}

TEST(dh_groups, destroyed_while_signing) {
  boost::asio::io_context io;
  fake_driver_t driver;
  {
    server::dh_groupx_sha_t method(dh_groupx_sha_t::modp_1024,
                                   std::make_unique<signature_capable_hostkey::ssh_rsa_t>(io, test::load_test_rsa_key()),
                                   zt::ossl::sha1);
    method.start(&driver);
    const std::string message = init(word(2));
    method.handle_packet(message.data(), message.size());
  }
  io.run();
  EXPECT_EQ(driver.done, 0);
  EXPECT_FALSE(driver.failed);
  EXPECT_TRUE(driver.sent.empty());
}

// Client and server methods with a real host key and verifier agree on K and H.
TEST(dh_groups, both_sides_agree) {
  const struct {
    group_t group;
    zt::ossl::hash_type hash;
    std::size_t size;
  } cases[] = {{dh_groupx_sha_t::modp_1024, zt::ossl::sha1, 20},
               {dh_groupx_sha_t::modp_2048, zt::ossl::sha1, 20},
               {dh_groupx_sha_t::modp_2048, zt::ossl::sha256, 32},
               {dh_groupx_sha_t::modp_4096, zt::ossl::sha512, 64}};
  for (const auto& c : cases) {
    boost::asio::io_context io;
    client::dh_groupx_sha_t client(c.group,
                                   std::make_unique<hostkey_signature_verifier::ssh_rsa_t>(
                                       std::make_unique<trust::accept_all_t>(io)),
                                   c.hash);
    server::dh_groupx_sha_t server(
        c.group, std::make_unique<signature_capable_hostkey::ssh_rsa_t>(io, test::load_test_rsa_key()), c.hash);
    fake_driver_t client_driver;
    fake_driver_t server_driver;
    client.start(&client_driver);
    server.start(&server_driver);
    server.handle_packet(client_driver.sent.at(0).data(), client_driver.sent.at(0).size());
    io.run();
    client.handle_packet(server_driver.sent.at(0).data(), server_driver.sent.at(0).size());
    io.restart();
    io.run();
    ASSERT_EQ(client_driver.done, 1);
    ASSERT_EQ(server_driver.done, 1);
    EXPECT_EQ(client_driver.shared_secret, server_driver.shared_secret);
    EXPECT_EQ(client_driver.exchange_hash, server_driver.exchange_hash);
    EXPECT_EQ(client_driver.exchange_hash.size(), c.size);
    EXPECT_EQ(client.hash("abc"), util::digest(c.hash, "abc"));
  }
}

TEST(dh_groups, registration) {
  const struct {
    int group;
    std::vector<std::string> names;
  } cases[] = {{0, {"diffie-hellman-group1-sha1"}},
               {1, {"diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"}},
               {2, {"diffie-hellman-group16-sha512"}},
               {3, {}}};
  for (const auto& c : cases) {
    algo_factory_client_t client_factory;
    client::add_dh_groupx_sha(client_factory, static_cast<group_t>(c.group));
    EXPECT_EQ(client_factory.kex_algos(), c.names);
    algo_factory_server_t server_factory;
    server::add_dh_groupx_sha(server_factory, static_cast<group_t>(c.group));
    EXPECT_EQ(server_factory.kex_algos(), c.names);
  }
}

}  // namespace
}  // namespace zt::ssh::transport::kex_algo
