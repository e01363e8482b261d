// The Quillon client schema as the daemon reads and writes it: which frames
// parse, the declared defaults, enumeration values that are not declared.

#include "ql/protocol.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "remote_engine/region_list_frame.hpp"
#include "remote_engine/region_spans.hpp"
#include "support/protobuf_log_capture.hpp"

namespace {

// Feeds hand-built frames to the server and client parsers and compares the text of the error,
// where an empty string means the frame parsed. The frames are put together from varint() and
// field() rather than from the generated classes, so they can hold what those classes would not
// write: undeclared tags, missing required fields, entries by the million. Nested messages are
// built from the inside out, each passed as the bytes of the field around it. Other tests go
// through the generated classes to check defaults, key sizes and the reduction of a large region
// fault.
std::string varint(std::uint64_t value) {
  std::string out;
  // Seven bits at a time, lowest first, with the top bit set while more follow. 600 gives D8 (88
  // with the top bit) and then 04. A value below 128, zero included, skips the loop and takes one
  // byte.
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// A field of wire type 0 (varint) or 2 (length-delimited).
std::string field(int number, std::uint64_t value) { return varint(static_cast<std::uint64_t>(number) << 3) + varint(value); }
// A string literal picks this overload and a number the one above. field(20, "") is the key 20 * 8
// + 2 = 162, written A2 01, and a length of 00: an empty submessage in three bytes.
std::string field(int number, const std::string& bytes) {
  return varint((static_cast<std::uint64_t>(number) << 3) | 2) + varint(bytes.size()) + bytes;
}

// Turns the parser's exception into its text, so a table can list good and bad frames side by
// side.
std::string parse_error(const std::string& bytes) {
  try {
    vx::ql::parse_server_message(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// The same for the frames of a client.
std::string client_parse_error(const std::string& bytes) {
  try {
    vx::ql::parse_client_message(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST(QlProtocol, server_frames_parse_by_their_tag_and_nested_required_fields) {
  const std::string bad = "ql.ServerMessage: invalid message format";
  const std::string complete_envelope = field(1, 3) + field(20, "");  // session 3, empty alarm
  struct case_t {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // An undeclared tag gives the same error as an absent one: protobuf puts an unknown value of a
  // closed enumeration among the unknown fields, so the required tag stays unset. Tags 2 to 6
  // parse without the submessage that belongs to them, so whoever takes the message has to check
  // for it. Four FF bytes are a varint that never ends.
  const std::vector<case_t> cases{
      {"tag 1 is not declared", field(1, 1), bad},
      {"tag 7 is not declared", field(1, 7), bad},
      {"tag 2", field(1, 2), ""},
      {"tag 3", field(1, 3), ""},
      {"tag 4", field(1, 4), ""},
      {"tag 5", field(1, 5), ""},
      {"tag 6", field(1, 6), ""},
      {"an empty frame lacks the tag", "", bad},
      {"not protobuf", std::string("\xff\xff\xff\xff", 4), bad},
      {"engine message without its session id", field(1, 6) + field(7, field(20, "")), bad},
      {"engine message complete", field(1, 6) + field(7, complete_envelope), ""},
      {"scan report without its object", field(1, 2) + field(4, field(2, 5)), bad},
      {"unknown field number", field(1, 6) + field(99, 1), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.error) << c.what;
}

TEST(QlProtocol, client_frames_need_their_tag_and_the_paths_of_their_requests) {
  const std::string bad = "ql.ClientMessage: invalid message format";
  auto error_of = [](const std::string& bytes) -> std::string {
    try {
      vx::ql::parse_client_message(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  };
  EXPECT_EQ(error_of(""), bad);
  // The empty submessage is present, so its own required fields are demanded. Leaving field 3 out
  // altogether would not raise that question.
  EXPECT_EQ(error_of(field(1, 1) + field(3, "")), bad);           // request without its path
  EXPECT_EQ(error_of(field(1, 1) + field(3, field(1, "/f"))), "");
  EXPECT_EQ(error_of(field(1, 2) + field(4, field(1, "/d") + field(2, ""))), bad);  // a disk without fields
  EXPECT_EQ(error_of(field(1, 5) + field(6, field(5, ""))), bad);  // shell message without its session id
}

// Entries without a required field, by the thousand, on either socket:
// refused with the short error of a frame that does not parse, and protobuf
// writes no line of every missing field.
TEST(QlProtocol, frames_of_entries_without_a_required_field_are_refused_in_short) {
  const auto times = [](std::size_t n, const std::string& part) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  // Well below the bound on objects in one frame, even where an entry nests a second message, so
  // these frames are refused for the missing fields and not for their number.
  constexpr std::size_t entries = 20000;
  struct case_t {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const auto client_error = [](const std::string& bytes) -> std::string {
    try {
      vx::ql::parse_client_message(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  };
  const std::string server_bad = "ql.ServerMessage: invalid message format";
  const std::string client_bad = "ql.ClientMessage: invalid message format";
  const std::vector<case_t> server{
      {"scan report items without object", field(1, 2) + field(4, field(1, "/o") + times(entries, field(20, ""))),
       server_bad},
      {"virus bases without their fields", field(1, 5) + field(6, times(entries, field(2, ""))), server_bad},
      {"engine parted reports of packers without their fields",
       field(1, 6) + field(7, field(1, 3) + field(9, times(entries, field(1, field(5, ""))))), server_bad},
  };
  // scan_boot_request (4) { path (1), disks (2) ... }
  const std::string disks = field(1, 2) + field(4, field(1, "/d") + times(entries, field(2, "")));
  // Has to exist before the first parse, so that what protobuf logs is caught.
  vx::test::protobuf_log_capture_t log;
  for (const auto& c : server) {
    EXPECT_EQ(parse_error(c.bytes), c.error) << c.what;
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u) << c.what;
    vx::test::protobuf_log_capture_t::lines().clear();
  }
  EXPECT_EQ(client_error(disks), client_bad);
  EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u);
}

TEST(QlProtocol, absent_and_undeclared_values_read_as_the_defaults) {
  // Priority 4 is not a declared value. It must read as absent, with the default, yet survive
  // being written again.
  const std::string bytes = field(1, 1) + field(3, field(1, "/f")) + field(5, 4);  // priority 4
  const auto message = vx::ql::parse_client_message(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_FALSE(message.has_priority());
  EXPECT_EQ(message.priority(), ::ql::MEDIUM);
  EXPECT_FALSE(message.has_serial());
  EXPECT_EQ(message.serial(), 0u);
  // Kept among the unknown fields and written again.
  EXPECT_NE(message.SerializeAsString().find(field(5, 4)), std::string::npos);

  const auto& request = message.scan_file_request();
  // The largest 64-bit value, so by default the size sets no practical limit.
  EXPECT_EQ(request.max_size_to_extract(), 18446744073709551615ull);
  EXPECT_TRUE(request.heuristic_analysis());
  EXPECT_FALSE(request.cure());
  EXPECT_EQ(request.packer_max_level(), 8u);
  EXPECT_EQ(request.archive_max_level(), 8u);
  EXPECT_EQ(request.mail_max_level(), 8u);
  EXPECT_EQ(request.container_max_level(), 8u);
  EXPECT_EQ(request.max_compression_ratio(), 500u);
  EXPECT_EQ(request.scan_timeout_ms(), 0u);
  EXPECT_EQ(request.info_interval_ms(), 0u);
  EXPECT_FALSE(request.shell_trace());
  EXPECT_FALSE(request.list_clean_items());
  EXPECT_FALSE(request.report_component_info());
  EXPECT_FALSE(request.report_fork_pid());

  ::ql::ScanBootRequest boot;
  EXPECT_TRUE(boot.heuristic_analysis());
  EXPECT_FALSE(boot.cure());

  ::ql::ClientMessage empty;
  // A tag that was never set still reads as a real one, so tag() alone cannot tell an absent tag;
  // it is the parser that refuses a frame without it.
  EXPECT_EQ(empty.tag(), ::ql::ClientMessage::SCAN_FILE_REQUEST);
  ::ql::ServerMessage answer;
  EXPECT_EQ(answer.tag(), ::ql::ServerMessage::SCAN_FILE_RESULT);
}

TEST(QlProtocol, fields_from_twenty_take_two_byte_keys) {
  ::ql::ScanFileRequest request;
  request.set_path("/");
  request.set_info_interval_ms(1);
  request.set_report_fork_pid(true);
  // A key is the field number times 8 plus the wire type, and one varint byte holds up to 127.
  // Field 20 gives 160, written A0 01, and field 24 gives 192, written C0 01; each is followed by
  // its value 01. The path, field 1, keeps a one-byte key.
  EXPECT_EQ(request.SerializeAsString(), field(1, "/") + std::string("\xa0\x01\x01\xc0\x01\x01", 6));
}

// The local engine's fault of more regions than are ever forwarded reaches
// the session as at most that many spans holding every missed byte; a
// malformed region still fails the frame.
// The local engine's frames of too many entries are refused before protobuf
// builds them; at the bound they parse.
TEST(QlProtocol, frames_of_too_many_objects_are_refused) {
  const std::uint64_t bound = vx::remote_engine::max_frame_objects;
  const auto reports = [](std::uint64_t n) {
    std::string entries;
    // An empty entry is two bytes, its key and a zero length.
    entries.reserve(2 * n);
    for (std::uint64_t i = 0; i < n; ++i) entries += field(1, "");
    // Root, engine message and part: 3 objects besides the entries.
    return field(1, 6) + field(7, field(1, 3) + field(9, entries));
  };
  // With the three outer objects, 1048573 entries make exactly 1048576 and pass. One entry more
  // makes 1048577 and is refused, with an error that names the bound instead of the one for a
  // malformed frame.
  EXPECT_EQ(parse_error(reports(bound - 3)), "");
  EXPECT_EQ(parse_error(reports(bound - 2)), "ql.ServerMessage: more than the 1048576 objects one message may build");
}

// A local client's frames of too many entries are refused before protobuf
// builds them, whatever they hold; at the bound they parse.
TEST(QlProtocol, client_frames_of_too_many_objects_are_refused) {
  const std::uint64_t bound = vx::remote_engine::max_frame_objects;
  const auto repeat = [](std::uint64_t n, const std::string& part) {
    std::string out;
    out.reserve(n * part.size());
    for (std::uint64_t i = 0; i < n; ++i) out += part;
    return out;
  };
  const std::string past = "ql.ClientMessage: more than the 1048576 objects one message may build";
  // The root is one object; a remote shell message (6) and its alarm (20) two more.
  const std::string tag = field(1, 1);
  // Three objects besides the n entries, so bound - 3 lands exactly on the bound.
  const auto reports = [&](std::uint64_t n) {
    return field(1, 5) + field(6, field(1, 3) + field(20, repeat(n, field(2, ""))));
  };
  struct case_t {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // Unknown length-delimited fields count like declared ones: the root and bound - 1 of them just
  // fit. The disks also lack their required fields, yet the error is the one about the number,
  // which shows that the count comes before protobuf's own parse.
  const std::vector<case_t> cases{
      {"unknown fields at the bound", tag + repeat(bound - 1, field(60, "")), ""},
      {"unknown fields past it", tag + repeat(bound, field(60, "")), past},
      {"parted reports at the bound", reports(bound - 3), ""},
      {"parted reports past it", reports(bound - 2), past},
      {"disks past it", field(1, 2) + field(4, field(1, "/d") + repeat(bound, field(2, ""))), past},
  };
  for (const auto& c : cases) EXPECT_EQ(client_parse_error(c.bytes), c.error) << c.what;
}

TEST(QlProtocol, a_fault_of_many_regions_arrives_as_at_most_the_bound) {
  ::ql::ServerMessage message;
  message.set_tag(::ql::ServerMessage::REMOTE_ENGINE_MESSAGE);
  message.mutable_engine_message()->set_session_id(2);
  auto* fault = message.mutable_engine_message()->mutable_callback()->mutable_region_fault();
  // More regions than may be forwarded, so the parser has to reduce them.
  const int count = static_cast<int>(vx::remote_engine::max_fault_regions) + 5000;
  for (int i = 0; i < count; ++i) {
    auto* region = fault->add_missed_region();
    // One-byte regions at 0, 2, 4 and so on never touch, so joining neighbours that meet would
    // save nothing. To get under the bound, spans have to take in the gaps too.
    region->set_offset(2 * static_cast<std::uint64_t>(i));
    region->set_size(1);
  }
  const std::string frame = message.SerializeAsString();
  const auto parsed = vx::ql::parse_server_message(frame.data(), static_cast<std::uint32_t>(frame.size()));
  const auto& spans = parsed.engine_message().callback().region_fault().missed_region();
  ASSERT_LE(static_cast<std::size_t>(spans.size()), vx::remote_engine::max_fault_regions);
  // Guards the Get() calls below, which need at least one span.
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans.Get(0).offset(), 0u);
  // The last region starts at 2 * (count - 1) and is one byte long. Three regions at 0, 2 and 4
  // would have to end at 5.
  EXPECT_EQ(spans.Get(spans.size() - 1).offset() + spans.Get(spans.size() - 1).size(),
            2 * static_cast<std::uint64_t>(count - 1) + 1);

  std::string broken = frame;
  // The frame ends in the last varint of the last region. 80 has the top bit set and so announces
  // another byte, but the frame stops there. The reduction must not hide such a region.
  broken.back() = '\x80';
  EXPECT_EQ(parse_error(broken), "ql.ServerMessage: invalid message format");
}

}  // namespace
