#include "ssh/algo_factory_client.hpp"

#include "ssh/default_algos.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::transport {
namespace {

class fake_verifier_t : public zt::ssh::hostkey_signature_verifier_t {
public:
  explicit fake_verifier_t(int serial) : serial(serial) {}
  void verify(boost::asio::const_buffer, const std::string&, boost::asio::const_buffer, done_t) override {}
  int serial;
};

class fake_kex_t : public kex_algo_t {
public:
  fake_kex_t(std::unique_ptr<zt::ssh::hostkey_signature_verifier_t> verifier, zt::ossl::hash_type hash)
      : verifier(std::move(verifier)), hash_type(hash) {}
  void start(delegate_t*) override {}
  void handle_packet(const char*, std::size_t) override {}
  std::string hash(const std::string&) override { return {}; }
  std::unique_ptr<zt::ssh::hostkey_signature_verifier_t> verifier;
  zt::ossl::hash_type hash_type;
};

algo_factory_client_t::kex_maker_t fake_kex_maker() {
  return [](std::unique_ptr<zt::ssh::hostkey_signature_verifier_t> verifier, zt::ossl::hash_type hash) {
    return std::make_unique<fake_kex_t>(std::move(verifier), hash);
  };
}

TEST(algo_factory_client, starts_empty) {
  algo_factory_client_t factory;
  EXPECT_TRUE(factory.kex_algos().empty());
  EXPECT_TRUE(factory.hostkey_algos().empty());
  EXPECT_TRUE(factory.encryption_algos().empty());
  EXPECT_TRUE(factory.mac_algos().empty());
  EXPECT_TRUE(factory.compression_algos().empty());
}

TEST(algo_factory_client, compatible_only_when_both_names_are_registered) {
  algo_factory_client_t factory;
  factory.add_kex_algo("diffie-hellman-group14-sha1", fake_kex_maker());
  EXPECT_FALSE(factory.is_compatible("diffie-hellman-group14-sha1", "ssh-rsa"));
  factory.add_hostkey_verifier("ssh-rsa", [] { return std::make_unique<fake_verifier_t>(0); });
  EXPECT_TRUE(factory.is_compatible("diffie-hellman-group14-sha1", "ssh-rsa"));
  EXPECT_FALSE(factory.is_compatible("diffie-hellman-group1-sha1", "ssh-rsa"));
  EXPECT_FALSE(factory.is_compatible("diffie-hellman-group14-sha1", "ssh-dss"));
  EXPECT_EQ(factory.hostkey_algos(), std::vector<std::string>{"ssh-rsa"});
}

TEST(algo_factory_client, every_kex_gets_a_new_verifier_and_the_named_hash) {
  algo_factory_client_t factory;
  factory.add_kex_algo("diffie-hellman-group16-sha512", fake_kex_maker());
  factory.add_kex_algo("diffie-hellman-group14-sha1", fake_kex_maker());
  int made = 0;
  factory.add_hostkey_verifier("ssh-rsa", [&] { return std::make_unique<fake_verifier_t>(++made); });
  EXPECT_EQ(factory.kex_algos(),
            (std::vector<std::string>{"diffie-hellman-group16-sha512", "diffie-hellman-group14-sha1"}));

  auto first = factory.make_kex_algo("diffie-hellman-group16-sha512", "ssh-rsa");
  auto second = factory.make_kex_algo("diffie-hellman-group14-sha1", "ssh-rsa");
  auto& a = dynamic_cast<fake_kex_t&>(*first);
  auto& b = dynamic_cast<fake_kex_t&>(*second);
  EXPECT_EQ(a.hash_type, zt::ossl::sha512);
  EXPECT_EQ(b.hash_type, zt::ossl::sha1);
  EXPECT_EQ(dynamic_cast<fake_verifier_t&>(*a.verifier).serial, 1);
  EXPECT_EQ(dynamic_cast<fake_verifier_t&>(*b.verifier).serial, 2);
}

TEST(algo_factory_client, maker_failures_propagate) {
  algo_factory_client_t factory;
  factory.add_kex_algo("k", [](std::unique_ptr<zt::ssh::hostkey_signature_verifier_t>,
                               zt::ossl::hash_type) -> std::unique_ptr<kex_algo_t> {
    throw std::runtime_error("kex maker");
  });
  factory.add_hostkey_verifier("h", []() -> std::unique_ptr<zt::ssh::hostkey_signature_verifier_t> {
    throw std::logic_error("verifier maker");
  });
  EXPECT_THROW(factory.make_kex_algo("k", "h"), std::logic_error);
  factory.add_hostkey_verifier("h", [] { return std::make_unique<fake_verifier_t>(0); });
  EXPECT_THROW(factory.make_kex_algo("k", "h"), std::runtime_error);
  EXPECT_THROW(factory.make_kex_algo("unknown", "h"), std::out_of_range);
  EXPECT_EQ(factory.kex_algos(), std::vector<std::string>{"k"});
}

TEST(algo_factory_client, re_adding_a_kex_moves_it_last) {
  algo_factory_client_t factory;
  factory.add_kex_algo("a1", fake_kex_maker());
  factory.add_kex_algo("b1", fake_kex_maker());
  factory.add_kex_algo("a1", fake_kex_maker());
  factory.add_hostkey_verifier("x", [] { return std::make_unique<fake_verifier_t>(0); });
  factory.add_hostkey_verifier("y", [] { return std::make_unique<fake_verifier_t>(0); });
  factory.add_hostkey_verifier("x", [] { return std::make_unique<fake_verifier_t>(0); });
  EXPECT_EQ(factory.kex_algos(), (std::vector<std::string>{"b1", "a1"}));
  EXPECT_EQ(factory.hostkey_algos(), (std::vector<std::string>{"y", "x"}));
}

TEST(algo_factory_client, hooks_do_nothing) {
  algo_factory_client_t factory;
  add_default_algos(factory);
  auto before = factory.encryption_algos();
  factory.on_kex_start();
  factory.on_algos_selected();
  EXPECT_EQ(factory.encryption_algos(), before);
}

}  // namespace
}  // namespace zt::ssh::transport
