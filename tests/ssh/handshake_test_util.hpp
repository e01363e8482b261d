#pragma once

// Keys and registries for tests that run real key exchanges: an RSA key made
// in process, a host-key trust that accepts one expected key (or any), and the
// default client and server registries built around them.

#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "ssh/default_algo_factories.hpp"
#include "ssh/hostkey_signature_verifiers.hpp"
#include "ssh/key_loader.hpp"
#include "ssh/openssl_test_util.hpp"  // tests/ssh
#include "ssh/signature_capable_hostkeys.hpp"

namespace zt::ssh::test {

// An RSA key as traditional PEM, made once per size and process.
inline const std::string& rsa_pem(int bits = 1024, int which = 0) {
  static std::map<std::pair<int, int>, std::string> keys;
  std::string& pem = keys[{bits, which}];
  if (pem.empty()) {
    EVP_PKEY* key = generate_key("RSA", bits);
    pem = key_pem(key, true);
    EVP_PKEY_free(key);
  }
  return pem;
}

inline util::scoped_rsa_t load_rsa(const std::string& pem) { return util::load_rsa_private_key(pem.data(), pem.size()); }

// The "ssh-rsa" public key blob of a PEM key.
inline std::string rsa_blob(const std::string& pem) {
  boost::asio::io_context io;
  return signature_capable_hostkey::make_ssh_rsa(io, pem)->public_key();
}

// The library keeps RSA keys as the legacy RSA object; this header is also
// read by files that include OpenSSL before they could ask for its legacy calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline bool same_rsa_key(const RSA* a, const RSA* b) {
  const BIGNUM *n1, *e1, *n2, *e2;
  RSA_get0_key(a, &n1, &e1, nullptr);
  RSA_get0_key(b, &n2, &e2, nullptr);
  return BN_cmp(n1, n2) == 0 && BN_cmp(e1, e2) == 0;
}
#pragma GCC diagnostic pop

// Trusts the expected key only, or every key when none is expected; answers
// from the io_context like a trust that has to look something up.
class rsa_trust_t final : public hostkey_signature_verifier::ssh_rsa_t::trust_t {
public:
  struct state_t {
    int checks = 0;
    int refusals = 0;
  };

  rsa_trust_t(boost::asio::io_context& io, std::shared_ptr<util::scoped_rsa_t> expected,
              std::shared_ptr<state_t> state)
      : io_(io), expected_(std::move(expected)), state_(std::move(state)) {}

  void check(const util::scoped_rsa_t& key, hostkey_signature_verifier::answer_t answer) override {
    ++state_->checks;
    const bool trusted = !expected_ || same_rsa_key(key.get(), expected_->get());
    if (!trusted) ++state_->refusals;
    boost::asio::post(io_, [alive = std::weak_ptr<state_t>(state_), answer = std::move(answer), trusted] {
      if (alive.lock()) answer(nullptr, trusted);
    });
  }

private:
  boost::asio::io_context& io_;
  std::shared_ptr<util::scoped_rsa_t> expected_;
  std::shared_ptr<state_t> state_;
};

inline std::unique_ptr<hostkey_signature_verifier_t> make_rsa_verifier(
    boost::asio::io_context& io, std::shared_ptr<util::scoped_rsa_t> expected,
    std::shared_ptr<rsa_trust_t::state_t> state) {
  return std::make_unique<hostkey_signature_verifier::ssh_rsa_t>(
      std::make_unique<rsa_trust_t>(io, std::move(expected), std::move(state)));
}

// The default client registry with one "ssh-rsa" verifier; an empty expected
// key trusts any host key.
inline std::unique_ptr<transport::algo_factory_client_t> client_factory(
    boost::asio::io_context& io, const std::string& expected_host_pem = "",
    std::shared_ptr<rsa_trust_t::state_t> state = std::make_shared<rsa_trust_t::state_t>()) {
  auto factory = transport::make_default_algo_factory_client();
  std::shared_ptr<util::scoped_rsa_t> expected;
  if (!expected_host_pem.empty()) expected = std::make_shared<util::scoped_rsa_t>(load_rsa(expected_host_pem));
  factory->add_hostkey_verifier("ssh-rsa", [&io, expected, state] { return make_rsa_verifier(io, expected, state); });
  return factory;
}

inline std::unique_ptr<transport::algo_factory_server_t> server_factory(boost::asio::io_context& io,
                                                                        const std::string& host_pem) {
  transport::hostkeys_t keys;
  keys.set_ssh_rsa(host_pem.data(), host_pem.size());
  return transport::make_default_algo_factory_server(io, std::move(keys));
}

}  // namespace zt::ssh::test
