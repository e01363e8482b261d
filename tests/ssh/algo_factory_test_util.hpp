/*
 * Holds a type-parameterized GoogleTest suite that the client and server test files each
 * instantiate with their own side type. The fakes do no cryptography: they keep the host-key
 * object and hash that the factory passed in, and the tests cast the result back to read them. A
 * typical test registers a kex maker and a host-key maker, asks the factory for a kex algorithm by
 * the two names, and checks what arrived.
 */
#pragma once

// The registry tests both sides share. A side's kex algorithm is made with one
// host-key object (a verifier on the client, a signing key on the server); a
// side type names them:
//   factory_t        the registry
//   host_key_t       what its kex makers take
//   fake_host_key_t  a host_key_t made from an int serial, kept in `serial`
//   add_host_key(factory, name, maker)

#include "ssh/default_algos.hpp"
#include "ssh/kex_algo.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zt::ssh::test {

template <class Side>
class fake_kex_algo_t : public transport::kex_algo_t {
public:
  // The parameters hide the members of the same name here, so the hash in parentheses is the
  // argument and not the hash() method.
  fake_kex_algo_t(std::unique_ptr<typename Side::host_key_t> host_key, zt::ossl::hash_type hash)
      : host_key(std::move(host_key)), hash_type(hash) {}
  void start(delegate_t*) override {}
  void handle_packet(const char*, std::size_t) override {}
  std::string hash(const std::string&) override { return {}; }
  std::unique_ptr<typename Side::host_key_t> host_key;
  zt::ossl::hash_type hash_type;
};

// Side cannot be deduced from a call without arguments, so callers must name it. The lambda holds
// no state, so one maker can serve many registrations.
template <class Side>
typename Side::factory_t::kex_maker_t fake_kex_maker() {
  return [](std::unique_ptr<typename Side::host_key_t> host_key, zt::ossl::hash_type hash) {
    return std::make_unique<fake_kex_algo_t<Side>>(std::move(host_key), hash);
  };
}

template <class Side>
auto fake_host_key_maker(int serial) {
  // The serial is copied into the lambda, so all objects from one maker carry the same number. A
  // test that must tell objects apart passes a counting maker instead.
  return [serial] { return std::make_unique<typename Side::fake_host_key_t>(serial); };
}

template <class Side>
class algo_factory_test : public ::testing::Test {};

// A type-parameterized suite goes in a fixed order: this declaration, the tests, the registration
// at the end, then the instantiation in each including file.
TYPED_TEST_SUITE_P(algo_factory_test);

TYPED_TEST_P(algo_factory_test, starts_empty) {
  typename TypeParam::factory_t factory;
  EXPECT_TRUE(factory.kex_algos().empty());
  EXPECT_TRUE(factory.hostkey_algos().empty());
  EXPECT_TRUE(factory.encryption_algos().empty());
  EXPECT_TRUE(factory.mac_algos().empty());
  EXPECT_TRUE(factory.compression_algos().empty());
}

TYPED_TEST_P(algo_factory_test, compatible_only_when_both_names_are_registered) {
  typename TypeParam::factory_t factory;
  factory.add_kex_algo("diffie-hellman-group14-sha1", fake_kex_maker<TypeParam>());
  EXPECT_FALSE(factory.is_compatible("diffie-hellman-group14-sha1", "ssh-rsa"));
  TypeParam::add_host_key(factory, "ssh-rsa", fake_host_key_maker<TypeParam>(0));
  EXPECT_TRUE(factory.is_compatible("diffie-hellman-group14-sha1", "ssh-rsa"));
  // Each of these two checks has one known and one unknown name, so neither half alone is enough.
  EXPECT_FALSE(factory.is_compatible("diffie-hellman-group1-sha1", "ssh-rsa"));
  EXPECT_FALSE(factory.is_compatible("diffie-hellman-group14-sha1", "ssh-dss"));
  EXPECT_EQ(factory.hostkey_algos(), std::vector<std::string>{"ssh-rsa"});
}

