#include "vx/channel/engine/protocol.hpp"

#include <stdexcept>
#include <string>

#include "io/frame_census.hpp"
#include "io/parse_message.hpp"
#include "remote_engine/region_list_frame.hpp"
#include "remote_engine/region_spans.hpp"
#include "ssh/extension_domain.hpp"
#include "text/printable.hpp"

namespace vx::channel::engine {

const channel_type_t& channel_type() {
  static const channel_type_t type{zt::ssh::extension_name("engine"), 3, 2};
  return type;
}

ClientMessage parse_client_message(const void* data, std::uint32_t size) {
  // One walk over the frame before protobuf builds anything: many empty
  // entries or unknown fields cost protobuf far more than their bytes, a
  // missing required field would cost the whole parse, and the region lists
  // are counted. engine (2) . callback_result (7) . region_fault (100) .
  // swapped_in_region (1), and call (6) . scan_sparse_file (100) or
  // scan_sparse_file_parted (101) . data_region (5): an honest requesting
  // node answers a fault with at most max_fault_regions regions and starts a
  // scan with its two edges; a longer list is refused before protobuf builds
  // a message per region.
  static const io::frame_census_t census(*ClientMessage::descriptor(), remote_engine::max_frame_objects, {},
                                         {{2, 7, 100, 1}, {2, 6, 100, 5}, {2, 6, 101, 5}});
  const std::uint64_t listed = census.check(data, size).listed;
  if (listed > remote_engine::max_fault_regions)
    throw std::runtime_error(ClientMessage::descriptor()->full_name() + ": " + std::to_string(listed) +
                             " regions, more than the " + std::to_string(remote_engine::max_fault_regions) +
                             " one message may list");
  ClientMessage message;
  io::parse_message_or_throw(message, data, size);
  return message;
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
