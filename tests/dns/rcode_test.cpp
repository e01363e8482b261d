/*
 * Pins the error category behind `rcode_t`: its texts, its identity and its conversions to
 * `boost::system::error_code`. Codes travel as plain integers, so values without a name must still
 * give a text. `throw_bad_format` uses the same category, which lets callers compare a caught
 * error with `make_error_code`.
 */
#include "dns/rcode.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

using namespace zt::dns;

TEST(Rcode, category_texts) {
  struct case_t {
    int value;
    const char* text;
  };
  // Values without a name are printed as unsigned hex, padded with a space to two digits: 11 gives
  // " b", 24 gives "18", and -1 becomes 0xffffffff. Longer values are not cut, as 0x123 shows.
  const case_t cases[] = {
      {0, "No Error (ERR_OK, NoError)"},
      {1, "Format Error (ERR_BAD_FORMAT, FormErr)"},
      {2, "Server Failure (ERR_SERVER_FAILURE, ServFail)"},
      {3, "Non-Existent Domain (ERR_NOT_EXIST, NXDomain)"},
      {4, "Not Implemented (ERR_NOT_IMPLEMENTED, NotImp)"},
      {5, "Query Refused (ERR_REFUSED, Refused)"},
      {6, "Name Exists when it should not (ERR_EXIST, YXDomain)"},
      {7, "RR Set Exists when it should not (ERR_EXIST_SET, YXRRSet)"},
      {8, "RR Set that should exist does not (ERR_NOT_EXIST_SET, NXRRSet)"},
      {9, "Not Authorized or Server Not Authoritative for zone (ERR_NOT_AUTH, NotAuth)"},
      {10, "Name not contained in zone (ERR_NOT_ZONE, NotZone)"},
      {16, "Bad OPT Version or TSIG Signature Failure (ERR_EX_BAD_VER_OR_SIG, BADVERS or BADSIG)"},
      {17, "Key not recognized (ERR_EX_BAD_KEY, BADKEY)"},
      {18, "Signature out of time window (ERR_EX_BAD_TIME, BADTIME)"},
      {19, "Bad TKEY Mode (ERR_EX_BAD_MODE, BADMODE)"},
      {20, "Duplicate key name (ERR_EX_BAD_NAME, BADNAME)"},
      {21, "Algorithm not supported (ERR_EX_BAD_ALGO, BADALG)"},
      {22, "Bad Truncation (ERR_EX_BAD_TRUNC, BADTRUNC)"},
      {23, "Bad/missing server cookie (ERR_EX_BAD_COOKIE, BADCOOKIE)"},
      {11, "Unknown (0x b)"},
      {15, "Unknown (0x f)"},
      {24, "Unknown (0x18)"},
      {255, "Unknown (0xff)"},
      {0x123, "Unknown (0x123)"},
      {-1, "Unknown (0xffffffff)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_category().message(c.value), c.text) << c.value;
}

TEST(Rcode, codes_of_the_category) {
  EXPECT_STREQ(error_category().name(), "zt::dns::rcode_t");
  // Boost compares categories by address unless they carry an id, so each call must return the
  // same object.
  EXPECT_EQ(&error_category(), &error_category());
  const boost::system::error_code ec = make_error_code(ERR_NOT_EXIST);
  EXPECT_EQ(ec.value(), 3);
  EXPECT_EQ(&ec.category(), &error_category());
  EXPECT_EQ(make_error_code(ERR_OK).value(), 0);
  // An error code tests as false when its value is 0, so `if (ec)` works for response codes.
  EXPECT_FALSE(make_error_code(ERR_OK)) << "ERR_OK is success";
  EXPECT_EQ(make_error_code(7).message(), "RR Set Exists when it should not (ERR_EXIST_SET, YXRRSet)");
  // Compiles only while `rcode_t` is registered with Boost as an error code enum.
  const boost::system::error_code implicit = ERR_REFUSED;
  EXPECT_EQ(implicit, make_error_code(5));
}

TEST(Rcode, bad_format_is_a_system_error_of_the_category) {
  try {
    throw_bad_format();
    // Reached only if the call returns; an exception of another type passes the handler and fails
    // the test too.
    FAIL();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(ERR_BAD_FORMAT));
    EXPECT_EQ(e.code().message(), "Format Error (ERR_BAD_FORMAT, FormErr)");
  }
}

}  // namespace