TYPED_TEST_P(algo_factory_test, every_kex_gets_a_new_host_key_object_and_the_named_hash) {
  using fake_t = typename TypeParam::fake_host_key_t;
  typename TypeParam::factory_t factory;
  factory.add_kex_algo("diffie-hellman-group16-sha512", fake_kex_maker<TypeParam>());
  factory.add_kex_algo("diffie-hellman-group14-sha1", fake_kex_maker<TypeParam>());
  int made = 0;
  // The counter is captured by reference, so it must outlive the calls to the maker; the objects
  // are numbered 1, 2 and so on as they are made.
  TypeParam::add_host_key(factory, "ssh-rsa", [&] { return std::make_unique<fake_t>(++made); });
  EXPECT_EQ(factory.kex_algos(),
            (std::vector<std::string>{"diffie-hellman-group16-sha512", "diffie-hellman-group14-sha1"}));

  auto first = factory.make_kex_algo("diffie-hellman-group16-sha512", "ssh-rsa");
  auto second = factory.make_kex_algo("diffie-hellman-group14-sha1", "ssh-rsa");
  // A cast to a reference throws on the wrong type, so a mistake ends the test instead of leaving
  // a null pointer to be used.
  auto& a = dynamic_cast<fake_kex_algo_t<TypeParam>&>(*first);
  auto& b = dynamic_cast<fake_kex_algo_t<TypeParam>&>(*second);
  EXPECT_EQ(a.hash_type, zt::ossl::sha512);
  EXPECT_EQ(b.hash_type, zt::ossl::sha1);
  // Serials 1 and 2 show that the host-key maker ran once for each kex, with no object shared or
  // made to spare.
  EXPECT_EQ(dynamic_cast<fake_t&>(*a.host_key).serial, 1);
  EXPECT_EQ(dynamic_cast<fake_t&>(*b.host_key).serial, 2);
}

TYPED_TEST_P(algo_factory_test, maker_failures_propagate) {
  using host_key_t = typename TypeParam::host_key_t;
  typename TypeParam::factory_t factory;
  factory.add_kex_algo("k",
                       [](std::unique_ptr<host_key_t>, zt::ossl::hash_type) -> std::unique_ptr<transport::kex_algo_t> {
                         throw std::runtime_error("kex maker");
                       });
  TypeParam::add_host_key(factory, "h", []() -> std::unique_ptr<host_key_t> {
    throw std::logic_error("host key maker");
  });
  // Both makers would throw here. Getting the host key's logic_error shows that the host key is
  // made first, as it must be to be passed to the kex maker.
  EXPECT_THROW(factory.make_kex_algo("k", "h"), std::logic_error);
  // Replaces the throwing maker under the same name, so the next call gets as far as the kex
  // maker.
  TypeParam::add_host_key(factory, "h", fake_host_key_maker<TypeParam>(0));
  EXPECT_THROW(factory.make_kex_algo("k", "h"), std::runtime_error);
  EXPECT_THROW(factory.make_kex_algo("unknown", "h"), std::out_of_range);
  EXPECT_EQ(factory.kex_algos(), std::vector<std::string>{"k"});
}

TYPED_TEST_P(algo_factory_test, re_adding_a_kex_moves_it_last) {
  typename TypeParam::factory_t factory;
  factory.add_kex_algo("a1", fake_kex_maker<TypeParam>());
  factory.add_kex_algo("b1", fake_kex_maker<TypeParam>());
  factory.add_kex_algo("a1", fake_kex_maker<TypeParam>());
  TypeParam::add_host_key(factory, "x", fake_host_key_maker<TypeParam>(0));
  TypeParam::add_host_key(factory, "y", fake_host_key_maker<TypeParam>(0));
  TypeParam::add_host_key(factory, "x", fake_host_key_maker<TypeParam>(0));
  EXPECT_EQ(factory.kex_algos(), (std::vector<std::string>{"b1", "a1"}));
  // Host keys follow the same rule as kex names: adding x again leaves y first.
  EXPECT_EQ(factory.hostkey_algos(), (std::vector<std::string>{"y", "x"}));
}

TYPED_TEST_P(algo_factory_test, hooks_do_nothing) {
  typename TypeParam::factory_t factory;
  transport::add_default_algos(factory);
  // auto makes this a copy, so it cannot change along with the factory when the hooks run.
  auto before = factory.encryption_algos();
  factory.on_kex_start();
  factory.on_algos_selected();
  EXPECT_EQ(factory.encryption_algos(), before);
}

// A new TYPED_TEST_P must be added to this list as well, or GoogleTest will not run it for either
// side.
REGISTER_TYPED_TEST_SUITE_P(algo_factory_test, starts_empty, compatible_only_when_both_names_are_registered,
                            every_kex_gets_a_new_host_key_object_and_the_named_hash, maker_failures_propagate,
                            re_adding_a_kex_moves_it_last, hooks_do_nothing);

}  // namespace zt::ssh::test
