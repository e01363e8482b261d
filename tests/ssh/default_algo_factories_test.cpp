#include "ssh/default_algo_factories.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "ssh/error.hpp"
#include "ssh/scoped_bn.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "ssh/test_keys.hpp"

namespace zt::ssh::transport {
namespace {

using test::read_test_file;

const std::vector<std::string> kex_names = {"diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256",
                                            "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"};
const std::vector<std::string> encryption_names = {"aes128-ctr", "aes192-ctr", "aes256-ctr", "3des-cbc"};
const std::vector<std::string> mac_names = {"hmac-sha1", "hmac-sha1-96"};
const std::vector<std::string> compression_names = {"none"};

void expect_symmetric_defaults(const algo_factory_t& factory) {
  EXPECT_EQ(factory.kex_algos(), kex_names);
  EXPECT_EQ(factory.encryption_algos(), encryption_names);
  EXPECT_EQ(factory.mac_algos(), mac_names);
  EXPECT_EQ(factory.compression_algos(), compression_names);
}

TEST(default_algo_factories, client_lists_no_host_key) {
  const auto factory = make_default_algo_factory_client();
  expect_symmetric_defaults(*factory);
  EXPECT_TRUE(factory->hostkey_algos().empty());
  EXPECT_FALSE(factory->is_compatible("diffie-hellman-group14-sha1", "ssh-rsa"));
}

// The host key a registry makes for a name.
std::unique_ptr<signature_capable_hostkey_t> made_by(algo_factory_server_t& factory, const std::string& name) {
  std::unique_ptr<signature_capable_hostkey_t> made;
  factory.add_kex_algo("probe", [&made](std::unique_ptr<signature_capable_hostkey_t> key, zt::ossl::hash_type) {
    made = std::move(key);
    return std::unique_ptr<kex_algo_t>();
  });
  factory.make_kex_algo("probe", name);
  return made;
}

TEST(default_algo_factories, server_offers_the_keys_of_the_set_in_fixed_order) {
  boost::asio::io_context io;
  const auto empty = make_default_algo_factory_server(io, {});
  expect_symmetric_defaults(*empty);
  EXPECT_TRUE(empty->hostkey_algos().empty());

  hostkeys_t only_gost;
  const std::string gost_key = (test::gost_engine(), read_test_file("gost-leaf.key"));
  const std::string gost_chain = read_test_file("gost-leaf-chain.crt");
  only_gost.set_x509v3_gost2001(gost_key.data(), gost_key.size(), gost_chain.data(), gost_chain.size());
  EXPECT_EQ(make_default_algo_factory_server(io, std::move(only_gost))->hostkey_algos(),
            std::vector<std::string>{"x509v3-gost2001@vexad.invalid"});

  // Set in reverse order; offered in the fixed one.
  hostkeys_t all;
  all.set_x509v3_gost2001(gost_key.data(), gost_key.size(), gost_chain.data(), gost_chain.size());
  const std::string rsa_key = read_test_file("rsa-host.key");
  const std::string rsa_chain = read_test_file("rsa-leaf.crt");
  all.set_x509v3_ssh_rsa(rsa_key.data(), rsa_key.size(), rsa_chain.data(), rsa_chain.size());
  all.set_ssh_dss((test::test_keys_dir() / "dsa-host.key").string());
  all.set_ssh_rsa(rsa_key.data(), rsa_key.size());
  const auto factory = make_default_algo_factory_server(io, std::move(all));
  EXPECT_EQ(factory->hostkey_algos(), (std::vector<std::string>{"ssh-rsa", "ssh-dss", "x509v3-ssh-rsa",
                                                                "x509v3-gost2001@vexad.invalid"}));
  EXPECT_TRUE(factory->is_compatible("diffie-hellman-group1-sha1", "ssh-dss"));
  expect_symmetric_defaults(*factory);
}

TEST(default_algo_factories, setting_a_key_again_replaces_it) {
  boost::asio::io_context io;
  util::scoped_rsa_t other;
  util::scoped_bn_t exponent = util::bn_new();
  util::bn_set_word(exponent, 65537);
  ASSERT_EQ(RSA_generate_key_ex(other.get(), 1024, exponent.get(), nullptr), 1);
  const signature_capable_hostkey::ssh_rsa_t expected(io, util::scoped_rsa_t(other.get(), util::scoped_rsa_t::null_deleter));

  hostkeys_t keys;
  keys.set_ssh_rsa((test::test_keys_dir() / "rsa-host.key").string());
  keys.set_ssh_rsa(std::move(other));
  auto factory = make_default_algo_factory_server(io, std::move(keys));
  EXPECT_EQ(factory->hostkey_algos(), std::vector<std::string>{"ssh-rsa"});
  EXPECT_EQ(made_by(*factory, "ssh-rsa")->public_key(), expected.public_key());
}

TEST(default_algo_factories, a_failing_setter_leaves_the_member) {
  hostkeys_t keys;
  keys.set_ssh_rsa(test::load_test_rsa_key());
  const RSA* before = keys.ssh_rsa->get();
  const std::string junk = "-----BEGIN RSA PRIVATE KEY-----\nnot base64\n-----END RSA PRIVATE KEY-----\n";
  try {
    keys.set_ssh_rsa(junk.data(), junk.size());
    ADD_FAILURE() << "loaded";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(invalid_rsa_private_key));
  }
  EXPECT_EQ(keys.ssh_rsa->get(), before);

  EXPECT_THROW(keys.set_ssh_dss(std::string("/nonexistent/key")), std::runtime_error);
  EXPECT_FALSE(keys.ssh_dss);

  const std::string rsa_key = read_test_file("rsa-host.key");
  const std::string foreign_chain = (test::gost_engine(), read_test_file("gost-leaf.crt"));
  EXPECT_THROW(keys.set_x509v3_ssh_rsa(rsa_key.data(), rsa_key.size(), foreign_chain.data(), foreign_chain.size()),
               boost::system::system_error);
  EXPECT_FALSE(keys.x509v3_ssh_rsa);
}

}  // namespace
}  // namespace zt::ssh::transport
