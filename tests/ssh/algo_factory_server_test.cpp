#include "ssh/algo_factory_server.hpp"

#include "ssh/default_algos.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::transport {
namespace {

class fake_hostkey_t : public zt::ssh::signature_capable_hostkey_t {
public:
  explicit fake_hostkey_t(int serial) : serial(serial) {}
  const std::string& name() const override { return name_; }
  const std::string& public_key() const override { return name_; }
  void sign(const std::string&, done_t) override {}
  int serial;
  std::string name_ = "fake";
};

class fake_kex_t : public kex_algo_t {
public:
  fake_kex_t(std::unique_ptr<zt::ssh::signature_capable_hostkey_t> key, zt::ossl::hash_type hash)
      : key(std::move(key)), hash_type(hash) {}
  void start(delegate_t*) override {}
  void handle_packet(const char*, std::size_t) override {}
  std::string hash(const std::string&) override { return {}; }
  std::unique_ptr<zt::ssh::signature_capable_hostkey_t> key;
  zt::ossl::hash_type hash_type;
};

algo_factory_server_t::kex_maker_t fake_kex_maker() {
  return [](std::unique_ptr<zt::ssh::signature_capable_hostkey_t> key, zt::ossl::hash_type hash) {
    return std::make_unique<fake_kex_t>(std::move(key), hash);
  };
}

TEST(algo_factory_server, starts_empty) {
  algo_factory_server_t factory;
  EXPECT_TRUE(factory.kex_algos().empty());
  EXPECT_TRUE(factory.hostkey_algos().empty());
  EXPECT_TRUE(factory.encryption_algos().empty());
  EXPECT_TRUE(factory.mac_algos().empty());
  EXPECT_TRUE(factory.compression_algos().empty());
}

TEST(algo_factory_server, compatible_only_when_both_names_are_registered) {
  algo_factory_server_t factory;
  factory.add_kex_algo("diffie-hellman-group14-sha1", fake_kex_maker());
  EXPECT_FALSE(factory.is_compatible("diffie-hellman-group14-sha1", "ssh-rsa"));
  factory.add_hostkey("ssh-rsa", [] { return std::make_unique<fake_hostkey_t>(0); });
  EXPECT_TRUE(factory.is_compatible("diffie-hellman-group14-sha1", "ssh-rsa"));
  EXPECT_FALSE(factory.is_compatible("diffie-hellman-group1-sha1", "ssh-rsa"));
  EXPECT_FALSE(factory.is_compatible("diffie-hellman-group14-sha1", "ssh-dss"));
  EXPECT_EQ(factory.hostkey_algos(), std::vector<std::string>{"ssh-rsa"});
}

TEST(algo_factory_server, every_kex_gets_a_new_host_key_and_the_named_hash) {
  algo_factory_server_t factory;
  factory.add_kex_algo("diffie-hellman-group16-sha512", fake_kex_maker());
  factory.add_kex_algo("diffie-hellman-group14-sha1", fake_kex_maker());
  int made = 0;
  factory.add_hostkey("ssh-rsa", [&] { return std::make_unique<fake_hostkey_t>(++made); });
  EXPECT_EQ(factory.kex_algos(),
            (std::vector<std::string>{"diffie-hellman-group16-sha512", "diffie-hellman-group14-sha1"}));

  auto first = factory.make_kex_algo("diffie-hellman-group16-sha512", "ssh-rsa");
  auto second = factory.make_kex_algo("diffie-hellman-group14-sha1", "ssh-rsa");
  auto& a = dynamic_cast<fake_kex_t&>(*first);
  auto& b = dynamic_cast<fake_kex_t&>(*second);
  EXPECT_EQ(a.hash_type, zt::ossl::sha512);
  EXPECT_EQ(b.hash_type, zt::ossl::sha1);
  EXPECT_EQ(dynamic_cast<fake_hostkey_t&>(*a.key).serial, 1);
  EXPECT_EQ(dynamic_cast<fake_hostkey_t&>(*b.key).serial, 2);
}

TEST(algo_factory_server, maker_failures_propagate) {
  algo_factory_server_t factory;
  factory.add_kex_algo("k", [](std::unique_ptr<zt::ssh::signature_capable_hostkey_t>,
                               zt::ossl::hash_type) -> std::unique_ptr<kex_algo_t> {
    throw std::runtime_error("kex maker");
  });
  factory.add_hostkey("h", []() -> std::unique_ptr<zt::ssh::signature_capable_hostkey_t> {
    throw std::logic_error("host key maker");
  });
  EXPECT_THROW(factory.make_kex_algo("k", "h"), std::logic_error);
  factory.add_hostkey("h", [] { return std::make_unique<fake_hostkey_t>(0); });
  EXPECT_THROW(factory.make_kex_algo("k", "h"), std::runtime_error);
  EXPECT_THROW(factory.make_kex_algo("unknown", "h"), std::out_of_range);
  EXPECT_EQ(factory.kex_algos(), std::vector<std::string>{"k"});
}

TEST(algo_factory_server, re_adding_a_kex_moves_it_last) {
  algo_factory_server_t factory;
  factory.add_kex_algo("a1", fake_kex_maker());
  factory.add_kex_algo("b1", fake_kex_maker());
  factory.add_kex_algo("a1", fake_kex_maker());
  factory.add_hostkey("x", [] { return std::make_unique<fake_hostkey_t>(0); });
  factory.add_hostkey("y", [] { return std::make_unique<fake_hostkey_t>(0); });
  factory.add_hostkey("x", [] { return std::make_unique<fake_hostkey_t>(0); });
  EXPECT_EQ(factory.kex_algos(), (std::vector<std::string>{"b1", "a1"}));
  EXPECT_EQ(factory.hostkey_algos(), (std::vector<std::string>{"y", "x"}));
}

TEST(algo_factory_server, hooks_do_nothing) {
  algo_factory_server_t factory;
  add_default_algos(factory);
  auto before = factory.encryption_algos();
  factory.on_kex_start();
  factory.on_algos_selected();
  EXPECT_EQ(factory.encryption_algos(), before);
}

}  // namespace
}  // namespace zt::ssh::transport
