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

// The most files one ASSIST or CANCEL names: as many as all requesters of a
// node may have under scan at once, where a real requester offers a few at a
// time. The requesting side splits a longer list.
inline constexpr std::size_t max_request_files = 65536;

// The longest an ASSIST pair can be encoded: its tag and length, the SHA-1
// field and a 64-bit size as a 10-byte varint with its tag.
inline constexpr std::size_t max_pair_size = 2 + (2 + sha1_size) + (1 + 10);

// The largest message a requester sends: an ASSIST of max_request_files
// pairs with its envelope, far above a FILE chunk. A longer frame ends the
// channel as soon as its length arrives, before its bytes are held.
inline constexpr std::size_t max_request_message_size = max_request_files * max_pair_size + 1024;

// The most objects protobuf may build for one received Post (the frame
// census counts them: the Post, each message in it, each list entry, each
// unknown field). The largest honest request, an ASSIST or CANCEL of
// max_request_files files, makes max_request_files + 2; an ANSWER giving a
// verdict to every one of them would make twice that. A frame of
// max_request_message_size bytes of empty entries would make over a million,
// each costing protobuf far more than its two bytes.
inline constexpr std::uint64_t max_post_objects = 4 * max_request_files;

// Raises "Protocol violation: SHA-1 of <n> bytes" unless the field holds a
// digest, before anything is made of it.
void check_sha1(std::string_view sha1);

// One received body as a Post; raises vx::io::protobuf_parse_error_t when it
// does not parse or lacks a required field, and a std::runtime_error naming
// the bound when it would build more than max_post_objects objects, before
// protobuf builds anything. A Post with no kind parses.
Post parse_post(const void* data, std::uint32_t size);

}  // namespace vx::channel::file
