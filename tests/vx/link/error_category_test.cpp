/*
 * Checks how refusals to open a channel map to exceptions and back. make_open_error turns a
 * numeric reason and a description into an exception, and open_failure_of turns an exception into
 * a reason and text. Reasons from 0xFE000000 up belong to error_category(), with the offset from
 * that base as the code; lower ones keep their number in the SSH library's category.
 */
#include "vx/link/error_category.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "ssh/error.hpp"

namespace vx::link {
namespace {

TEST(error_category_test, names_the_refusals_of_this_program) {
  EXPECT_STREQ(error_category().name(), "Open VexaD channel");
  struct case_t {
    int code;
    const char* message;
  };
  // Codes without a message of their own, zero and negative ones included, fall back to "error"
  // and the number.
  for (const case_t& c : {case_t{1, "channel type specific data invalid"}, case_t{2, "incompatible protocol versions"},
                          case_t{0, "error 0"}, case_t{3, "error 3"}, case_t{-5, "error -5"}}) {
    EXPECT_EQ(make_error_code(c.code).message(), c.message) << c.code;
    EXPECT_EQ(make_error_code(c.code).category(), error_category());
  }
}

TEST(error_category_test, open_errors_split_at_the_base_of_our_reasons) {
  struct case_t {
    std::uint32_t reason;
    std::string description;
    const boost::system::error_category* category;
    int code;
    std::string what;
  };
  const auto& open = zt::ssh::open_channel_failure_category();
  // 0xFE000002 minus the base gives code 2, while 0xFDFFFFFF, the last reason below the base,
  // stays whole and turns negative as an int (-33554433). An empty description is replaced by the
  // message of the code.
  const case_t cases[] = {
      {1, "", &open, 1, "administratively prohibited"},
      {2, "no route", &open, 2, "no route"},
      {0xFDFFFFFF, "", &open, static_cast<int>(0xFDFFFFFF), std::to_string(static_cast<int>(0xFDFFFFFF))},
      {0xFE000000, "", &error_category(), 0, "error 0"},
      {0xFE000001, "", &error_category(), 1, "channel type specific data invalid"},
      {0xFE000002, "", &error_category(), 2, "incompatible protocol versions"},
      {0xFE000002, "T", &error_category(), 2, "T"},
  };
  for (const case_t& c : cases) {
    try {
      // Always throws; an exception of another type is not caught here and fails the test.
      std::rethrow_exception(make_open_error(c.reason, c.description));
    } catch (const util::exception_t& e) {
      EXPECT_EQ(&e.code().category(), c.category) << c.reason;
      EXPECT_EQ(e.code().value(), c.code) << c.reason;
      EXPECT_EQ(std::string(e.what()), c.what) << c.reason;
    }
  }
}

TEST(error_category_test, refusals_go_out_with_the_reason_of_their_exception) {
  struct case_t {
    const char* name;
    std::exception_ptr error;
    std::uint32_t reason;
    std::string text;
  };
  // Errors from neither of the two channel categories go out as reason 1. Their text is what() for
  // standard exceptions and empty for anything else, a null pointer included.
  const case_t cases[] = {
      {"link code 2", util::make_exception_ptr(make_error_code(2), "T"), 0xFE000002, "T"},
      {"link code 1", util::make_exception_ptr(make_error_code(1)), 0xFE000001, "channel type specific data invalid"},
      {"open channel code 3", util::make_exception_ptr(zt::ssh::make_open_channel_error_code(3), "nope"), 3, "nope"},
      {"other system error",
       std::make_exception_ptr(boost::system::system_error(zt::ssh::make_error_code(zt::ssh::canceled), "ctx")), 1,
       "ctx: " + zt::ssh::make_error_code(zt::ssh::canceled).message()},
      {"standard exception", std::make_exception_ptr(std::runtime_error("boom")), 1, "boom"},
      {"anything else", std::make_exception_ptr(42), 1, ""},
      {"nothing", nullptr, 1, ""},
  };
  for (const case_t& c : cases) {
    const auto [reason, text] = open_failure_of(c.error);
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(error_category_test, reasons_survive_the_round_trip) {
  // 0xFE000010 has no message of its own, yet its number must survive as well.
  for (const std::uint32_t reason : {1u, 2u, 3u, 4u, 0xFE000001u, 0xFE000002u, 0xFE000010u}) {
    EXPECT_EQ(open_failure_of(make_open_error(reason, "text")).first, reason);
  }
}

}  // namespace
}  // namespace vx::link
