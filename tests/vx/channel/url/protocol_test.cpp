// The URL channel's schema and type as both ends must agree on them.
#include <string>

#include <gtest/gtest.h>

#include "url_channel.pb.h"
#include "vx/channel/url/channel_type.hpp"

namespace {

using namespace vx::channel::url;

TEST(UrlChannelType, NameAndVersion)
{
  EXPECT_EQ(channel_type.name, "url@vexad.invalid");
  EXPECT_EQ(channel_type.version_major, 1u);
  EXPECT_EQ(channel_type.version_minor, 0u);
  EXPECT_EQ(vx::channel::version_string(channel_type), "1.0");
}

TEST(UrlChannelSchema, RequiredFields)
{
  CheckUrl check;
  check.set_serial(1);
  // SerializePartialAsString skips the required-field check, so the incomplete bytes do reach the
  // parser, which has to refuse them.
  EXPECT_FALSE(check.ParseFromString(check.SerializePartialAsString())) << "CheckUrl without url";
  check.set_url("h");
  // The explicit length keeps the zero bytes; from the pointer alone the string would end after
  // \x7f.
  check.add_address(std::string("\x7f\0\0\x01", 4));
  check.add_address("");
  ASSERT_TRUE(check.ParseFromString(check.SerializeAsString()));
  EXPECT_EQ(check.address_size(), 2);

  UrlResult result;
  result.set_serial(1);
  EXPECT_FALSE(result.ParseFromString(result.SerializePartialAsString())) << "UrlResult without categories";
  // Zero still counts as present: a required field has to be set, not to be nonzero.
  result.set_categories(0);
  EXPECT_TRUE(result.ParseFromString(result.SerializeAsString())) << "UrlResult without legal_url";
  EXPECT_FALSE(result.has_legal_url());

  Error error;
  error.set_what("x");
  EXPECT_FALSE(error.ParseFromString(error.SerializePartialAsString())) << "Error without serial";
}

TEST(UrlChannelSchema, EnvelopesAndTheirMembers)
{
  ClientMessage empty;
  // No bytes at all is a valid envelope with no member set, so parsing alone does not show that a
  // message carries anything.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.kind_case(), ClientMessage::KIND_NOT_SET);

  // A member missing a required field fails the whole envelope.
  ClientMessage client;
  client.mutable_check_url()->set_serial(7);
  ClientMessage parsed;
  EXPECT_FALSE(parsed.ParseFromString(client.SerializePartialAsString()));
  client.mutable_check_url()->set_url("u");
  ASSERT_TRUE(parsed.ParseFromString(client.SerializeAsString()));
  EXPECT_EQ(parsed.kind_case(), ClientMessage::kCheckUrl);
  // The case values are the field numbers on the wire, so renumbering a member breaks the
  // agreement with the other end.
  EXPECT_EQ(static_cast<int>(ClientMessage::kCheckUrl), 1);

  EXPECT_EQ(static_cast<int>(UplinkMessage::kError), 1);
  EXPECT_EQ(static_cast<int>(UplinkMessage::kUrlResult), 2);
  EXPECT_EQ(UplinkMessage().GetTypeName(), "vx.channel.url.UplinkMessage");
  EXPECT_EQ(ClientMessage().GetTypeName(), "vx.channel.url.ClientMessage");
}

TEST(UrlChannelSchema, WireBytes)
{
  // serial 1, url "h", one IPv4 address: field numbers and types as agreed.
  ClientMessage message;
  auto* check = message.mutable_check_url();
  check->set_serial(1);
  check->set_url("h");
  check->add_address(std::string("\x01\x02\x03\x04", 4));
  // 0a is field 1 with a length, 0b its 11 bytes: 2 for the serial, 3 for the url, 6 for the
  // address; 13 in all.
  EXPECT_EQ(message.SerializeAsString(), std::string("\x0a\x0b\x08\x01\x12\x01h\x1a\x04\x01\x02\x03\x04", 13));

  UplinkMessage answer;
  auto* result = answer.mutable_url_result();
  result->set_serial(2);
  result->set_categories(4097);
  result->set_legal_url("l");
  // 4097 takes two varint bytes, low seven bits first: 81 gives 1 and 20 gives 32 * 128. The
  // result is 2 + 3 + 3 = 8 bytes, hence 12 08 in front.
  EXPECT_EQ(answer.SerializeAsString(), std::string("\x12\x08\x08\x02\x10\x81\x20\x1a\x01l", 10));
}

}  // namespace
