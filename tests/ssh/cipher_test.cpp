/*
 * Runs a short string in place through the outbound and then the inbound none cipher, expecting
 * unchanged bytes and a block size of 1.
 */
#include "ssh/cipher.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::transport::cipher {
namespace {

TEST(cipher_none, block_size_one_and_bytes_unchanged) {
  in::none_t in;
  out::none_t out;
  EXPECT_EQ(in.block_size(), 1);
  EXPECT_EQ(out.block_size(), 1);
  std::string data = "plain text";
  out.encrypt(data.data(), data.size());
  in.decrypt(data.data(), data.size());
  EXPECT_EQ(data, "plain text");
}

}  // namespace
}  // namespace zt::ssh::transport::cipher
