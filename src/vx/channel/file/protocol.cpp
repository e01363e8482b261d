#include "vx/channel/file/protocol.hpp"

#include <stdexcept>
#include <string>

#include "io/frame_census.hpp"
#include "io/parse_message.hpp"
#include "ssh/extension_domain.hpp"

namespace vx::channel::file {

namespace {

// Post, kind, and an entry per file (an ANSWER's pair with its verdict).
constexpr std::uint64_t largest_request_objects = 2 + max_request_files;
constexpr std::uint64_t answer_of_largest_request_objects = 2 + 2 * max_request_files;
static_assert(max_post_objects >= 2 * largest_request_objects, "twice the largest request");
static_assert(max_post_objects > answer_of_largest_request_objects, "an answer to every file of a request");
// Two bytes an empty entry: a full frame of them would make four times more
// objects or over.
static_assert(max_request_message_size / 2 >= 4 * max_post_objects, "far below what a full frame may make");

}  // namespace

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
  // A frame may hold a million empty digests or pairs; the walk refuses it
  // before protobuf builds an object for each.
  static const io::frame_census_t census(*Post::descriptor(), max_post_objects);
  census.check(data, size);
  Post post;
  io::parse_message_or_throw(post, data, size);
  return post;
}

}  // namespace vx::channel::file
