#include "vx/channel/file/protocol.hpp"

#include <stdexcept>
#include <string>

#include "io/frame_census.hpp"
#include "io/parse_message.hpp"
#include "ssh/extension_domain.hpp"

namespace vx::channel::file {

const channel_type_t& channel_type()
{
  static const channel_type_t type{zt::ssh::extension_name("file"), 1, 0};
  return type;
}

const io::message_dumper_t& dumper()
{
  static const io::message_dumper_t settings{{"vx.channel.file.File.Buffer.data"}, {}, false};
  return settings;
}

std::string to_hex(std::string_view bytes)
{
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 0x0f];
  }
  return text;
}

void check_sha1(std::string_view sha1)
{
  if (sha1.size() != sha1_size) {
    throw std::runtime_error("Protocol violation: SHA-1 of " + std::to_string(sha1.size()) + " bytes");
  }
}

Post parse_post(const void* data, std::uint32_t size)
{
  // An ASSIST of a million pairs without their size fits in a frame; the
  // walk refuses it before protobuf builds a message per pair.
  static const io::frame_census_t census(*Post::descriptor(), io::frame_census_t::unbounded);
  census.check(data, size);
  Post post;
  io::parse_message_or_throw(post, data, size);
  return post;
}

}  // namespace vx::channel::file
