// Any bytes against the frame census of each codec's message type that a
// census reads, with a small bound: the walk never crashes; where it cannot
// count, protobuf's parse fails too; it refuses exactly where its unbounded
// count passes the bound; it finds a required field missing exactly where
// protobuf's parse (which then fails) does; and where protobuf parses, the
// count is never below the objects the parsed message holds (its messages,
// repeated elements and unknown fields).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include "lindle_client_ipc.pb.h"
#include "pellow_client_ipc.pb.h"
#include "ql_client_ipc.pb.h"
#include "remote_engine.pb.h"
#include "io/frame_census.hpp"
#include "vx/channel/engine/protocol.pb.h"
#include "vx/channel/file/protocol.pb.h"

namespace {

std::uint64_t census_unknown_count(const google::protobuf::UnknownFieldSet& set) {
  std::uint64_t n = 0;
  for (int i = 0; i < set.field_count(); ++i) {
    ++n;
    if (set.field(i).type() == google::protobuf::UnknownField::TYPE_GROUP) n += census_unknown_count(set.field(i).group());
  }
  return n;
}

// The objects a parsed message holds.
std::uint64_t census_held(const google::protobuf::Message& message) {
  const auto* reflection = message.GetReflection();
  std::uint64_t n = 1 + census_unknown_count(reflection->GetUnknownFields(message));
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    const bool nested = field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE;
    if (!field->is_repeated()) {
      if (nested) n += census_held(reflection->GetMessage(message, field));
      continue;
    }
    const int size = reflection->FieldSize(message, field);
    if (!nested) {
      n += static_cast<std::uint64_t>(size);
      continue;
    }
    for (int i = 0; i < size; ++i) n += census_held(reflection->GetRepeatedMessage(message, field, i));
  }
  return n;
}

const std::vector<const google::protobuf::Message*>& census_types() {
  static const std::vector<const google::protobuf::Message*> all = {
      &vx::channel::engine::UplinkMessage::default_instance(),
      &vx::channel::engine::ClientMessage::default_instance(),
      &::ql::ServerMessage::default_instance(),
      &zt::EngineToShell::default_instance(),
      &vx::channel::file::Post::default_instance(),
      &::ql::ClientMessage::default_instance(),
      &pw::ServerMessage::default_instance(),
      &lq::ServerMessage::default_instance(),
  };
  return all;
}

// Made once per type and bound: a census takes its types' tables at
// construction.
const vx::io::frame_census_t& census_of(const google::protobuf::Message& prototype, std::uint64_t bound) {
  static std::map<std::pair<const google::protobuf::Descriptor*, std::uint64_t>, std::unique_ptr<vx::io::frame_census_t>>
      made;
  auto& census = made[{prototype.GetDescriptor(), bound}];
  if (!census) census = std::make_unique<vx::io::frame_census_t>(*prototype.GetDescriptor(), bound);
  return *census;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  google::protobuf::SetLogHandler(nullptr);
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const auto& prototype = *census_types()[choice % census_types().size()];
  const std::uint64_t bound = 1 + (choice >> 2);
  const std::uint8_t* frame = data + 1;
  const std::size_t length = size - 1;
  const vx::io::frame_census_t& census = census_of(prototype, bound);
  const vx::io::frame_census_t& unbounded = census_of(prototype, vx::io::frame_census_t::unbounded);
  const std::optional<std::uint64_t> count = census.count(frame, length);
  const std::optional<std::uint64_t> all = unbounded.count(frame, length);
  const bool refused = census.too_many(frame, length);
  if (refused != (count && *count > bound)) std::abort();
  if (all && *all > bound && !refused) std::abort();
  if (all && *all <= bound && (!count || *count != *all)) std::abort();
  std::unique_ptr<google::protobuf::Message> parsed(prototype.New());
  const bool parses = parsed->ParsePartialFromArray(frame, static_cast<int>(length));
  if (!all && parses) std::abort();
  if (all && parses && census_held(*parsed) > *all) std::abort();
  using verdict_t = vx::io::frame_census_t::result_t::verdict_t;
  // None of these types holds an extension, which the census would not see.
  if (all && parses && (unbounded.survey(frame, length).verdict == verdict_t::incomplete) == parsed->IsInitialized())
    std::abort();
  return 0;
}
