// The ENGINE channel's schema and type: what parses on either end, and how
// aux ids are written.

#include "vx/channel/engine/protocol.hpp"

#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "remote_engine/region_list_frame.hpp"
#include "support/protobuf_log_capture.hpp"
#include "support/wire_bytes.hpp"
#include "text/printable.hpp"
#include "vx/channel/engine/fault_spans.hpp"

namespace vx::channel::engine {
namespace {

// Turns protobuf text into wire bytes for the case tables. Both the parser and the serializer take
// partial messages, so a case can leave out a required field and still reach the function under
// test. Text that is not valid for `Message` fails the expectation and prints itself.
template <class Message>
std::string encode(const std::string& text) {
  Message message;
  google::protobuf::TextFormat::Parser parser;
  // Without this, text that lacks a required field would fail here, and the rows that expect an
  // error would test this helper and not the channel's parser.
  parser.AllowPartialMessage(true);
  EXPECT_TRUE(parser.ParseFromString(text, &message)) << text;
  return message.SerializePartialAsString();
}

// Gives the text of the exception that `parse` throws, or an empty string when it returns. In the
// tables below an empty `error` therefore means that the frame is accepted.
template <class Parse>
std::string error_of(Parse parse, const std::string& bytes) {
  try {
    parse(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST(EngineProtocol, the_channel_type_is_engine_at_the_domain_version_3_2) {
  EXPECT_EQ(channel_type().name, "engine@vexad.invalid");
  EXPECT_EQ(version_string(channel_type()), "3.2");
}

TEST(EngineProtocol, client_messages_parse_only_with_every_required_field) {
  const std::string bad = "vx.channel.engine.ClientMessage: invalid message format";
  struct case_t {
    const char* text;
    std::string error;
  };
  // Presence counts, not value: an empty id, offset 0 or session 0 passes, while leaving the field
  // out fails at whatever depth it sits. An empty frame parses too, as a message with no member
  // set.
  const std::vector<case_t> cases{
      {"", ""},
      {"aux { id: \"\" data { offset: 0 buf: \"\" } }", ""},
      {"aux { id: \"a\" data { offset: 3 } }", bad},
      {"aux { id: \"a\" data { buf: \"x\" } }", bad},
      {"aux { data { offset: 0 buf: \"\" } }", bad},
      {"aux { id: \"a\" }", ""},
      {"aux { id: \"a\" start_session { } }", bad},
      {"aux { id: \"a\" start_session { file_size: 0 } }", ""},
      {"aux { id: \"a\" alarm { } }", ""},
      {"engine { start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } } }", bad},
      {"engine { session_id: 0 }", ""},
      {"engine { session_id: 0 start_session { environment { host_system: 7 } } }", bad},
      {"subscribe { }", ""},
      {"unsubscribe { }", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(parse_client_message, encode<ClientMessage>(c.text)), c.error) << c.text;
  // Unknown fields are kept and do not spoil a frame.
  const std::string unknown = encode<ClientMessage>("subscribe { }") + std::string("\xa0\x06\x01", 3);
  // The bytes a0 06 are the varint 0x20 + (6 << 7) = 800, which is field 100 with wire type 0, and
  // 01 is its value.
  EXPECT_EQ(error_of(parse_client_message, unknown), "");
  // Protobuf writes unknown fields after the known ones, so the bytes come out equal only if the
  // parser kept the extra field.
  EXPECT_EQ(parse_client_message(unknown.data(), unknown.size()).SerializeAsString(), unknown);
}

TEST(EngineProtocol, uplink_messages_check_the_virus_bases_of_the_information) {
  const std::string bad = "vx.channel.engine.UplinkMessage: invalid message format";
  struct case_t {
    const char* text;
    std::string error;
  };
  // The two virus_base rows differ in load_result alone, which shows that a required field is
  // checked even inside a repeated entry two levels down. The doubled backslash leaves the octal
  // escape to the text parser, which makes it an id of one NUL byte.
  const std::vector<case_t> cases{
      {"info { kv_station_id: \"\" }", ""},
      {"info { ql_info { core_engine_version: \"1\" } }", ""},
      {"info { ql_info { virus_base { path: \"/b\" virus_records: 1 version: 2 timestamp: 3 md5: \"m\" } } }", bad},
      {"info { ql_info { virus_base { path: \"/b\" virus_records: 1 version: 2 timestamp: 3 md5: \"m\" "
       "load_result: EC_OK } } }",
       ""},
      {"aux { id: \"\\000\" alarm { what: \"Internal server error\" } }", ""},
      {"aux { alarm { } }", bad},
      {"engine { callback { get_hdd_num { } } }", bad},
      {"engine { session_id: 1 call_result { return_value: 0 } }", ""},
      {"engine { session_id: 1 callback { region_fault { missed_region { offset: 1 size: 2 } } } }", ""},
      {"engine { session_id: 1 callback { region_fault { missed_region { offset: 1 } } } }", bad},
      {"engine { callback { region_fault { missed_region { offset: 1 size: 2 } } } }", bad},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(parse_uplink_message, encode<UplinkMessage>(c.text)), c.error) << c.text;
}

// A fault of more regions than the planner takes arrives as at most that
// many spans holding every missed byte; no message per region is built.
TEST(EngineProtocol, a_fault_of_many_regions_arrives_as_at_most_the_bound) {
  UplinkMessage message;
  message.mutable_engine()->set_session_id(4);
  auto* fault = message.mutable_engine()->mutable_callback()->mutable_region_fault();
  // Three times the bound, so that passing the regions through unchanged cannot satisfy the check
  // on the count.
  const int count = static_cast<int>(max_fault_regions) * 3;
  for (int i = 0; i < count; ++i) {
    auto* region = fault->add_missed_region();
    // One-byte regions at 100, 103, 106 and so on leave gaps of two bytes. No two of them touch,
    // so the count can only shrink if spans also cover bytes that were not missed.
    region->set_offset(100 + 3 * static_cast<std::uint64_t>(i));
    region->set_size(1);
  }
  const std::string frame = message.SerializeAsString();
  const UplinkMessage parsed = parse_uplink_message(frame.data(), static_cast<std::uint32_t>(frame.size()));
  const auto& spans = parsed.engine().callback().region_fault().missed_region();
  ASSERT_LE(static_cast<std::size_t>(spans.size()), max_fault_regions);
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans.Get(0).offset(), 100u);
  const auto& last = spans.Get(spans.size() - 1);
  // The last region starts at 100 + 3 * (count - 1) and is one byte long, so the last span has to
  // end exactly one past that. Together with the first offset this pins both ends of the range.
  EXPECT_EQ(last.offset() + last.size(), 100u + 3 * static_cast<std::uint64_t>(count - 1) + 1);
  // Fields beside the fault must survive the special reading of its regions.
  EXPECT_EQ(parsed.engine().session_id(), 4u);
}

// A requesting peer's region lists (a fault's answer, a scan's data
// regions) are refused past the bound before a message per region is built;
// at the bound they parse as they stand.
TEST(EngineProtocol, a_peers_region_lists_past_the_bound_are_refused) {
  const std::string bad = "vx.channel.engine.ClientMessage: invalid message format";
  const std::string refused = "vx.channel.engine.ClientMessage: " + std::to_string(max_fault_regions + 1) +
                              " regions, more than the " + std::to_string(max_fault_regions) +
                              " one message may list";
  // Regions at 0, 2, 4 and so on, one byte each, so that neighbours never touch or overlap.
  const auto add = [](google::protobuf::RepeatedPtrField<zt::Region>& list, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto* region = list.Add();
      region->set_offset(2 * i);
      region->set_size(1);
    }
  };
  const auto answer = [&](std::size_t count) {
    ClientMessage message;
    message.mutable_engine()->set_session_id(1);
    auto* result = message.mutable_engine()->mutable_callback_result();
    result->set_return_value(0);
    add(*result->mutable_region_fault()->mutable_swapped_in_region(), count);
    return message.SerializePartialAsString();
  };
  const auto scan = [&](bool parted, std::size_t count) {
    ClientMessage message;
    message.mutable_engine()->set_session_id(1);
    auto* call = message.mutable_engine()->mutable_call();
    // The parted and the plain scan call are different message types with the same setters, hence
    // a generic lambda. The rows at the bound expect success, so the fields set here have to be
    // enough for the call to parse.
    auto fill = [&](auto* scan_call) {
      scan_call->set_id("a");
      scan_call->set_orig_path("/f");
      auto* inode = scan_call->mutable_inode_info();
      inode->set_size(1);
      inode->set_timestamp(0);
      inode->set_attributes(0);
      add(*scan_call->mutable_data_region(), count);
    };
    if (parted)
      fill(call->mutable_scan_sparse_file_parted());
    else
      fill(call->mutable_scan_sparse_file());
    return message.SerializePartialAsString();
  };
  // An answer, then a call of the same engine member: the lists of both count.
  const std::string split = answer(max_fault_regions / 2) + scan(false, max_fault_regions / 2 + 1);
  std::string unfinished = answer(max_fault_regions + 1);
  // A byte with the continuation bit set and nothing after it is a tag cut short. The frame is
  // also past the bound, so this row fixes which of the two errors wins.
  unfinished += '\x80';
  struct case_t {
    const char* name;
    std::string frame;
    std::string error;
  };
  const std::vector<case_t> cases{
      {"an answer at the bound", answer(max_fault_regions), ""},
      {"an answer past it", answer(max_fault_regions + 1), refused},
      {"a scan's data regions at the bound", scan(false, max_fault_regions), ""},
      {"a scan's data regions past it", scan(false, max_fault_regions + 1), refused},
      {"a parted scan's past it", scan(true, max_fault_regions + 1), refused},
      {"lists of one frame together past it", split, refused},
      {"a frame that does not parse is refused as such", unfinished, bad},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_client_message, c.frame), c.error) << c.name;
  const std::string at_bound = answer(max_fault_regions);
  // A list at the bound keeps each of its entries; it is not joined into spans as an uplink fault
  // is.
  EXPECT_EQ(parse_client_message(at_bound.data(), static_cast<std::uint32_t>(at_bound.size()))
                .engine()
                .callback_result()
                .region_fault()
                .swapped_in_region_size(),
            static_cast<int>(max_fault_regions));
}

// A length-delimited field of `payload`; lengths below 2^14.
std::string census_field(int number, const std::string& payload) {
  // The tag is the field number shifted by three, plus wire type 2: field 2 gives 0x12.
  std::string out(1, static_cast<char>(number << 3 | 2));
  // From field 16 on the tag takes two bytes, low seven bits first. Field 20 gives 162, written a2
  // 01; field 100 gives 802, written a2 06.
  if (number >= 16) out = std::string{static_cast<char>((number << 3 | 2) | 0x80), static_cast<char>(number >> 4)};
  std::size_t n = payload.size();
  // The length is a varint, seven bits a byte with the low ones first and the top bit set on all
  // but the last. A length of 300 becomes ac 02.
  while (n >= 0x80) {
    out += static_cast<char>(n | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return out + payload;
}

std::string census_repeat(std::size_t n, const std::string& part) {
  std::string out;
  out.reserve(n * part.size());
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// Frames of many empty entries or unknown fields, which cost protobuf far
// more than their bytes, are refused on both ends before they are built; at
// the bound they parse, and a long region fault is left to its own reader.
TEST(EngineProtocol, frames_of_too_many_objects_are_refused_on_both_ends) {
  using remote_engine::max_frame_objects;
  // Wraps `body` as member `kind` of the engine message, which is field 2 of the root. The bytes
  // 08 01 set its field 1, the session id, to 1.
  const auto engine = [](int kind, const std::string& body) {
    return census_field(2, std::string("\x08\x01", 2) + census_field(kind, body));
  };
  // An entry without content takes two bytes on the wire, or three from field 16 on, yet counts as
  // a whole object once parsed.
  const auto empty = [](int number, std::size_t n) { return census_repeat(n, census_field(number, "")); };
  // Root, engine and its member: 3 objects besides the entries.
  const std::size_t past = max_frame_objects - 2;
  // The number is spelled out in both texts, so a change of max_frame_objects has to be made here
  // as well.
  const std::string uplink_refused =
      "vx.channel.engine.UplinkMessage: more than the 1048576 objects one message may build";
  const std::string client_refused =
      "vx.channel.engine.ClientMessage: more than the 1048576 objects one message may build";
  struct case_t {
    const char* name;
    std::string frame;
    std::string error;
  };
  // Unknown fields sit directly in the root, so only the root adds to their count. The fault row
  // repeats one region, offset 0 and size 1, twice as often as the object bound allows and is
  // still accepted.
  const std::vector<case_t> uplink{
      {"parted reports at the bound", engine(9, empty(1, past - 1)), ""},
      {"parted reports past it", engine(9, empty(1, past)), uplink_refused},
      {"an alarm's parted reports past it", engine(20, empty(2, past)), uplink_refused},
      {"object names past it", engine(10, empty(1, past)), uplink_refused},
      {"unknown fields past it", empty(60, max_frame_objects), uplink_refused},
      {"a fault of more regions", engine(6, census_field(100, census_repeat(2 * max_frame_objects, census_field(1, std::string("\x08\x00\x10\x01", 4))))), ""},
  };
  for (const auto& c : uplink) EXPECT_EQ(error_of(parse_uplink_message, c.frame), c.error) << c.name;
  EXPECT_EQ(error_of(parse_client_message, empty(60, max_frame_objects)), client_refused);
  // One less than the bound, plus the root itself, is just allowed.
  EXPECT_EQ(error_of(parse_client_message, empty(60, max_frame_objects - 1)), "");
}

// Entries without a required field, by the thousand, as a peer may send
// them: refused with the short error of a frame that does not parse, and
// protobuf writes no line of every missing field.
TEST(EngineProtocol, frames_of_entries_without_a_required_field_are_refused_in_short_on_both_ends) {
  using vx::test::wire_bytes;
  using vx::test::wire_times;
  using vx::test::wire_varint;
  // Far below the object bound, so that these frames are refused for their missing fields and not
  // for their number of objects.
  constexpr std::size_t entries = 20000;
  // engine (2) { session_id (1), `kind` }.
  const auto engine = [](const std::string& kind) { return wire_bytes(2, wire_varint(1, 1) + kind); };
  // alarm (20) { scan_report (1) { object (1), item (20) ... } }, on both ends.
  const std::string report_items =
      engine(wire_bytes(20, wire_bytes(1, wire_bytes(1, "/o") + wire_times(entries, wire_bytes(20, "")))));
  // A region with offset 7 and no size.
  const std::string no_size = wire_bytes(1, wire_varint(1, 7));
  struct case_t {
    const char* name;
    // Each row sets one of the two parsers and leaves the other null, which also says which end
    // the frame is for.
    ClientMessage (*client)(const void*, std::uint32_t);
    UplinkMessage (*uplink)(const void*, std::uint32_t);
    std::string frame;
    std::string error;
  };
  const std::string client_bad = "vx.channel.engine.ClientMessage: invalid message format";
  const std::string uplink_bad = "vx.channel.engine.UplinkMessage: invalid message format";
  // The answer's row stops at max_fault_regions, because one region more would bring the other
  // refusal. The aux row repeats a field that holds a single message, so its entries merge into
  // one that still has no id.
  const std::vector<case_t> cases{
      {"serving: report items without object", parse_client_message, nullptr, report_items, client_bad},
      // callback_result (7) { region_fault (100) { swapped_in_region (1) ... }, return_value (500) }
      {"serving: an answer's regions without size", parse_client_message, nullptr,
       engine(wire_bytes(7, wire_bytes(100, wire_times(max_fault_regions, no_size)) + wire_varint(500, 0))),
       client_bad},
      {"serving: aux messages merged without an id", parse_client_message, nullptr,
       wire_times(entries, wire_bytes(1, wire_bytes(7, ""))), client_bad},
      {"requesting: report items without object", nullptr, parse_uplink_message, report_items, uplink_bad},
      // callback (6) { region_fault (100) { missed_region (1) ... } }
      {"requesting: a fault's regions without size", nullptr, parse_uplink_message,
       engine(wire_bytes(6, wire_bytes(100, wire_times(entries, no_size)))), uplink_bad},
      // info (3) { ql_info (1) { virus_base (2) ... } }
      {"requesting: virus bases without their fields", nullptr, parse_uplink_message,
       wire_bytes(3, wire_bytes(1, wire_times(entries, wire_bytes(2, "")))), uplink_bad},
  };
  vx::test::protobuf_log_capture_t log;
  for (const auto& c : cases) {
    const std::string error = c.client != nullptr ? error_of(c.client, c.frame) : error_of(c.uplink, c.frame);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u) << c.name;
    // Cleared after each row, so that lines captured for one are not held against the next.
    vx::test::protobuf_log_capture_t::lines().clear();
  }
}

TEST(EngineProtocol, aux_ids_are_written_as_upper_case_hex_in_stored_order) {
  EXPECT_EQ(aux_id_text(std::string(8, '\0')), "0000000000000000");
  // Bytes are written in the order they are stored: the 01 comes first and is not moved to the end
  // as in a little-endian number. The explicit sizes are needed because a literal would otherwise
  // end at its first NUL.
  EXPECT_EQ(aux_id_text(std::string("\x01\0\0\0\0\0\0\0", 8)), "0100000000000000");
  EXPECT_EQ(aux_id_text(std::string("\x00\x01\xab", 3)), "0001AB");
  EXPECT_EQ(aux_id_text(""), "");
}

TEST(EngineProtocol, an_aux_id_too_long_for_a_log_line_is_cut_with_its_size) {
  // Each byte becomes two digits, so half of max_logged_text bytes fills the allowed text exactly.
  const std::size_t shown = util::max_logged_text / 2;
  EXPECT_EQ(aux_id_text(std::string(shown, '\xff')), std::string(2 * shown, 'F'));
  // The size in the suffix counts the bytes of the id, not the digits. At exactly `shown` bytes,
  // as above, there is no suffix.
  EXPECT_EQ(aux_id_text(std::string(10'000'000, '\xff')), std::string(2 * shown, 'F') + "...(10000000 bytes)");
}

}  // namespace
}  // namespace vx::channel::engine
