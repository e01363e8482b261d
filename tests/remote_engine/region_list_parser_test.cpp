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

std::string member(int number, const std::string& payload) {
  std::string out;
  region_check_bytes(out, number, payload);
  return out;
}

const std::vector<int> envelope_path{6, 100, 1};

TEST(region_list_parser, meets_every_frame_as_protobuf_does) {
  struct case_t {
    const char* name;
    std::string frame;
    bool parses;
    int regions;  // -1: no region_fault member
  };
  const std::string fault = member(100, fault_of({region(10, 1), region(20, 2), region(5, 0)}));
  const std::string rival = member(25, "");
  const std::string many = member(100, fault_of(std::vector<std::string>(9, region(7, 1))));
  std::string truncated = envelope(member(100, fault_of({region(10, 1)})));
  truncated.pop_back();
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
  const region_list_parser_t parser(*zt::EngineToShell::descriptor(), envelope_path, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(region_check(parser, 8, zt::EngineToShell::default_instance(), envelope_path, c.frame), "");
    zt::EngineToShell message;
    ASSERT_EQ(parser.parse(message, c.frame.data(), c.frame.size()), c.parses);
    if (!c.parses) continue;
    const bool has = message.has_callback() && message.callback().has_region_fault();
    EXPECT_EQ(has ? message.callback().region_fault().missed_region_size() : -1, c.regions);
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
  const std::vector<path_case_t> paths = {
      {zt::EngineToShell::default_instance(), envelope_path, {20, 25, 0}},
      {vx::channel::engine::UplinkMessage::default_instance(), {2, 6, 100, 1}, {3, 20, 25, 0}},
      {::ql::ServerMessage::default_instance(), {7, 6, 100, 1}, {0, 20, 25, 0}},
  };
  std::mt19937 random(11);
  for (const auto& p : paths) {
    for (const std::size_t max : {std::size_t{3}, max_fault_regions}) {
      const region_list_parser_t parser(*p.prototype.GetDescriptor(), p.path, max);
      int parsed = 0;
      for (int round = 0; round < 3000; ++round) {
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
    r->set_offset(16384 + 2 * static_cast<std::uint64_t>(i));
    r->set_size(1);
  }
  const std::string frame = envelope_message.SerializeAsString();
  const region_list_parser_t parser(*zt::EngineToShell::descriptor(), envelope_path);
  zt::EngineToShell message;
  ASSERT_TRUE(parser.parse(message, frame.data(), frame.size()));
  const auto& spans = message.callback().region_fault().missed_region();
  ASSERT_LE(static_cast<std::size_t>(spans.size()), max_fault_regions);
  ASSERT_GT(spans.size(), 0);
  EXPECT_EQ(spans.Get(0).offset(), 16384u);
  EXPECT_EQ(spans.Get(spans.size() - 1).offset() + spans.Get(spans.size() - 1).size(), 16384u + 2 * 999999 + 1);
  EXPECT_EQ(message.session_id(), 1u);
}

TEST(region_list_parser, a_path_without_a_region_list_is_refused) {
  EXPECT_THROW(region_list_parser_t(*zt::EngineToShell::descriptor(), {6, 100}), std::logic_error);
  EXPECT_THROW(region_list_parser_t(*zt::EngineToShell::descriptor(), {6, 6, 1}), std::logic_error);
  EXPECT_THROW(region_list_parser_t(*zt::EngineToShell::descriptor(), {}), std::logic_error);
}

}  // namespace
}  // namespace vx::remote_engine
