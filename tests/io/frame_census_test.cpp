/*
 * Feeds hand-encoded protobuf frames to `frame_census_t`, which judges a frame from its bytes
 * without building the message. The tests cover the number of objects a frame would build, the
 * bound on it, missing required fields and the entries found under listed paths. Malformed frames
 * and required fields are also given to protobuf's own parser, so that the census is held to the
 * same judgement. Small helpers encode single fields, and nesting their results builds whole
 * frames.
 */
#include "io/frame_census.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "remote_engine.pb.h"
#include "support/region_list_check.hpp"
#include "io/parse_message.hpp"
#include "io/protobuf_parse_error.hpp"
#include "vx/channel/engine/protocol.pb.h"
#include "vx/channel/file/protocol.pb.h"

namespace vx::io {
namespace {

using vx::test::region_check_bytes;
using vx::test::region_check_field;
using vx::test::region_check_varint;

// Wire type 0 marks a varint. The number need not exist in the message type, which is how the
// tests make unknown fields.
std::string varint_field(int number, std::uint64_t value) {
  std::string out;
  region_check_field(out, number, 0);
  region_check_varint(out, value);
  return out;
}

// The payload goes in as raw bytes, so the same helper serves strings and submessages, and an
// empty payload gives an empty submessage.
std::string bytes_field(int number, const std::string& payload) {
  std::string out;
  region_check_bytes(out, number, payload);
  return out;
}

std::string times(int n, const std::string& part) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// An UplinkMessage carrying an engine message of session 1 with `kind`.
std::string uplink_engine(const std::string& kind) { return bytes_field(2, varint_field(1, 1) + kind); }

const google::protobuf::FieldDescriptor* missed_region() { return zt::RegionFault::descriptor()->FindFieldByNumber(1); }

TEST(FrameCensus, counts_the_objects_protobuf_builds_for_small_frames) {
  // Taken from the enum's descriptor, so the case does not depend on which number the first value
  // has.
  const int known_type = zt::PartedScanReport::Archive::descriptor()->FindFieldByNumber(1)->enum_type()->value(0)->number();
  struct case_t {
    const char* name;
    const google::protobuf::Descriptor* type;
    std::string frame;
    std::uint64_t count;
  };
  // Builds one object for each level and entry: root, engine message, field 6, field 100 and five
  // entries make the 9 expected below.
  const std::string fault = bytes_field(6, bytes_field(100, times(5, bytes_field(1, ""))));
  // Known scalars and strings add nothing to the root's 1, while each unknown field adds one, and
  // so does an unknown group besides its members. A known field with the wrong wire type or an
  // unknown enum value counts as unknown too. In the five-byte tag the last byte adds only bit 32;
  // cut to 32 bits the tag is 8, field 1 as a varint, which gives 2 with the root.
  const std::vector<case_t> cases = {
      {"empty frame", vx::channel::engine::UplinkMessage::descriptor(), "", 1},
      {"engine message", vx::channel::engine::UplinkMessage::descriptor(), uplink_engine(""), 2},
      {"three empty parted reports", vx::channel::engine::UplinkMessage::descriptor(),
       uplink_engine(bytes_field(9, times(3, bytes_field(1, "")))), 6},
      {"scalars cost nothing", zt::PartedScanReport::descriptor(),
       varint_field(2, 1) + varint_field(3, 9) + bytes_field(1, "x"), 1},
      {"unknown varint and string", vx::channel::engine::UplinkMessage::descriptor(),
       varint_field(50, 1) + bytes_field(51, ""), 3},
      {"unknown group of two", vx::channel::engine::UplinkMessage::descriptor(),
       std::string("\xa3\x03", 2) + varint_field(1, 1) + bytes_field(2, "") +
           std::string("\xa4\x03", 2),
       4},
      {"string in a varint's place", zt::PartedScanReport::descriptor(), bytes_field(2, "abc"), 2},
      {"known enum value", zt::PartedScanReport::Archive::descriptor(), varint_field(1, known_type), 1},
      {"unknown enum value", zt::PartedScanReport::Archive::descriptor(), varint_field(1, 0x7fff), 2},
      {"tag of five bytes cut to 32 bits", vx::channel::engine::UplinkMessage::descriptor(),
       std::string("\x88\x80\x80\x80\x10\x01", 6), 2},
      {"region fault counted", vx::channel::engine::UplinkMessage::descriptor(), uplink_engine(fault), 9},
  };
  for (const auto& c : cases) {
    const frame_census_t census(*c.type, frame_census_t::unbounded);
    EXPECT_EQ(census.count(c.frame.data(), c.frame.size()), std::optional<std::uint64_t>(c.count)) << c.name;
  }
  // A list another reader takes is skipped.
  const frame_census_t skipping(*vx::channel::engine::UplinkMessage::descriptor(), frame_census_t::unbounded,
                                {missed_region()});
  // The five entries of the skipped list drop out of the 9, while the message holding them still
  // counts, which leaves 4.
  const std::string frame = uplink_engine(fault);
  EXPECT_EQ(skipping.count(frame.data(), frame.size()), std::optional<std::uint64_t>(4));
}

TEST(FrameCensus, hostile_frames_are_refused_past_the_bound_only) {
  const auto* type = vx::channel::engine::UplinkMessage::descriptor();
  // The bound itself is still allowed: 97 reports and the 3 objects around them make exactly 100
  // and pass, 98 make 101 and are refused. For unknown fields only the root comes on top, so 99
  // pass and 100 do not.
  const frame_census_t census(*type, 100);
  struct case_t {
    const char* name;
    std::string frame;
    bool refused;
  };
  // Root, engine and part: 3 objects besides the entries.
  const std::vector<case_t> cases = {
      {"reports at the bound", uplink_engine(bytes_field(9, times(97, bytes_field(1, "")))), false},
      {"reports past the bound", uplink_engine(bytes_field(9, times(98, bytes_field(1, "")))), true},
      {"reports in an alarm", uplink_engine(bytes_field(20, times(200, bytes_field(2, "")))), true},
      {"unknown fields at the bound", times(99, bytes_field(60, "")), false},
      {"unknown fields past the bound", times(100, bytes_field(60, "")), true},
      {"past the bound, then garbage", times(100, bytes_field(60, "")) + "\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(census.too_many(c.frame.data(), c.frame.size()), c.refused) << c.name;
    if (c.refused) {
      // Counting stops at the first object past the bound. A frame with 200 reports therefore also
      // gives 101, and garbage after that point is not reached and cannot turn the answer into
      // nullopt.
      EXPECT_EQ(census.count(c.frame.data(), c.frame.size()), std::optional<std::uint64_t>(101)) << c.name;
    }
  }
  // Picked by position: this must stay the case with 98 reports, one object too many.
  const std::string hostile = cases[1].frame;
  try {
    census.check(hostile.data(), hostile.size());
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "vx.channel.engine.UplinkMessage: more than the 100 objects one message may build");
  }
}

TEST(FrameCensus, malformed_frames_are_left_to_protobuf) {
  // Keeps protobuf from logging the parse errors that the loop below provokes on purpose.
  google::protobuf::LogSilencer silence;
  const auto* type = vx::channel::engine::UplinkMessage::descriptor();
  std::string deep;
  // Each round wraps the frame in one more group of field 52. The 200 levels exceed protobuf's
  // default recursion limit of 100.
  for (int i = 0; i < 200; ++i) deep = std::string("\xa3\x03", 2) + deep + std::string("\xa4\x03", 2);
  // The explicit lengths matter: a string built from a plain literal would end at its first zero
  // byte.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated length", std::string("\x1a\x05\x00", 3)},
      {"wire type 7", std::string("\x0f", 1)},
      {"tag 0", std::string("\x00\x00", 2)},
      {"end of a group never begun", std::string("\x0c", 1)},
      {"open group", std::string("\xa3\x03", 2)},
      {"tag of six bytes", std::string("\x88\x80\x80\x80\x80\x00\x00", 7)},
      {"varint of eleven bytes", std::string("\xa0\x03") + std::string(10, '\xff') + std::string("\x01", 1)},
      {"submessage overrunning", bytes_field(1, std::string("\x12\x05", 2))},
      {"nested past protobuf's limit", deep},
  };
  // Far above what any of these frames holds, even the 200 nested groups, so the bound plays no
  // part in the results.
  const frame_census_t census(*type, 1000);
  for (const auto& [name, frame] : cases) {
    EXPECT_EQ(census.count(frame.data(), frame.size()), std::nullopt) << name;
    // A frame that cannot be read is not reported as too large; `count` gives nullopt and the
    // refusal is left to the parser.
    EXPECT_FALSE(census.too_many(frame.data(), frame.size())) << name;
    vx::channel::engine::UplinkMessage message;
    EXPECT_FALSE(message.ParseFromString(frame)) << name;
  }
}

// Wire type 3 opens a group and 4 closes it, both under the same field number; there is no length,
// so `members` must be complete fields.
std::string group_field(int number, const std::string& members) {
  std::string out;
  region_check_field(out, number, 3);
  out += members;
  region_check_field(out, number, 4);
  return out;
}

using verdict_t = frame_census_t::result_t::verdict_t;

// Required fields are judged on the merged message, not on each occurrence: a missing one may come
// in a later occurrence, and a member that a later oneof rival replaces no longer counts.
TEST(FrameCensus, a_missing_required_field_is_found_in_what_protobuf_keeps) {
  const auto* client = vx::channel::engine::ClientMessage::descriptor();
  const auto* post = vx::channel::file::Post::descriptor();
  // ClientMessage: aux (1) { id (1), start_session (5) { file_size (1) },
  // data (6) { offset (1), buf (2) } }, engine (2) { session_id (1), alarm
  // (20) { scan_report (1) { object (1), archive (4) { type (1), name (2) },
  // item (20) } } }, subscribe (3). Post: assist (3) { pair (1) { sha1 (1),
  // size (2) } }.
  const std::string data = bytes_field(6, varint_field(1, 0) + bytes_field(2, ""));
  // Wraps the given fields as the scan_report of an alarm in an engine message. Two results in a
  // row are two occurrences of field 2, which protobuf merges down to the report itself.
  const auto report = [](const std::string& fields) {
    return bytes_field(2, varint_field(1, 1) + bytes_field(20, bytes_field(1, fields)));
  };
  // A complete pair, so that a case fails only through what it adds or leaves out.
  const std::string pair = bytes_field(1, bytes_field(1, std::string(20, 'h')) + varint_field(2, 9));
  struct case_t {
    const char* name;
    const google::protobuf::Descriptor* type;
    std::string frame;
    verdict_t verdict;
  };
  // Order decides between rivals: an empty start_session before `data` is cleared and fits, after
  // `data` it stays and lacks its file_size. Items are repeated and are not merged with one
  // another, so an item without object stays incomplete even when its report gets one later.
  // Repeating the engine message with only a session_id keeps the alarm, while field 6 in it
  // replaces the alarm and the bad item with it. An id sent as a varint or an archive of type 99
  // lands in the unknown fields, and the required field stays missing.
  const std::vector<case_t> cases = {
      {"whole", client, bytes_field(1, bytes_field(1, "a") + data), verdict_t::fits},
      {"no id", client, bytes_field(1, data), verdict_t::incomplete},
      {"data without buf", client, bytes_field(1, bytes_field(1, "a") + bytes_field(6, varint_field(1, 0))),
       verdict_t::incomplete},
      {"id given twice", client, bytes_field(1, bytes_field(1, "a") + bytes_field(1, "b")), verdict_t::fits},
      {"id as a varint", client, bytes_field(1, varint_field(1, 5)), verdict_t::incomplete},
      {"the message's halves in two occurrences", client,
       bytes_field(1, bytes_field(6, varint_field(1, 0))) + bytes_field(1, bytes_field(1, "a") + bytes_field(6, bytes_field(2, ""))),
       verdict_t::fits},
      {"an incomplete member a rival clears", client,
       bytes_field(1, bytes_field(1, "a") + bytes_field(5, "") + data), verdict_t::fits},
      {"an incomplete engine message a rival clears", client, bytes_field(2, "") + bytes_field(3, ""),
       verdict_t::fits},
      {"a rival cleared, then an incomplete member", client,
       bytes_field(1, bytes_field(1, "a") + data + bytes_field(5, "")), verdict_t::incomplete},
      {"two occurrences, neither with the id", client, bytes_field(1, data) + bytes_field(1, bytes_field(7, "")),
       verdict_t::incomplete},
      {"an incomplete item, its holders merged again", client,
       report(bytes_field(1, "o") + bytes_field(20, "")) + bytes_field(2, varint_field(1, 2)), verdict_t::incomplete},
      {"an incomplete item, its alarm switched in a merged holder", client,
       report(bytes_field(1, "o") + bytes_field(20, "")) + bytes_field(2, bytes_field(6, "")), verdict_t::fits},
      {"an incomplete item, its holder cleared by a rival", client,
       report(bytes_field(1, "o") + bytes_field(20, "")) + bytes_field(3, ""), verdict_t::fits},
      {"an incomplete item, its report merged with an object", client,
       report(bytes_field(20, "")) + report(bytes_field(1, "o")), verdict_t::incomplete},
      {"a report's object in its second occurrence", client,
       report(bytes_field(20, bytes_field(1, "p"))) + report(bytes_field(1, "o")), verdict_t::fits},
      {"an item without object", client, report(bytes_field(1, "o") + bytes_field(20, "")), verdict_t::incomplete},
      {"items with objects", client, report(bytes_field(1, "o") + bytes_field(20, bytes_field(1, "p"))),
       verdict_t::fits},
      {"an archive of an unknown type", client,
       report(bytes_field(1, "o") + bytes_field(4, varint_field(1, 99) + bytes_field(2, "n"))), verdict_t::incomplete},
      {"an archive of a known type", client,
       report(bytes_field(1, "o") + bytes_field(4, varint_field(1, 1) + bytes_field(2, "n"))), verdict_t::fits},
      {"an unknown group holds no required field", client,
       bytes_field(1, bytes_field(1, "a") + group_field(60, bytes_field(1, ""))), verdict_t::fits},
      {"pairs", post, bytes_field(3, pair + pair), verdict_t::fits},
      {"a pair without size", post, bytes_field(3, pair + bytes_field(1, bytes_field(1, std::string(20, 'h')))),
       verdict_t::incomplete},
      {"empty pairs", post, bytes_field(3, times(1000, bytes_field(1, ""))), verdict_t::incomplete},
  };
  for (const auto& c : cases) {
    // Without a bound no case, not even the one with 1000 empty pairs, can end as too many objects
    // instead of the expected verdict.
    const frame_census_t census(*c.type, frame_census_t::unbounded);
    EXPECT_EQ(census.survey(c.frame.data(), c.frame.size()).verdict, c.verdict) << c.name;
    // Protobuf's own judgement of the same bytes.
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
    // Checks the table as well as the census: a wrongly expected verdict would disagree with
    // protobuf here.
    EXPECT_EQ(parse_message(*message, c.frame.data(), c.frame.size()), c.verdict == verdict_t::fits) << c.name;
  }
}

TEST(FrameCensus, counts_the_entries_of_the_listed_paths) {
  const auto* client = vx::channel::engine::ClientMessage::descriptor();
  // A path lists field numbers from the root down, and its last number is the repeated field whose
  // entries are counted. All paths add to one total.
  const frame_census_t census(*client, frame_census_t::unbounded, {}, {{2, 7, 100, 1}, {2, 6, 100, 5}, {2, 6, 101, 5}});
  const std::string region = bytes_field(1, varint_field(1, 0) + varint_field(2, 1));
  // Field 500 follows the members as a varint and must not change the number listed.
  const auto answer = [](const std::string& members) {
    return bytes_field(2, varint_field(1, 1) + bytes_field(7, members + varint_field(500, 0)));
  };
  const auto scan = [](int member, const std::string& regions) {
    return bytes_field(2, varint_field(1, 1) + bytes_field(6, bytes_field(member, regions)));
  };
  const std::string data_region = bytes_field(5, varint_field(1, 0) + varint_field(2, 1));
  struct case_t {
    const char* name;
    std::string frame;
    std::uint64_t listed;
  };
  // Occurrences add up, so lists of 2 and 1 give 3. Entries that a later rival clears are still
  // counted, unlike in the check for required fields, because they stood in the frame. A group
  // under the entry's number is not an entry, so only the region after it counts. Both scans
  // together give 4 + 5 = 9.
  const std::vector<case_t> cases = {
      {"none", bytes_field(3, ""), 0},
      {"an answer of three", answer(bytes_field(100, times(3, region))), 3},
      {"an answer in two occurrences", answer(bytes_field(100, times(2, region)) + bytes_field(100, region)), 3},
      {"an answer a rival clears", answer(bytes_field(100, times(2, region)) + bytes_field(6, bytes_field(1, ""))), 2},
      {"regions in a group's place", answer(bytes_field(100, group_field(1, "") + region)), 1},
      {"the same field under another path", bytes_field(2, varint_field(1, 1) + bytes_field(20, "")), 0},
      {"both scans", scan(100, times(4, data_region)) + scan(101, times(5, data_region)), 9},
  };
  for (const auto& c : cases) {
    const auto result = census.survey(c.frame.data(), c.frame.size());
    EXPECT_EQ(result.listed, c.listed) << c.name;
  }
  // Bad paths are refused on construction, before a frame is seen: the first stops short of the
  // list that {2, 7, 100, 1} reaches, the second ends in field 9 instead.
  EXPECT_THROW(frame_census_t(*client, 10, {}, {{2, 7}}), std::logic_error);
  EXPECT_THROW(frame_census_t(*client, 10, {}, {{2, 7, 100, 9}}), std::logic_error);
}

// With a bound of 5, six unknown fields and the root make seven objects. That error wins over a
// missing required field later in the frame, since the bound is passed first.
TEST(FrameCensus, check_refuses_with_the_error_of_each_verdict) {
  const auto* client = vx::channel::engine::ClientMessage::descriptor();
  const frame_census_t census(*client, 5);
  // A frame that cannot be read and one that lacks a required field give the same text, so callers
  // cannot tell them apart by it.
  const std::string invalid = "vx.channel.engine.ClientMessage: invalid message format";
  struct case_t {
    const char* name;
    std::string frame;
    std::string error;
  };
  const std::vector<case_t> cases = {
      {"fits", bytes_field(3, ""), ""},
      {"incomplete", bytes_field(1, ""), invalid},
      {"unreadable", std::string("\x0f", 1), invalid},
      {"too many", times(6, bytes_field(60, "")),
       "vx.channel.engine.ClientMessage: more than the 5 objects one message may build"},
      {"too many before a missing field", times(6, bytes_field(60, "")) + bytes_field(1, ""),
       "vx.channel.engine.ClientMessage: more than the 5 objects one message may build"},
  };
  // The error stays empty when nothing is thrown, which is what the fitting frame expects.
  for (const auto& c : cases) {
    std::string error;
    try {
      census.check(c.frame.data(), c.frame.size());
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
  // The loop above compares only texts, so the exception type is checked here. The bytes are an
  // empty field 1, and their length is passed because the second one is zero.
  EXPECT_THROW(census.check("\x0a\x00", 2), protobuf_parse_error_t);
}

}  // namespace
}  // namespace vx::io
