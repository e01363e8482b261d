// Frames along each path a codec reads or counts a region list on, made from the input
// (the path's messages, regions of any shape, rival oneof members, unknown
// fields and groups, stray bytes) or taken as they stand, against the region
// list parser: it must fail exactly where protobuf's parse fails, and
// otherwise give the same message but for the list, which holds the same
// regions up to its bound and past it at most that many spans apart that
// hold every region.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ql_client_ipc.pb.h"
#include "remote_engine.pb.h"
#include "io/frame_census.hpp"
#include "io/parse_message.hpp"
#include "remote_engine/region_list_parser.hpp"
#include "support/fuzz_input.hpp"
#include "support/region_list_check.hpp"
#include "vx/channel/engine/protocol.pb.h"

namespace {

struct path_case_t {
  const google::protobuf::Message& prototype;
  std::vector<int> path;
  std::vector<int> rivals;
};

const std::vector<path_case_t>& paths() {
  static const std::vector<path_case_t> all = {
      {zt::EngineToShell::default_instance(), {6, 100, 1}, {20, 25, 0}},
      {vx::channel::engine::UplinkMessage::default_instance(), {2, 6, 100, 1}, {3, 20, 25, 0}},
      {::ql::ServerMessage::default_instance(), {7, 6, 100, 1}, {0, 20, 25, 0}},
      // A requesting peer's lists, which the serving node counts.
      {vx::channel::engine::ClientMessage::default_instance(), {2, 7, 100, 1}, {3, 20, 6, 0}},
      {vx::channel::engine::ClientMessage::default_instance(), {2, 6, 100, 5}, {3, 20, 101, 0}},
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  google::protobuf::SetLogHandler(nullptr);
  vx::test::fuzz_input_t in(data, size);
  const std::uint8_t choice = in.byte();
  const auto& p = paths()[choice % paths().size()];
  // A small bound, so that short inputs pass it.
  const std::size_t max = choice & 0x80 ? vx::remote_engine::max_fault_regions : 1 + (choice >> 2) % 4;
  std::string frame;
  if (choice & 0x40) {
    frame.assign(reinterpret_cast<const char*>(data) + 1, size - (size > 0 ? 1 : 0));
  } else {
    frame = vx::test::region_frame_maker_t(in, p.path, p.rivals).make();
  }
  const vx::remote_engine::region_list_parser_t parser(*p.prototype.GetDescriptor(), p.path, max);
  if (!vx::test::region_check(parser, max, p.prototype, p.path, frame).empty()) std::abort();
  // The census that counts the entries of the list: a frame it cannot read
  // or finds incomplete fails protobuf's parse too; one that parses lists
  // no more than the census counted (it counts those a rival clears too).
  const vx::io::frame_census_t census(*p.prototype.GetDescriptor(), vx::io::frame_census_t::unbounded, {}, {p.path});
  const auto survey = census.survey(frame.data(), frame.size());
  std::unique_ptr<google::protobuf::Message> probe(p.prototype.New());
  const bool parses = vx::io::parse_message(*probe, frame.data(), frame.size());
  using verdict_t = vx::io::frame_census_t::result_t::verdict_t;
  if (parses && survey.verdict != verdict_t::fits) std::abort();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
  if (parses && vx::test::region_check_list(*probe, p.path, list) && list.size() > survey.listed) std::abort();
  return 0;
}
