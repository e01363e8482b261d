/*
 * Converts between raw connection-protocol bodies and plain structs, without keeping anything from
 * one call to the next. Each parser walks a cursor over the body, so the order of its reads is the
 * wire layout. Messages of fixed fields finish with a check for leftover bytes, while those with
 * an open tail hand the rest on unread. Builders mirror this: they begin a buffer with the message
 * number, append the fields in wire order and move the bytes out. Channel ids, windows and reason
 * codes pass through unchecked, so judging them is up to the caller.
 */
#include "ssh/connection_messages.hpp"

#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/message_number.hpp"
#include "ssh/out_payload.hpp"

namespace zt::ssh::connection {

namespace {

const std::string layer = "ssh-connection";

// Call it after the last field has been read. For example, a window adjust takes 4 + 4 bytes, so a
// 9-byte body leaves one over and is rejected.
void expect_end(const util::in_payload_t& in) {
  if (!in.empty()) throw exception_t::invalid_message_format(layer);
}

// The message number must go in first, as receivers dispatch on byte 0. The reserve only sizes the
// buffer: a wrong sum costs a reallocation, not a wrong payload.
util::out_payload_t start(unsigned char number, std::size_t reserve = 0) {
  util::out_payload_t out;
  out.bytes().reserve(reserve);
  out.put_byte(number);
  return out;
}

}  // namespace

global_request_t parse_global_request(std::string_view body) {
  util::in_payload_t in(body);
  global_request_t message;
  message.name = in.read_string_view();
  message.want_reply = in.read_bool();
  // The layout of the tail depends on the request name, so it stays unparsed here and may be
  // empty.
  message.data = in.remaining();
  return message;
}

channel_open_t parse_channel_open(std::string_view body) {
  util::in_payload_t in(body);
  channel_open_t message;
  message.type = in.read_string_view();
  // This is the peer's own id for the channel; our confirmation or failure must carry it back as
  // the recipient.
  message.sender = in.read_uint32();
  message.window = in.read_uint32();
  message.max_packet = in.read_uint32();
  message.data = in.remaining();
  return message;
}

open_confirmation_t parse_open_confirmation(std::string_view body) {
  util::in_payload_t in(body);
  open_confirmation_t message;
  // Recipient is our id and sender the peer's. Both are plain 32-bit numbers, so swapping these
  // reads would raise no error and yield the wrong channel.
  message.recipient = in.read_uint32();
  message.sender = in.read_uint32();
  message.window = in.read_uint32();
  message.max_packet = in.read_uint32();
  message.data = in.remaining();
  return message;
}

open_failure_t parse_open_failure(std::string_view body) {
  util::in_payload_t in(body);
  open_failure_t message;
  message.recipient = in.read_uint32();
  message.reason = in.read_uint32();
  message.description = in.read_string_view();
  // The language tag has to be read even though it may be empty; otherwise its length field would
  // count as trailing bytes in the check below.
  message.language = in.read_string_view();
  expect_end(in);
  return message;
}

window_adjust_t parse_window_adjust(std::string_view body) {
  util::in_payload_t in(body);
  window_adjust_t message;
  message.recipient = in.read_uint32();
  message.bytes = in.read_uint32();
  expect_end(in);
  return message;
}

channel_data_t parse_data(std::string_view body) {
  util::in_payload_t in(body);
  channel_data_t message;
  message.recipient = in.read_uint32();
  // The type keeps its default of 0, which is how users of the struct tell plain data from
  // extended data.
  message.data = in.read_string_view();
  expect_end(in);
  return message;
}

channel_data_t parse_extended_data(std::string_view body) {
  util::in_payload_t in(body);
  channel_data_t message;
  message.recipient = in.read_uint32();
  message.type = in.read_uint32();
  message.data = in.read_string_view();
  expect_end(in);
  return message;
}

channel_request_t parse_channel_request(std::string_view body) {
  util::in_payload_t in(body);
  channel_request_t message;
  message.recipient = in.read_uint32();
  message.type = in.read_string_view();
  message.want_reply = in.read_bool();
  message.data = in.remaining();
  return message;
}

std::uint32_t parse_recipient(std::string_view body) {
  util::in_payload_t in(body);
  const std::uint32_t recipient = in.read_uint32();
  expect_end(in);
  return recipient;
}

void parse_request_failure(std::string_view body) {
  if (!body.empty()) throw exception_t::invalid_message_format(layer);
}

std::string build_global_request(std::string_view name, bool want_reply, std::string_view data) {
  // Number, name length, name, flag and data: a 10-byte name without data gives 1 + 4 + 10 + 1 =
  // 16.
  auto out = start(msg_global_request, 1 + 4 + name.size() + 1 + data.size());
  out.put_string(name);
  out.put_bool(want_reply);
  out.put_raw(data);
  // The move takes the buffer out of the local object instead of copying it, so it has to be the
  // last use.
  return std::move(out.bytes());
}

std::string build_request_success(std::string_view data) {
  auto out = start(msg_request_success, 1 + data.size());
  out.put_raw(data);
  return std::move(out.bytes());
}

std::string build_request_failure() { return std::string(1, static_cast<char>(msg_request_failure)); }

std::string build_channel_open(std::string_view type, std::uint32_t sender, std::uint32_t window,
                               std::uint32_t max_packet, std::string_view data) {
  // The 12 covers three 32-bit fields; type "session" without data makes 1 + 4 + 7 + 12 = 24
  // bytes.
  auto out = start(msg_channel_open, 1 + 4 + type.size() + 12 + data.size());
  out.put_string(type);
  out.put_uint32(sender);
  out.put_uint32(window);
  out.put_uint32(max_packet);
  out.put_raw(data);
  return std::move(out.bytes());
}

std::string build_open_confirmation(std::uint32_t recipient, std::uint32_t sender, std::uint32_t window,
                                    std::uint32_t max_packet, std::string_view data) {
  auto out = start(msg_channel_open_confirmation, 1 + 16 + data.size());
  out.put_uint32(recipient);
  out.put_uint32(sender);
  out.put_uint32(window);
  out.put_uint32(max_packet);
  out.put_raw(data);
  return std::move(out.bytes());
}

std::string build_open_failure(std::uint32_t recipient, std::uint32_t reason, std::string_view description) {
  auto out = start(msg_channel_open_failure, 1 + 8 + 4 + description.size() + 4);
  out.put_uint32(recipient);
  out.put_uint32(reason);
  out.put_string(description);
  // The field must be present even without a language, because a reader such as parse_open_failure
  // expects it.
  out.put_string("");
  return std::move(out.bytes());
}

std::string build_window_adjust(std::uint32_t recipient, std::uint32_t bytes) {
  auto out = start(msg_channel_window_adjust, 9);
  out.put_uint32(recipient);
  out.put_uint32(bytes);
  return std::move(out.bytes());
}

std::string build_data(std::uint32_t recipient, std::uint32_t type, std::string_view data) {
  // Plain data has no type field on the wire, so three bytes of data make a 12-byte payload here
  // and a 16-byte one in the extended form below.
  if (type == 0) {
    auto out = start(msg_channel_data, 1 + 8 + data.size());
    out.put_uint32(recipient);
    out.put_string(data);
    return std::move(out.bytes());
  }
  auto out = start(msg_channel_extended_data, 1 + 12 + data.size());
  out.put_uint32(recipient);
  out.put_uint32(type);
  out.put_string(data);
  return std::move(out.bytes());
}

std::string build_channel_request(std::uint32_t recipient, std::string_view type, bool want_reply,
                                  std::string_view data) {
  auto out = start(msg_channel_request, 1 + 4 + 4 + type.size() + 1 + data.size());
  out.put_uint32(recipient);
  out.put_string(type);
  out.put_bool(want_reply);
  out.put_raw(data);
  return std::move(out.bytes());
}

// Serves the messages that consist of a number and a recipient, 1 + 4 bytes; the number is written
// as given, unchecked.
std::string build_channel_message(unsigned char number, std::uint32_t recipient) {
  auto out = start(number, 5);
  out.put_uint32(recipient);
  return std::move(out.bytes());
}

}  // namespace zt::ssh::connection
