#include "vx/channel/engine/protocol.hpp"

#include "io/protobuf_parse_error.hpp"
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

ClientMessage parse_client_message(const void* data, std::uint32_t size) { return parse<ClientMessage>(data, size); }

UplinkMessage parse_uplink_message(const void* data, std::uint32_t size) {
  // engine (2) . callback (6) . region_fault (100) . missed_region (1): a
  // fault's cost follows its bytes, whatever the count of regions.
  static const remote_engine::region_list_parser_t faults(*UplinkMessage::descriptor(), {2, 6, 100, 1});
  UplinkMessage message;
  if (!faults.parse(message, data, size)) throw io::protobuf_parse_error_t(message);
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
