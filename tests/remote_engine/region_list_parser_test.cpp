/*
 * Builds wire-format frames by hand or at random and checks that region_list_parser_t accepts,
 * refuses and fills in messages as protobuf's own parse does, save that a list past the bound may
 * come out as fewer, merged spans. Small helpers nest the bytes from the inside out: region,
 * fault, callback member, envelope. The table and random tests pass their frames through
 * region_check, which gives an empty string on agreement, and the tables also hold the expected
 * result of a direct parse. Two more tests cover one huge fault and paths that the constructor
 * must refuse.
 */
#include "remote_engine/region_list_parser.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ql_client_ipc.pb.h"
#include "remote_engine.pb.h"
#include "support/region_list_check.hpp"
#include "vx/channel/engine/protocol.pb.h"

namespace vx::remote_engine {
namespace {

using vx::test::region_check;
using vx::test::region_check_bytes;
using vx::test::region_check_field;
using vx::test::region_check_varint;

// The inside of one region, with no tag or length of its own: the offset as field 1 and the size
// as field 2, both varints. region(4, 4) is the bytes 08 04 10 04.
std::string region(std::uint64_t offset, std::uint64_t size) {
  std::string out;
  region_check_field(out, 1, 0);
  region_check_varint(out, offset);
  region_check_field(out, 2, 0);
  region_check_varint(out, size);
  return out;
}

// A RegionFault's bytes holding these regions.
std::string fault_of(const std::vector<std::string>& regions) {
  std::string out;
  for (const auto& r : regions) region_check_bytes(out, 1, r);
  return out;
}

// An EngineToShell of session 3 whose callback's members are `members`.
std::string envelope(const std::string& members) {
  std::string out;
  region_check_field(out, 1, 0);
  region_check_varint(out, 3);
  region_check_bytes(out, 6, members);
  return out;
}

// Wraps the payload as a length-delimited field, so it serves at more than one level: member(100,
// ...) is a callback's region fault, while member(20, "") put after an envelope is an alarm beside
// the callback.
std::string member(int number, const std::string& payload) {
  std::string out;
  region_check_bytes(out, number, payload);
  return out;
}

// Field numbers from the envelope down to the list: callback 6, its region_fault 100, and the
// fault's missed_region 1.
const std::vector<int> envelope_path{6, 100, 1};

TEST(region_list_parser, meets_every_frame_as_protobuf_does) {
  struct case_t {
    const char* name;
    std::string frame;
    bool parses;
    int regions;  // -1: no region_fault member
  };
  // Out of order and with an empty region on purpose: three regions are within the bound of 8, so
  // they must come out as three, not sorted into spans or dropped.
  const std::string fault = member(100, fault_of({region(10, 1), region(20, 2), region(5, 0)}));
  // Field 25 excludes the fault within a callback, so whichever of the two comes last in the frame
  // is the one that stays.
  const std::string rival = member(25, "");
  // Nine regions pass the bound of 8, and as all of them are the same byte they merge into a
  // single span, hence the expected count of 1.
  const std::string many = member(100, fault_of(std::vector<std::string>(9, region(7, 1))));
  std::string truncated = envelope(member(100, fault_of({region(10, 1)})));
  // The lengths written earlier still count the lost byte, so the callback now runs one byte past
  // the frame's end.
  truncated.pop_back();
  // A tag is the field number times 8 plus the wire type. 3b and 3c open and close group 7, and 44
  // closes group 8, so it cannot end group 7. 0d is field 1 as four fixed bytes, which leaves the
  // region without its required offset.
  const std::vector<case_t> cases = {
      {"a fault's regions, in order", envelope(fault), true, 3},
      {"an empty fault", envelope(member(100, "")), true, 0},
      {"a rival member after the fault clears it", envelope(fault + rival), true, -1},
      {"a fault after a rival starts afresh", envelope(fault + rival + member(100, fault_of({region(1, 1)}))), true, 1},
      {"two faults in one callback merge", envelope(fault + fault), true, 6},
      {"two callbacks merge", envelope(fault) + envelope(fault), true, 6},
      {"an alarm after the callback clears it", envelope(fault) + member(20, ""), true, -1},
      {"past the bound: spans", envelope(many), true, 1},
      {"a region without its size fails", envelope(member(100, fault_of({region(1, 1), "\x08\x01"}))), false, 0},
      {"a region without its size, cleared by a rival", envelope(member(100, fault_of({"\x08\x01"})) + rival), true, -1},
      {"a malformed region fails even when cleared",
       envelope(member(100, fault_of({"\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"})) + rival), false, 0},
      {"a region with a group inside", envelope(member(100, fault_of({region(4, 4) + "\x3b\x08\x01\x3c"}))), true, 1},
      {"a group ended by another number fails", envelope(member(100, fault_of({region(4, 4) + "\x3b\x44"}))), false, 0},
      {"the offset at another wire type is unknown", envelope(member(100, fault_of({"\x0d\x01\x02\x03\x04\x10\x01"}))),
       false, 0},
      {"a truncated frame fails", truncated, false, 0},
      {"without the session id the envelope fails", member(6, fault), false, 0},
      {"field number 0 fails", envelope(fault) + "\x02\x00", false, 0},
      {"an end tag at the top fails", envelope(fault) + "\x0c", false, 0},
  };
  // The bound of 8 lies between the six regions of the merge cases, which must be kept apart, and
  // the nine of the case past it.
  const region_list_parser_t parser(*zt::EngineToShell::descriptor(), envelope_path, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(region_check(parser, 8, zt::EngineToShell::default_instance(), envelope_path, c.frame), "");
    zt::EngineToShell message;
    ASSERT_EQ(parser.parse(message, c.frame.data(), c.frame.size()), c.parses);
    // A refused frame is compared by its verdict alone; the count in its row is a filler.
    if (!c.parses) continue;
    const bool has = message.has_callback() && message.callback().has_region_fault();
    EXPECT_EQ(has ? message.callback().region_fault().missed_region_size() : -1, c.regions);
  }
}

// Frames a hostile uplink or engine may write: varints and tags at and past
// their longest, lengths past the frame, the path's numbers at other wire
// types, groups nested at and past protobuf's depth, regions at the top of
// the number range. Each is met as protobuf's parse meets it, below and past
// a bound of 2.
TEST(region_list_parser, hostile_frames_are_met_as_protobuf_meets_them) {
  // Groups of field 9 nested `depth` deep, the innermost holding a varint.
  const auto groups = [](int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += "\x4b";
    out += std::string("\x08\x01", 2);
    for (int i = 0; i < depth; ++i) out += "\x4c";
    return out;
  };
  // The largest 64-bit value as a varint: nine bytes carry 63 bits and the tenth carries the last
  // one.
  const std::string top = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  const std::string one = region(1, 1);
  struct case_t {
    const char* name;
    std::string frame;
    bool parses;
  };
  // Numbers behind the less obvious rows: in the five-byte tag, 70 sets only bits 32 to 34, so 08
  // is left, the offset's tag. In the five-byte length, 86 80 80 80 00 is 6, so the first region
  // takes one and a half of the four-byte regions after it, and the remaining bytes are read as
  // varints of the fault. a3 06 and a4 06 open and close group 100, a0 06 is field 100 as a
  // varint, and c8 01 is field 25 as one.
  std::vector<case_t> cases = {
      {"an offset of ten bytes", envelope(member(100, fault_of({"\x08" + top + "\x10\x01", one, one}))), true},
      {"bits past the 64th dropped",
       envelope(member(100, fault_of({"\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x10\x01", one, one}))), true},
      {"an offset of eleven bytes", envelope(member(100, fault_of({"\x08" + top.substr(0, 9) + "\x81\x01\x10\x01"}))),
       false},
      {"a tag of five bytes, bits past the 32nd dropped",
       envelope(member(100, fault_of({"\x88\x80\x80\x80\x70\x01\x10\x01", one, one}))), true},
      {"a tag of six bytes",
       envelope(member(100, fault_of({std::string("\x88\x80\x80\x80\x80\x00\x01\x10\x01", 9)}))), false},
      {"a length of 2^31", envelope(member(100, "\x0a\x80\x80\x80\x80\x08")), false},
      {"a length past the member", envelope(member(100, "\x0a\x7f" + one)), false},
      {"a length of five bytes within the member",
       envelope(member(100, std::string("\x0a\x86\x80\x80\x80\x00", 6) + one + one + one)), true},
      {"regions at the top of the range",
       envelope(member(100, fault_of({region(~0ull, ~0ull), region(~0ull, 1), region(0, ~0ull),
                                      region(~0ull - 1, 2)}))),
       true},
      {"unsorted and overlapping",
       envelope(member(100, fault_of({region(90, 20), region(5, 100), region(1ull << 63, 7), region(6, 1)}))), true},
      {"the fault as a group", envelope("\xa3\x06" + fault_of({one, one, one}) + "\xa4\x06"), true},
      {"the fault as a varint, then a real one", envelope("\xa0\x06\x01" + member(100, fault_of({one, one, one}))),
       true},
      {"the regions as groups", envelope(member(100, "\x0b" + one + "\x0c\x0b" + one + "\x0c\x0b" + one + "\x0c")),
       true},
      {"the regions as varints among real ones", envelope(member(100, "\x08\x05" + fault_of({one, one, one}))), true},
      {"an offset as bytes: unknown, so the region lacks it",
       envelope(member(100, fault_of({"\x0a\x01\x05\x10\x01", one, one}))), false},
      {"a rival at another wire type clears nothing",
       envelope(member(100, fault_of({one, one, one})) + std::string("\xc8\x01\x00", 3)), true},
      {"a rival as a group clears nothing",
       envelope(member(100, fault_of({one, one, one})) + "\xcb\x01\xcc\x01"), true},
      {"a callback as a group", "\x08\x03\x33" + member(100, fault_of({one})) + "\x34", true},
      {"an end tag inside a region", envelope(member(100, fault_of({one + "\x0c"}))), false},
      {"an end tag of a group never opened", envelope(member(100, fault_of({one}) + "\x4c")), false},
  };
  // protobuf parses at most 100 levels of messages and groups; a region of
  // the envelope's fault is at level 3.
  for (const int depth : {96, 97, 98}) {
    // Level 3 plus 97 groups is exactly 100, so 97 is the last depth that parses.
    cases.push_back({"groups nested in a region", envelope(member(100, fault_of({one + groups(depth), one, one}))),
                     depth <= 97});
    // The fault itself is at level 2, one above its regions, so one more group fits: 2 + 98 is
    // 100.
    cases.push_back({"groups nested in the fault", envelope(member(100, fault_of({one, one, one}) + groups(depth + 1))),
                     depth <= 97});
  }
  // Groups beside the callback start from the envelope, which uses up no level, so all 100 fit and
  // 101 do not.
  for (const int depth : {99, 100, 101})
    cases.push_back({"groups nested in the envelope", envelope(member(100, fault_of({one, one, one}))) + groups(depth),
                     depth <= 100});
  // With a bound of 2, the rows of three regions go through merging; with the full bound the same
  // rows are kept as listed. The verdict must not depend on which happens.
  for (const std::size_t max : {std::size_t{2}, max_fault_regions}) {
    const region_list_parser_t parser(*zt::EngineToShell::descriptor(), envelope_path, max);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(region_check(parser, max, zt::EngineToShell::default_instance(), envelope_path, c.frame), "");
      zt::EngineToShell message;
      EXPECT_EQ(parser.parse(message, c.frame.data(), c.frame.size()), c.parses);
    }
  }
}

// Made frames along each path a codec reads, with a small bound so that
// lists pass it; every one is met as protobuf's parse meets it.
TEST(region_list_parser, random_frames_agree_with_protobuf) {
  struct path_case_t {
    const google::protobuf::Message& prototype;
    std::vector<int> path;
    std::vector<int> rivals;
  };
  // Rivals line up with the path, step by step: in the first row 20 stands beside callback 6 and
  // 25 beside fault 100, the pairs whose clearing the first test shows. The other two rows wrap
  // the same envelope path in one more message.
  const std::vector<path_case_t> paths = {
      {zt::EngineToShell::default_instance(), envelope_path, {20, 25, 0}},
      {vx::channel::engine::UplinkMessage::default_instance(), {2, 6, 100, 1}, {3, 20, 25, 0}},
      {::ql::ServerMessage::default_instance(), {7, 6, 100, 1}, {0, 20, 25, 0}},
  };
  // A fixed seed makes the same frames on each run, so a failing round can be repeated.
  std::mt19937 random(11);
  for (const auto& p : paths) {
    for (const std::size_t max : {std::size_t{3}, max_fault_regions}) {
      const region_list_parser_t parser(*p.prototype.GetDescriptor(), p.path, max);
      int parsed = 0;
      for (int round = 0; round < 3000; ++round) {
        // Between 200 and 599 random bytes, which the frame maker draws on for its choices; they
        // are not the frame itself.
        std::vector<std::uint8_t> bytes(200 + random() % 400);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        vx::test::fuzz_input_t in(bytes.data(), bytes.size());
        const std::string frame = vx::test::region_frame_maker_t(in, p.path, p.rivals).make();
        std::unique_ptr<google::protobuf::Message> probe(p.prototype.New());
        parsed += probe->ParseFromString(frame) ? 1 : 0;
        ASSERT_EQ(region_check(parser, max, p.prototype, p.path, frame), "") << round;
      }
      // The made frames reach both outcomes.
      EXPECT_GT(parsed, 100);
      // Of 3000 rounds, more than 100 must parse and more than 100 must fail, or agreement would
      // say little about one of the outcomes.
      EXPECT_LT(parsed, 2900);
    }
  }
}

// The fault that stalled a node: a million one-byte regions come out as at
// most max_fault_regions spans that hold every one of them.
TEST(region_list_parser, a_million_regions_become_at_most_the_bound) {
  zt::EngineToShell envelope_message;
  envelope_message.set_session_id(1);
  auto* fault = envelope_message.mutable_callback()->mutable_region_fault();
  for (int i = 0; i < 1000000; ++i) {
    auto* r = fault->add_missed_region();
    // Every second byte is missed, so no two regions touch and spans can only get fewer by taking
    // in the gaps between them.
    r->set_offset(16384 + 2 * static_cast<std::uint64_t>(i));
    r->set_size(1);
  }
  const std::string frame = envelope_message.SerializeAsString();
  // No bound is given, so this also checks that the default keeps to max_fault_regions.
  const region_list_parser_t parser(*zt::EngineToShell::descriptor(), envelope_path);
  zt::EngineToShell message;
  ASSERT_TRUE(parser.parse(message, frame.data(), frame.size()));
  const auto& spans = message.callback().region_fault().missed_region();
  ASSERT_LE(static_cast<std::size_t>(spans.size()), max_fault_regions);
  ASSERT_GT(spans.size(), 0);
  EXPECT_EQ(spans.Get(0).offset(), 16384u);
  // The last region starts at 16384 + 2 * 999999 and is one byte long, so merging may not widen
  // the list past its true end.
  EXPECT_EQ(spans.Get(spans.size() - 1).offset() + spans.Get(spans.size() - 1).size(), 16384u + 2 * 999999 + 1);
  // Fields off the path must still reach the message.
  EXPECT_EQ(message.session_id(), 1u);
}

// The first path stops at the fault, short of its list, the second strays at its second step, and
// the third is empty. Each must be refused on construction, before there is a frame to parse.
TEST(region_list_parser, a_path_without_a_region_list_is_refused) {
  EXPECT_THROW(region_list_parser_t(*zt::EngineToShell::descriptor(), {6, 100}), std::logic_error);
  EXPECT_THROW(region_list_parser_t(*zt::EngineToShell::descriptor(), {6, 6, 1}), std::logic_error);
  EXPECT_THROW(region_list_parser_t(*zt::EngineToShell::descriptor(), {}), std::logic_error);
}

}  // namespace
}  // namespace vx::remote_engine
