// The Lindle protocol as both roles rely on it: required fields at every
// depth, categories written unpacked and read in either form, values the
// schema does not know kept aside and written back.
#include <string>

#include <gtest/gtest.h>

#include "lindle_client_ipc.pb.h"

namespace {

TEST(LindleProtocol, CheckRequestBytes)
{
  lq::ClientMessage request;
  request.set_tag(lq::ClientMessage::CHECK_URL_REQUEST);
  request.set_serial(1);
  request.set_raw_url("u");
  request.mutable_addresses();  // present though empty
  EXPECT_EQ(request.SerializeAsString(), std::string("\x08\x01\x10\x01\x1a\x01u\x2a\x00", 9));

  request.mutable_addresses()->add_ip()->set_address("1.2.3.4");
  request.add_categories(zt::UC_INFECTION_SOURCE);
  request.add_categories(zt::UC_OWNERS_NOTICE);
  // Unpacked: one key (0x30) per category.
  EXPECT_EQ(request.SerializeAsString(),
            std::string("\x08\x01\x10\x01\x1a\x01u\x2a\x0b\x0a\x09\x0a\x07" "1.2.3.4" "\x30\x01\x30\x0d", 24));
}

TEST(LindleProtocol, ResultCategoriesUnpackedOutPackedAccepted)
{
  lq::UrlResult result;
  result.set_error(zt::EC_OK);
  result.add_categories(zt::UC_ADULT_CONTENT);
  result.add_categories(zt::UC_BLACK_LIST);
  EXPECT_EQ(result.SerializeAsString(), std::string("\x08\x00\x10\x03\x10\x14", 6));

  lq::UrlResult packed;
  ASSERT_TRUE(packed.ParseFromString(std::string("\x08\x00\x12\x02\x03\x14", 6)));
  ASSERT_EQ(packed.categories_size(), 2);
  EXPECT_EQ(packed.categories(0), zt::UC_ADULT_CONTENT);
  EXPECT_EQ(packed.categories(1), zt::UC_BLACK_LIST);
}

TEST(LindleProtocol, UnknownCategoriesAreKeptAsideAndWrittenBack)
{
  // Categories 1, 18 (unknown) and 13 in a request.
  const std::string bytes("\x08\x01\x10\x05\x30\x01\x30\x12\x30\x0d", 10);
  lq::ClientMessage request;
  ASSERT_TRUE(request.ParseFromString(bytes));
  ASSERT_EQ(request.categories_size(), 2);
  EXPECT_EQ(request.categories(0), zt::UC_INFECTION_SOURCE);
  EXPECT_EQ(request.categories(1), zt::UC_OWNERS_NOTICE);
  EXPECT_FALSE(request.GetReflection()->GetUnknownFields(request).empty());
  // Known fields first, then what was kept aside.
  EXPECT_EQ(request.SerializeAsString(), std::string("\x08\x01\x10\x05\x30\x01\x30\x0d\x30\x12", 10));

  // The same inside a packed result.
  lq::UrlResult result;
  ASSERT_TRUE(result.ParseFromString(std::string("\x08\x00\x12\x03\x01\x12\x0d", 7)));
  EXPECT_EQ(result.categories_size(), 2);
}

TEST(LindleProtocol, RequiredFieldsAtEveryDepth)
{
  struct case_t {
    const char* name;
    std::string bytes;
    bool client;  // a ClientMessage, else a ServerMessage
    bool parses;
  };
  const case_t cases[] = {
      {"request without tag", std::string("\x10\x01", 2), true, false},
      // Tag 2 is no value of the enum: kept aside, and the required tag is missing.
      {"request with tag 2", std::string("\x08\x02\x10\x01", 4), true, false},
      {"decoded URL without path", std::string("\x08\x01\x22\x02\x12\x00", 6), true, false},
      {"decoded URL with path", std::string("\x08\x01\x22\x02\x0a\x00", 6), true, true},
      {"parameter without name", std::string("\x08\x01\x22\x06\x0a\x00\x1a\x02\x12\x00", 10), true, false},
      {"address without text", std::string("\x08\x01\x2a\x02\x0a\x00", 6), true, false},
      {"response without tag", std::string("\x10\x01", 2), false, false},
      {"result without error", std::string("\x08\x01\x10\x01\x1a\x00", 6), false, false},
      // An error code zt.ErrorCode does not know leaves the required field unset.
      {"result with unknown error", std::string("\x08\x01\x10\x01\x1a\x03\x08\xe7\x07", 9), false, false},
      {"result with error", std::string("\x08\x01\x10\x01\x1a\x02\x08\x74", 8), false, true},
      {"response with tag alone", std::string("\x08\x01", 2), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.client) {
      lq::ClientMessage message;
      EXPECT_EQ(message.ParseFromString(c.bytes), c.parses);
    } else {
      lq::ServerMessage message;
      EXPECT_EQ(message.ParseFromString(c.bytes), c.parses);
    }
  }
}

TEST(LindleProtocol, Defaults)
{
  lq::ClientMessage request;
  EXPECT_EQ(request.tag(), lq::ClientMessage::CHECK_URL_REQUEST);
  EXPECT_EQ(request.serial(), 0u);
  lq::ServerMessage response;
  EXPECT_EQ(response.tag(), lq::ServerMessage::CHECK_URL_RESPONSE);
  EXPECT_EQ(response.url_result().error(), zt::EC_OK);
  EXPECT_EQ(lq::ServerMessage().GetTypeName(), "lq.ServerMessage");
  EXPECT_EQ(lq::ClientMessage().GetTypeName(), "lq.ClientMessage");
}

}  // namespace
