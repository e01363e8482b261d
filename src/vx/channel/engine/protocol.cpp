#include "vx/channel/engine/protocol.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "io/protobuf_parse_error.hpp"
#include "remote_engine/frame_census.hpp"
#include "remote_engine/region_list_frame.hpp"
#include "remote_engine/region_list_parser.hpp"
#include "ssh/extension_domain.hpp"
#include "text/printable.hpp"

namespace vx::channel::engine {
namespace {

template <class Message>
Message parse(const void* data, std::uint32_t size) {
  Message message;
  // Frames are limited far below INT_MAX by the stream.
  if (!message.ParseFromArray(data, static_cast<int>(size))) throw io::protobuf_parse_error_t(message);
  return message;
}

}  // namespace

const channel_type_t& channel_type() {
  static const channel_type_t type{zt::ssh::extension_name("engine"), 3, 2};
  return type;
}

ClientMessage parse_client_message(const void* data, std::uint32_t size) {
  // Many empty entries or unknown fields cost protobuf far more than their
  // bytes: such a frame is refused before it is built.
  static const remote_engine::frame_census_t census(*ClientMessage::descriptor());
  census.check(data, size);
  // engine (2) . callback_result (7) . region_fault (100) . swapped_in_region
  // (1), and call (6) . scan_sparse_file (100) or scan_sparse_file_parted
  // (101) . data_region (5). An honest requesting node answers a fault with at
  // most max_fault_regions regions and starts a scan with its two edges; a
  // longer list is refused before protobuf builds a message per region.
  static const remote_engine::region_list_parser_t lists[] = {
      {*ClientMessage::descriptor(), {2, 7, 100, 1}},
      {*ClientMessage::descriptor(), {2, 6, 100, 5}},
      {*ClientMessage::descriptor(), {2, 6, 101, 5}},
  };
  std::uint64_t listed = 0;
  for (const auto& list : lists) {
    const std::optional<std::uint64_t> count = list.listed(data, size);
    if (!count) throw io::protobuf_parse_error_t(ClientMessage());
    listed += *count;
  }
  if (listed > remote_engine::max_fault_regions)
    throw std::runtime_error(ClientMessage::descriptor()->full_name() + ": " + std::to_string(listed) +
                             " regions, more than the " + std::to_string(remote_engine::max_fault_regions) +
                             " one message may list");
  return parse<ClientMessage>(data, size);
}

UplinkMessage parse_uplink_message(const void* data, std::uint32_t size) {
  // engine (2) . callback (6) . region_fault (100) . missed_region (1): a
  // fault's cost follows its bytes, whatever the count of regions.
  static const remote_engine::region_list_frame_t frame(*UplinkMessage::descriptor(), {2, 6, 100, 1});
  UplinkMessage message;
  frame.parse(message, data, size);
  return message;
}

std::string aux_id_text(std::string_view id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  const std::string_view shown = id.substr(0, util::max_logged_text / 2);
  std::string text;
  text.reserve(2 * shown.size());
  for (unsigned char c : shown) {
    text += digits[c >> 4];
    text += digits[c & 0x0f];
  }
  if (shown.size() < id.size()) text += util::cut_note(id.size());
  return text;
}

}  // namespace vx::channel::engine
