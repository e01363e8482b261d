/*
 * Turns a ScanFileRequest into zt::ScanOptions and compares the protobuf text of the whole
 * message, so a missing, swapped or extra field shows up as a text difference. One case sets
 * nothing but the path, the next sets each option to a telling value, and the last checks the
 * priority numbers.
 */
#include "adaptor/ql/scan_options.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QlAdaptorScanOptions, AnEmptyRequestGivesEveryOptionWithItsDefault)
{
  ::ql::ScanFileRequest request;
  request.set_path("/a");
  const zt::ScanOptions options = vx::adaptor::ql::make_scan_options(request);
  // The text format prints fields that are set, so even the zero and false defaults must be
  // written explicitly. 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value.
  EXPECT_EQ(options.ShortDebugString(),
            "scan_timeout_ms: 0 cure: false heuristic_analysis: true packer_max_level: 8 archive_max_level: 8 "
            "mail_max_level: 8 container_max_level: 8 max_compression_ratio: 500 list_clean_items: false "
            "shell_trace: false max_size_to_extract: 18446744073709551615 report_component_info: false "
            "info_interval_ms: 0");
}

TEST(QlAdaptorScanOptions, EveryValueGoesToItsField)
{
  ::ql::ScanFileRequest request;
  request.set_path("/a");
  // The numbers 1 to 8 all differ and the flags are the opposite of their defaults, so a value
  // copied to the wrong field, or not copied, cannot pass.
  request.set_scan_timeout_ms(1);
  request.set_cure(true);
  request.set_heuristic_analysis(false);
  request.set_packer_max_level(2);
  request.set_archive_max_level(3);
  request.set_mail_max_level(4);
  request.set_container_max_level(5);
  request.set_max_compression_ratio(6);
  request.set_max_size_to_extract(7);
  request.set_info_interval_ms(8);
  request.set_shell_trace(true);
  request.set_list_clean_items(true);
  request.set_report_component_info(true);
  // This setting has no counterpart in the expected text: the conversion must accept it without it
  // changing the options.
  request.set_report_fork_pid(true);
  const zt::ScanOptions options = vx::adaptor::ql::make_scan_options(request);
  EXPECT_EQ(options.ShortDebugString(),
            "scan_timeout_ms: 1 cure: true heuristic_analysis: false packer_max_level: 2 archive_max_level: 3 "
            "mail_max_level: 4 container_max_level: 5 max_compression_ratio: 6 list_clean_items: true "
            "shell_trace: true max_size_to_extract: 7 report_component_info: true info_interval_ms: 8");
}

TEST(QlAdaptorScanOptions, PrioritiesMapToSessionPriorities)
{
  EXPECT_EQ(vx::adaptor::ql::to_priority(::ql::HIGH), 1);
  EXPECT_EQ(vx::adaptor::ql::to_priority(::ql::MEDIUM), 4);
  EXPECT_EQ(vx::adaptor::ql::to_priority(::ql::LOW), 7);
}

}  // namespace
