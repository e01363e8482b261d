/*
 * Checks that serialize_message yields the same bytes and length as protobuf's own
 * SerializeAsString, and that they parse back to the original value.
 */
#include "io/serialized_message.hpp"

#include <string>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

namespace {

TEST(serialized_message, holds_exactly_the_wire_bytes) {
  // An unset value serializes to zero bytes, while "abc" takes five: tag, length and three
  // characters.
  google::protobuf::BytesValue empty, small, large;
  small.set_value("abc");
  large.set_value(std::string(100000, 'x'));
  google::protobuf::Duration duration;
  // A negative int64 takes a ten-byte varint.
  duration.set_seconds(-5);
  duration.set_nanos(7);
  const google::protobuf::MessageLite* cases[] = {&empty, &small, &large, &duration};
  for (const auto* message : cases) {
    const auto serialized = vx::io::serialize_message(*message);
    const std::string expected = message->SerializeAsString();
    // A wrong size ends the test before the next line reads that many bytes.
    ASSERT_EQ(serialized.size, expected.size()) << message->GetTypeName();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(serialized.data.get()), serialized.size), expected);
  }
}

TEST(serialized_message, parses_back) {
  google::protobuf::Duration duration;
  // Too large for 32 bits, so truncation would show.
  duration.set_seconds(1234567890123);
  const auto serialized = vx::io::serialize_message(duration);
  google::protobuf::Duration parsed;
  ASSERT_TRUE(parsed.ParseFromArray(serialized.data.get(), static_cast<int>(serialized.size)));
  EXPECT_EQ(parsed.seconds(), 1234567890123);
}

}  // namespace
