/*
 * Holds parse_message to protobuf's own verdict: the same bytes go through it and through
 * ParseFromArray, and both must accept or refuse alike, but parse_message must write nothing to
 * protobuf's log. The throwing form is checked for a short error on a large frame. A last test
 * covers a size beyond what protobuf's int lengths can express.
 */
#include "io/parse_message.hpp"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/protobuf_parse_error.hpp"
#include "scan_report.pb.h"
#include "support/protobuf_log_capture.hpp"

namespace vx::io {
namespace {

std::string report_with_items(int items, bool named) {
  zt::ScanReport report;
  report.set_object("/scan/root");
  for (int i = 0; i < items; ++i) {
    zt::ScanReport* item = report.add_item();
    if (named) item->set_object("member");
  }
  // The partial form serializes without checking required fields, which lets unnamed items
  // through.
  return report.SerializePartialAsString();
}

TEST(parse_message, judges_as_protobuf_does_and_logs_nothing) {
  zt::ScanReport no_object;
  no_object.set_size(3);
  zt::ScanReport bad_archive;
  bad_archive.set_object("a");
  bad_archive.mutable_archive()->set_name("n");
  struct case_t {
    const char* name;
    std::string bytes;
    bool parses;
  };
  // type 99 is no ArchiveType: the required field stays unset.
  const std::string unknown_type = report_with_items(0, true) + std::string("\x22\x05\x08\x63\x12\x01n", 7);
  const std::vector<case_t> cases = {
      {"whole", report_with_items(3, true), true},
      {"empty", "", false},
      {"no object", no_object.SerializePartialAsString(), false},
      {"an item without object", report_with_items(1, false), false},
      {"an archive without type", bad_archive.SerializePartialAsString(), false},
      {"an archive of an unknown type", unknown_type, false},
      {"20,000 items without object", report_with_items(20000, false), false},
      {"a cut varint", std::string("\x10\xff", 2), false},
      {"a length past the end", std::string("\x0a\x05" "ab", 4), false},
  };
  test::protobuf_log_capture_t log;
  for (const auto& c : cases) {
    zt::ScanReport ours;
    EXPECT_EQ(parse_message(ours, c.bytes.data(), c.bytes.size()), c.parses) << c.name;
    // Checked before the reference parse, which may log by itself; the lines are cleared at the
    // end of each round for the same reason.
    EXPECT_EQ(test::protobuf_log_capture_t::bytes(), 0u) << c.name;
    zt::ScanReport reference;
    EXPECT_EQ(reference.ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size())), c.parses) << c.name;
    if (c.parses) {
      EXPECT_EQ(ours.SerializeAsString(), reference.SerializeAsString()) << c.name;
    }
    test::protobuf_log_capture_t::lines().clear();
  }
}

TEST(parse_message, a_frame_without_a_required_field_costs_a_short_error) {
  // The outer object is set, so only the 20,000 items lack theirs; protobuf's own error text would
  // list every one.
  const std::string bytes = report_with_items(20000, false);
  test::protobuf_log_capture_t log;
  zt::ScanReport report;
  try {
    parse_message_or_throw(report, bytes.data(), bytes.size());
    FAIL() << "parsed";
  } catch (const protobuf_parse_error_t& e) {
    EXPECT_STREQ(e.what(), "zt.ScanReport: invalid message format");
  }
  EXPECT_TRUE(test::protobuf_log_capture_t::lines().empty());
}

TEST(parse_message, more_than_protobuf_takes_is_refused_unread) {
  zt::ScanReport report;
  const char byte = 0;
  // The buffer holds one byte, so the size must be refused before any read. The cast comes before
  // the addition because INT_MAX + 1 would overflow an int.
  EXPECT_FALSE(parse_message(report, &byte, static_cast<std::size_t>(INT_MAX) + 1));
}

}  // namespace
}  // namespace vx::io
