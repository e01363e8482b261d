/*
 * Checks the version data that the two ends of a channel exchange when it is opened. The make
 * functions turn a channel type into bytes, and the check functions compare such bytes with the
 * reader's own type, giving a null exception_ptr to accept or an error to refuse. outcome_of()
 * flattens that result into a code and a text, which the tables compare.
 */
#include "vx/channel/channel_properties.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "cf/exception.hpp"
#include "vx/link/error_category.hpp"

namespace vx::channel {
namespace {

struct properties_outcome_t {
  std::optional<int> code;  // none: accepted
  std::string text;
};

// A null error gives the default outcome, without code or text, which the tables write as {}. An
// exception that is not a util::exception_t escapes from here and fails the test.
properties_outcome_t outcome_of(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const util::exception_t& e) {
    EXPECT_EQ(e.code().category(), link::error_category());
    return {e.code().value(), e.what()};
  }
}

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

TEST(channel_properties_test, versions_go_out_with_both_fields_even_when_zero) {
  // The major follows 0x08 and the minor follows 0x10. A zero minor is still written as 0x10 0x00,
  // not left out.
  EXPECT_EQ(make_client_properties({"t", 1, 0}), bytes({0x08, 0x01, 0x10, 0x00}));
  EXPECT_EQ(make_client_properties({"t", 3, 2}), bytes({0x08, 0x03, 0x10, 0x02}));
  EXPECT_EQ(make_uplink_properties({"t", 1, 0}), bytes({0x08, 0x01, 0x10, 0x00}));
  EXPECT_EQ(make_uplink_properties({"t", 0, 0}), bytes({0x08, 0x00, 0x10, 0x00}));
  EXPECT_EQ(version_string({"t", 3, 2}), "3.2");
  EXPECT_EQ(version_string({"t", 4294967295u, 0}), "4294967295.0");
}

TEST(channel_properties_test, the_accepting_side_checks_the_opener) {
  struct case_t {
    const char* name;
    channel_type_t own;
    std::string data;
    properties_outcome_t expected;
  };
  // Only the majors must agree: 1.7 accepts 1.0, but 3.2 refuses 2.0. A missing minor reads as 0,
  // hence "client 1.0". A missing major is invalid even when the own major is 0, so it is not read
  // as 0. In the truncated case 0x81 announces another byte and none follows.
  const case_t cases[] = {
      {"same major, other minor", {"t", 1, 7}, make_client_properties({"t", 1, 0}), {}},
      {"same version", {"t", 3, 2}, make_client_properties({"t", 3, 2}), {}},
      {"majors differ", {"t", 3, 2}, make_client_properties({"t", 2, 0}),
       {2, "incompatible protocol versions: uplink 3.2 client 2.0"}},
      {"empty data", {"t", 1, 0}, "", {1, "channel type specific data invalid"}},
      {"only the major", {"t", 1, 0}, bytes({0x08, 0x01}), {}},
      {"only the major, refused", {"t", 2, 5}, bytes({0x08, 0x01}),
       {2, "incompatible protocol versions: uplink 2.5 client 1.0"}},
      {"only the minor", {"t", 0, 0}, bytes({0x10, 0x00}), {1, "channel type specific data invalid"}},
      {"garbage", {"t", 1, 0}, bytes({0xFF, 0xFF, 0xFF}), {1, "channel type specific data invalid"}},
      {"truncated varint", {"t", 1, 0}, bytes({0x08, 0x81}), {1, "channel type specific data invalid"}},
      {"unknown field kept quiet", {"t", 1, 0}, bytes({0x08, 0x01, 0x18, 0x05}), {}},
  };
  for (const case_t& c : cases) {
    const properties_outcome_t got = outcome_of(check_client_properties(c.own, boost::asio::buffer(c.data)));
    EXPECT_EQ(got.code, c.expected.code) << c.name;
    EXPECT_EQ(got.text, c.expected.text) << c.name;
  }
}

TEST(channel_properties_test, the_opening_side_checks_the_uplink) {
  struct case_t {
    const char* name;
    channel_type_t own;
    std::string data;
    properties_outcome_t expected;
  };
  // Here the own type is the client's, so own 1.0 against 2.1 reads "uplink 2.1 client 1.0": the
  // uplink is named first whichever side checks.
  const case_t cases[] = {
      {"same major", {"t", 1, 0}, make_uplink_properties({"t", 1, 7}), {}},
      {"uplink ahead", {"t", 1, 0}, make_uplink_properties({"t", 2, 1}),
       {2, "incompatible protocol versions: uplink 2.1 client 1.0"}},
      {"empty data", {"t", 1, 0}, "", {1, "channel type specific data invalid"}},
  };
  for (const case_t& c : cases) {
    const properties_outcome_t got = outcome_of(check_uplink_properties(c.own, boost::asio::buffer(c.data)));
    EXPECT_EQ(got.code, c.expected.code) << c.name;
    EXPECT_EQ(got.text, c.expected.text) << c.name;
  }
}

}  // namespace
}  // namespace vx::channel
