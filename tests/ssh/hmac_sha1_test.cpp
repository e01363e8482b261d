/*
 * Checks an SSH packet tag, HMAC-SHA1 over a four-byte packet number followed by the payload, at
 * its full 20 bytes and cut to 12. Published vectors are split to fit that shape: the first four
 * data bytes go in as the number and the rest as the payload, so the digest stays the published
 * one. One test compares against OpenSSL's own HMAC to pin the byte order of the number. The last
 * two go through the algorithm factory, where the tag size decides which name, if any, is
 * registered.
 */
#include "ssh/hmac_sha1.hpp"

#include "ssh/algo_factory_client.hpp"
#include "ssh/crypto_test_util.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zt::ssh::transport::mac {
namespace {

using zt::ssh::test::from_hex;
using zt::ssh::test::to_hex;

struct vector_t {
  std::string key;
  std::string data;
  const char* digest;
};

// RFC 2202 section 3, the seven HMAC-SHA1 test cases.
const vector_t vectors[] = {
    {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

// The tag covers the sequence number first: the first four bytes of each
// vector's data play the number, big-endian.
std::uint32_t leading_number(const std::string& data) {
  // The inner cast keeps bytes from 0x80 up from sign-extending: where char is signed, 0xdd would
  // widen to 0xffffffdd and spoil the bytes above it. "Hi T" gives 0x48692054.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(hmac_sha1, rfc2202_vectors) {
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.digest);
    hmac_sha1_t mac(20, v.key);
    EXPECT_EQ(mac.length(), 20u);
    // Twice with the same object: every tag starts again from the key.
    for (int round = 0; round < 2; ++round) {
      // The number supplies data bytes 0 to 3 and the pointer starts at byte 4, so the MAC runs
      // over exactly the vector's data.
      EXPECT_EQ(to_hex(mac.compute(leading_number(v.data), v.data.data() + 4, v.data.size() - 4)), v.digest);
    }
  }
}

TEST(hmac_sha1, ninety_six_is_the_first_twelve_bytes) {
  for (const auto& v : vectors) {
    hmac_sha1_t mac(12, v.key);
    EXPECT_EQ(mac.length(), 12u);
    EXPECT_EQ(to_hex(mac.compute(leading_number(v.data), v.data.data() + 4, v.data.size() - 4)),
              std::string(v.digest).substr(0, 24));
  }
  // RFC 2202 case 5 gives the 96-bit value itself.
  hmac_sha1_t mac(12, std::string(20, '\x0c'));
  std::string data = "Test With Truncation";
  EXPECT_EQ(to_hex(mac.compute(leading_number(data), data.data() + 4, data.size() - 4)), "4c1a03424b55e07fe7f27be1");
}

TEST(hmac_sha1, number_goes_first_most_significant_byte_first) {
  std::string key(20, 'k');
  std::string data = "payload of a packet";
  // The explicit length 4 is needed because the literal starts with a NUL; without it the string
  // would come out empty.
  std::string fed = std::string("\0\0\0\1", 4) + data;
  unsigned char expected[20];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(fed.data()),
       fed.size(), expected, &length);

  std::string full = hmac_sha1_t(20, key).compute(1, data.data(), data.size());
  std::string short_tag = hmac_sha1_t(12, key).compute(1, data.data(), data.size());
  EXPECT_EQ(full, std::string(reinterpret_cast<const char*>(expected), 20));
  EXPECT_EQ(short_tag, full.substr(0, 12));
  // 0x01000000 is 1 with its bytes reversed, so equal tags here would mean that the byte order is
  // lost.
  EXPECT_NE(hmac_sha1_t(20, key).compute(0x01000000, data.data(), data.size()), full);
}

TEST(hmac_sha1, registration) {
  struct case_t {
    std::size_t size;
    std::vector<std::string> names;
  };
  // Sizes 20 and 12 each have a name; 16 and 0 must leave the list empty.
  const case_t cases[] = {{20, {"hmac-sha1"}}, {12, {"hmac-sha1-96"}}, {16, {}}, {0, {}}};
  for (const auto& c : cases) {
    algo_factory_client_t factory;
    add_hmac_sha1(factory, c.size);
    EXPECT_EQ(factory.mac_algos(), c.names);
    if (c.names.empty()) continue;
    std::vector<std::size_t> asked;
    // The factory gets its key through a callback that is told how many bytes to supply; the sizes
    // asked for are recorded.
    auto mac = factory.mac_factory(c.names[0])([&](std::size_t n) {
      asked.push_back(n);
      return std::string(n, '\x0b');
    });
    // The key is 20 bytes even for the 12-byte tag: cutting the tag does not shorten the key.
    EXPECT_EQ(asked, std::vector<std::size_t>{20});
    EXPECT_EQ(mac->length(), c.size);
    std::string data = "Hi There";
    EXPECT_EQ(to_hex(mac->compute(leading_number(data), data.data() + 4, 4)),
              std::string("b617318655057264e28bc0b6fb378c8ef146be00").substr(0, c.size * 2));
  }
}

TEST(hmac_sha1, sixteen_leaves_an_existing_list_alone) {
  algo_factory_client_t factory;
  add_hmac_sha1(factory, 20);
  // The order of registration is the order of the list, which the comparison below relies on.
  add_hmac_sha1(factory, 12);
  add_hmac_sha1(factory, 16);
  EXPECT_EQ(factory.mac_algos(), (std::vector<std::string>{"hmac-sha1", "hmac-sha1-96"}));
}

}  // namespace
}  // namespace zt::ssh::transport::mac
