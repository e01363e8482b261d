#pragma once

// Region-list frames made from a fuzz input, and the check that the region
// list parser meets each as protobuf's own parse does. Shared by the parser's
// test and its fuzz target.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "remote_engine.pb.h"
#include "remote_engine/region_list_parser.hpp"
#include "support/fuzz_input.hpp"

namespace vx::test {

inline void region_check_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void region_check_field(std::string& out, int number, int wire_type) {
  region_check_varint(out, static_cast<std::uint64_t>(number) << 3 | static_cast<std::uint64_t>(wire_type));
}

inline void region_check_bytes(std::string& out, int number, const std::string& payload) {
  region_check_field(out, number, 2);
  region_check_varint(out, payload.size());
  out += payload;
}

// A frame along `path` (field numbers down to the list) with `rivals[i]` a
// member of the oneof at level i (0 for none), made of what the input says:
// the path's messages, regions of any shape, rival members, unknown fields
// and groups, the path's numbers at other wire types, and stray bytes.
class region_frame_maker_t {
public:
  region_frame_maker_t(fuzz_input_t& in, std::vector<int> path, std::vector<int> rivals)
      : in_(in), path_(std::move(path)), rivals_(std::move(rivals)) {}

  std::string make() { return level(0); }

private:
  std::uint64_t number() {
    const std::uint8_t kind = in_.byte();
    std::uint64_t v = 0;
    for (int i = 0; i < kind % 4; ++i) v = v << 8 | in_.byte();
    return kind & 0x80 ? ~std::uint64_t{0} - v : v;
  }

  std::string region() {
    std::string out;
    for (int n = in_.byte() % 5; n > 0; --n) {
      switch (in_.byte() % 8) {
      case 0:
      case 1:
        region_check_field(out, 1, 0);
        region_check_varint(out, number());
        break;
      case 2:
      case 3:
        region_check_field(out, 2, 0);
        region_check_varint(out, number());
        break;
      case 4:
        region_check_field(out, 1 + in_.byte() % 3, in_.byte() % 8);
        break;
      case 5:
        region_check_bytes(out, 3 + in_.byte() % 3, in_.bytes());
        break;
      case 6:
        out += in_.bytes();
        break;
      default:
        region_check_field(out, 7, 3);
        region_check_field(out, 1, 0);
        out.push_back(1);
        region_check_field(out, 7 + in_.byte() % 2, 4);
        break;
      }
    }
    return out;
  }

  std::string level(std::size_t at) {
    std::string out;
    const bool holds_list = at + 1 == path_.size();
    // Mostly with the envelopes' required first field (session id, tag).
    if (!holds_list && in_.byte() % 4 != 0) {
      region_check_field(out, 1, 0);
      region_check_varint(out, 6);
    }
    for (int n = in_.byte() % 6; n > 0 && !in_.done(); --n) {
      switch (in_.byte() % 10) {
      case 0:
      case 1:
      case 2:
        // Many regions at once, so that lists pass a small bound.
        if (holds_list)
          for (int k = 1 + in_.byte() % 8; k > 0; --k) region_check_bytes(out, path_[at], region());
        else
          region_check_bytes(out, path_[at], level(at + 1));
        break;
      case 3:
        if (rivals_[at] != 0) region_check_bytes(out, rivals_[at], "");
        break;
      case 4:
        region_check_field(out, path_[at], in_.byte() % 2 == 0 ? 0 : 5);
        out.append(4, '\x01');
        break;
      case 5:
        region_check_field(out, 1000 + in_.byte(), 0);
        region_check_varint(out, number());
        break;
      case 6:
        region_check_bytes(out, 1000 + in_.byte(), in_.bytes());
        break;
      case 7:
        // The required session id of the envelopes, and such.
        region_check_field(out, 1 + in_.byte() % 2, 0);
        region_check_varint(out, number());
        break;
      case 8:
        region_check_field(out, 999, 3);
        if (in_.byte() % 2 == 0) region_check_bytes(out, 1, in_.bytes());
        region_check_field(out, in_.byte() % 4 == 0 ? 998 : 999, 4);
        break;
      default:
        out += in_.bytes();
        break;
      }
    }
    return out;
  }

