#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/message_dumper.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/file/protocol.pb.h"

namespace vx::channel::file {

// The FILE channel's type on node links: "file@" and the extension domain,
// version 1.0.
const channel_type_t& channel_type();

// How both sides' traces show FILE messages: a chunk's data as its length,
// every digest in hexadecimal.
const io::message_dumper_t& dumper();

// A SHA-1 field as log lines show it: two lower-case digits per byte, the
// whole field whatever its length.
std::string to_hex(std::string_view bytes);

// The length of a SHA-1 digest: a field of any other length is a bad request.
inline constexpr std::size_t sha1_size = 20;

// Raises "Protocol violation: SHA-1 of <n> bytes" unless the field holds a
// digest, before anything is made of it.
void check_sha1(std::string_view sha1);

// One received body as a Post; raises vx::io::protobuf_parse_error_t when it
// does not parse or lacks a required field. A Post with no kind parses.
Post parse_post(const void* data, std::uint32_t size);

}  // namespace vx::channel::file
