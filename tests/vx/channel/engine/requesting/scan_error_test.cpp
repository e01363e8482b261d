/*
 * Checks which number a failed scan reports for each kind of failure. The table holds the failures
 * as exception pointers, so file errors, plain runtime errors, a thrown int and a null pointer go
 * through one loop; bare codes are then checked through the second function. Over-long names,
 * missing paths and denied access get numbers of their own, and the other rows fall to 100.
 */
#include "vx/channel/engine/requesting/scan_error.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "vx/channel/channel_provider.hpp"

namespace vx::channel::engine {
namespace {

TEST(ScanError, failures_map_to_scan_error_numbers) {
  namespace errc = boost::system::errc;
  struct case_t {
    const char* name;
    std::exception_ptr error;
    std::uint32_t number;
  };
  auto system = [](errc::errc_t e, const char* what) {
    return std::make_exception_ptr(boost::system::system_error(errc::make_error_code(e), what));
  };
  const std::vector<case_t> cases = {
      {"name too long", system(errc::filename_too_long, "open"), 5},
      {"no such file", system(errc::no_such_file_or_directory, "open"), 2},
      {"not a directory", system(errc::not_a_directory, "open"), 2},
      {"access denied", system(errc::permission_denied, "open"), 6},
      {"not permitted", system(errc::operation_not_permitted, "renameat"), 6},
      {"is a directory", system(errc::is_a_directory, "open"), 100},
      {"exists", system(errc::file_exists, "renameat"), 100},
      {"too many sessions", std::make_exception_ptr(std::runtime_error("Too many sessions")), 100},
      {"not a regular file", std::make_exception_ptr(std::runtime_error("Not a regular file")), 100},
      {"no uplink", std::make_exception_ptr(channel_provider_t::error_t("No uplink configured")), 100},
      {"not an exception", std::make_exception_ptr(42), 100},
      {"nothing", nullptr, 100},
  };
  // EXPECT_EQ goes on after a mismatch, so one run shows all failing rows by name.
  for (const auto& c : cases) EXPECT_EQ(scan_error_of(c.error), c.number) << c.name;
  // Compared as generic conditions, so a code of the generic category counts too.
  EXPECT_EQ(scan_error_of_code(boost::system::error_code(ENOENT, boost::system::generic_category())), 2u);
  // A default error_code means success, yet it gets 100 as well.
  EXPECT_EQ(scan_error_of_code(boost::system::error_code()), 100u);
}

}  // namespace
}  // namespace vx::channel::engine