  fuzz_input_t& in_;
  std::vector<int> path_;
  std::vector<int> rivals_;
};

// The list at `path` in `message` as (offset, size) pairs; false when a
// message on the way is absent.
inline bool region_check_list(const google::protobuf::Message& message, const std::vector<int>& path,
                              std::vector<std::pair<std::uint64_t, std::uint64_t>>& list) {
  const google::protobuf::Message* holder = &message;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const auto* field = holder->GetDescriptor()->FindFieldByNumber(path[i]);
    if (!holder->GetReflection()->HasField(*holder, field)) return false;
    holder = &holder->GetReflection()->GetMessage(*holder, field);
  }
  const auto* field = holder->GetDescriptor()->FindFieldByNumber(path.back());
  const auto* reflection = holder->GetReflection();
  list.clear();
  for (int i = 0; i < reflection->FieldSize(*holder, field); ++i) {
    const auto& r = static_cast<const zt::Region&>(reflection->GetRepeatedMessage(*holder, field, i));
    list.emplace_back(r.offset(), r.size());
  }
  return true;
}

inline void region_check_clear(google::protobuf::Message& message, const std::vector<int>& path) {
  google::protobuf::Message* holder = &message;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const auto* field = holder->GetDescriptor()->FindFieldByNumber(path[i]);
    if (!holder->GetReflection()->HasField(*holder, field)) return;
    holder = holder->GetReflection()->MutableMessage(holder, field);
  }
  holder->GetReflection()->ClearField(holder, holder->GetDescriptor()->FindFieldByNumber(path.back()));
}

// What differs between the parser and ParseFromArray on `frame`; empty when
// they agree: both fail, or both succeed with equal messages but for the
// list, which holds the same regions up to `max` of them and past that at
// most `max` ascending spans apart that hold every byte of them below 2^64 - 1.
inline std::string region_check(const remote_engine::region_list_parser_t& parser, std::size_t max,
                                const google::protobuf::Message& prototype, const std::vector<int>& path,
                                const std::string& frame) {
  std::unique_ptr<google::protobuf::Message> expected(prototype.New());
  std::unique_ptr<google::protobuf::Message> got(prototype.New());
  const bool expected_ok = expected->ParseFromArray(frame.data(), static_cast<int>(frame.size()));
  const bool got_ok = parser.parse(*got, frame.data(), frame.size());
  if (expected_ok != got_ok) return expected_ok ? "the parser fails a frame protobuf parses" : "the parser parses a frame protobuf fails";
  if (!got_ok) return {};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> have;
  const bool want_list = region_check_list(*expected, path, want);
  if (want_list != region_check_list(*got, path, have)) return "the list's holder differs";
  if (want_list) {
    if (want.size() <= max) {
      if (want != have) return "the regions differ";
    } else {
      if (have.size() > max) return "more spans than the bound";
      for (std::size_t i = 0; i < have.size(); ++i) {
        if (have[i].second == 0) return "an empty span";
        if (i > 0 && have[i].first <= have[i - 1].first + have[i - 1].second) return "spans out of order or touching";
      }
      for (const auto& [offset, size] : want) {
        // The last number holds no byte a span can end after.
        if (size == 0 || offset == ~std::uint64_t{0}) continue;
        const std::uint64_t end = size > ~std::uint64_t{0} - offset ? ~std::uint64_t{0} : offset + size;
        bool inside = false;
        for (const auto& [first, length] : have) inside = inside || (first <= offset && end <= first + length);
        if (!inside) return "a region outside every span";
      }
    }
  }
  region_check_clear(*expected, path);
  region_check_clear(*got, path);
  if (!google::protobuf::util::MessageDifferencer::Equals(*expected, *got)) return "the rest of the message differs";
  return {};
}

}  // namespace vx::test
