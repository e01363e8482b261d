/*
 * Checks that protobuf_parse_error_t builds its text from the message's full type name, package
 * included, and can be caught as std::runtime_error with that text intact.
 */
#include "io/protobuf_parse_error.hpp"

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

namespace {

TEST(protobuf_parse_error, names_the_full_type) {
  // Left empty, since the error text depends on the type and not on the contents.
  google::protobuf::Duration duration;
  google::protobuf::BytesValue bytes;
  EXPECT_STREQ(vx::io::protobuf_parse_error_t(duration).what(), "google.protobuf.Duration: invalid message format");
  EXPECT_STREQ(vx::io::protobuf_parse_error_t(bytes).what(), "google.protobuf.BytesValue: invalid message format");
}

TEST(protobuf_parse_error, is_a_runtime_error) {
  google::protobuf::Duration duration;
  // A truncated varint: what a codec sees from a broken peer.
  const char garbage[] = {'\x08', '\xff'};
  ASSERT_FALSE(duration.ParseFromArray(garbage, sizeof garbage));
  try {
    throw vx::io::protobuf_parse_error_t(duration);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "google.protobuf.Duration: invalid message format");
  }
}

}  // namespace
