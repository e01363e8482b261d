#include "adaptor/lindle/answer.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/error.hpp"
#include "vx/channel/channel_provider.hpp"

namespace {

using vx::adaptor::lindle::check_answer;
using vx::adaptor::lindle::failure_code;

std::vector<int> categories_of(const lq::UrlResult& result)
{
  return {result.categories().begin(), result.categories().end()};
}

std::exception_ptr system_failure(int value)
{
  return std::make_exception_ptr(
      boost::system::system_error(boost::system::error_code(value, boost::system::system_category()), "link"));
}

TEST(LindleAdaptorAnswer, FailureCodes)
{
  using vx::channel::channel_provider_t;
  struct row_t {
    const char* what;
    std::exception_ptr error;
    zt::ErrorCode code;
  };
  const std::vector<row_t> rows = {
      {"no uplink", std::make_exception_ptr(channel_provider_t::error_t("No uplink configured")), zt::EC_NO_LINDLE},
      {"connect failure",
       std::make_exception_ptr(channel_provider_t::error_t(
           "Cannot connect to 127.0.0.1:1: Connection refused",
           boost::system::error_code(ECONNREFUSED, boost::system::system_category()))),
       zt::EC_NO_LINDLE},
      {"serving node's error text", std::make_exception_ptr(std::runtime_error("Lindle is not available")),
       zt::EC_UNEXPECTED_ERROR},
      {"canceled", std::make_exception_ptr(std::runtime_error("Canceled")), zt::EC_UNEXPECTED_ERROR},
      {"suite error", std::make_exception_ptr(cf_proto_exception_t(zt::EC_PROTOCOL_VIOLATION, "x")),
       zt::EC_PROTOCOL_VIOLATION},
      {"system error mapped", system_failure(ENOENT), static_cast<zt::ErrorCode>(23)},
      {"system error unmapped", system_failure(ECONNRESET), zt::EC_UNEXPECTED_ERROR},
      {"not a standard exception", std::make_exception_ptr(42), zt::EC_UNEXPECTED_ERROR},
  };
  for (const auto& row : rows) EXPECT_EQ(failure_code(row.error), row.code) << row.what;
}

TEST(LindleAdaptorAnswer, AFailureCarriesOnlyItsCode)
{
  const auto result = check_answer(std::make_exception_ptr(std::runtime_error("Canceled")), 0xffff, "http://l/", 0);
  EXPECT_TRUE(result.IsInitialized());
  EXPECT_EQ(result.error(), zt::EC_UNEXPECTED_ERROR);
  EXPECT_EQ(result.categories_size(), 0);
  EXPECT_FALSE(result.has_piracy_legal_url());
}

TEST(LindleAdaptorAnswer, MaskTable)
{
  // Bits: category 1 is 1, 3 is 4, 13 is 4096, 17 is 65536.
  constexpr std::uint32_t c1 = 1, c3 = 4, c13 = 4096, c17 = 65536;
  struct row_t {
    const char* what;
    std::uint32_t found;
    std::string legal;
    std::uint32_t requested;
    std::vector<int> categories;
    bool has_legal;
  };
  const std::vector<row_t> rows = {
      {"nothing requested: everything", c1 | c3 | c13, "http://l/", 0, {1, 3, 13}, true},
      {"1 and 13 requested", c1 | c3 | c13, "http://l/", c1 | c13, {1, 13}, true},
      {"1 alone: no legal URL", c1 | c3 | c13, "http://l/", c1, {1}, false},
      {"owner's notice without legal URL", c13, "", 0, {13}, false},
      {"legal URL without owner's notice", c1, "http://l/", 0, {1}, false},
      {"nothing found", 0, "", 0, {}, false},
      {"requested ones not found", c3, "", c1, {}, false},
      {"highest category", c17 | c1, "", 0, {1, 17}, false},
      {"bits above the categories dropped", 0x20000u | c1, "", 0, {1}, false},
  };
  for (const auto& row : rows) {
    const auto result = check_answer(nullptr, row.found, row.legal, row.requested);
    EXPECT_TRUE(result.IsInitialized()) << row.what;
    EXPECT_TRUE(result.has_error()) << row.what;
    EXPECT_EQ(result.error(), zt::EC_OK) << row.what;
    EXPECT_EQ(categories_of(result), row.categories) << row.what;
    EXPECT_EQ(result.has_piracy_legal_url(), row.has_legal) << row.what;
    if (row.has_legal) {
      EXPECT_EQ(result.piracy_legal_url(), row.legal) << row.what;
    }
  }
}

}  // namespace
