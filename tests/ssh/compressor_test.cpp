/*
 * Checks that the none compressor returns payloads unchanged in both directions, and that
 * registering it lets a server factory build separate objects by name.
 */
#include "ssh/compressor.hpp"

#include "ssh/algo_factory_server.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::transport::compressor {
namespace {

TEST(compressor_none, payload_unchanged) {
  // Covers an empty payload, a lone NUL byte and 70000 bytes, which is more than a 16-bit length
  // can express.
  const std::string payloads[] = {"", std::string(1, '\0'), "payload", std::string(70000, 'x')};
  in::none_t in;
  out::none_t out;
  for (const auto& p : payloads) {
    EXPECT_EQ(out.compress(p), p);
    EXPECT_EQ(in.decompress(p), p);
  }
}

TEST(compressor_none, registration_makes_fresh_objects) {
  algo_factory_server_t factory;
  add_none(factory);
  EXPECT_EQ(factory.compression_algos(), std::vector<std::string>{"none"});
  auto in1 = factory.make_in_compressor("none");
  auto in2 = factory.make_in_compressor("none");
  auto out = factory.make_out_compressor("none");
  ASSERT_NE(in1, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(in1.get(), in2.get());
  EXPECT_EQ(out->compress("abc"), "abc");
}

}  // namespace
}  // namespace zt::ssh::transport::compressor
