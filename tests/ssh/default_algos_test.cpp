#include "ssh/default_algos.hpp"

#include "ssh/algo_factory_client.hpp"
#include "ssh/algo_factory_server.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::transport {
namespace {

void expect_defaults(const algo_factory_impl_t& factory) {
  EXPECT_EQ(factory.encryption_algos(),
            (std::vector<std::string>{"aes128-ctr", "aes192-ctr", "aes256-ctr", "3des-cbc"}));
  EXPECT_EQ(factory.mac_algos(), (std::vector<std::string>{"hmac-sha1", "hmac-sha1-96"}));
  EXPECT_EQ(factory.compression_algos(), std::vector<std::string>{"none"});
}

TEST(default_algos, symmetric_lists_in_order_on_both_sides) {
  algo_factory_client_t client;
  add_default_algos(client);
  expect_defaults(client);
  EXPECT_TRUE(client.kex_algos().empty());
  EXPECT_TRUE(client.hostkey_algos().empty());

  algo_factory_server_t server;
  add_default_algos(server);
  expect_defaults(server);
}

TEST(default_algos, every_listed_algorithm_can_be_made) {
  algo_factory_client_t factory;
  add_default_algos(factory);
  key_source_t source = [](std::size_t n) { return std::string(n, '\x5a'); };
  for (const auto& name : factory.encryption_algos()) {
    SCOPED_TRACE(name);
    auto out = factory.out_cipher_factory(name)(source, source);
    auto in = factory.in_cipher_factory(name)(source, source);
    std::string data(64, 'p');
    out->encrypt(data.data(), data.size());
    EXPECT_NE(data, std::string(64, 'p'));
    in->decrypt(data.data(), data.size());
    EXPECT_EQ(data, std::string(64, 'p'));
  }
  for (const auto& name : factory.mac_algos()) {
    auto mac = factory.mac_factory(name)(source);
    EXPECT_EQ(mac->compute(3, "x", 1).size(), mac->length());
  }
  EXPECT_NE(factory.make_in_compressor("none"), nullptr);
  EXPECT_NE(factory.make_out_compressor("none"), nullptr);
}

TEST(default_algos, adding_twice_keeps_one_entry_each) {
  algo_factory_client_t factory;
  add_default_algos(factory);
  add_default_algos(factory);
  expect_defaults(factory);
}

}  // namespace
}  // namespace zt::ssh::transport
