#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zt::ssh::connection {

// Messages of the connection protocol (RFC 4254). Parsers take the body
// after the message number, return views into it and throw exception_t: a
// short field gives "Unexpected end of packet", trailing bytes after a
// message of fixed fields "ssh-connection: Invalid message format". Builders
// return whole payloads, message number first.

struct global_request_t {
  std::string_view name;
  bool want_reply = false;
  std::string_view data;  // request-specific bytes to the end
};

struct channel_open_t {
  std::string_view type;
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t max_packet = 0;
  std::string_view data;  // channel-specific bytes to the end
};

struct open_confirmation_t {
  std::uint32_t recipient = 0;
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t max_packet = 0;
  std::string_view data;
};

struct open_failure_t {
  std::uint32_t recipient = 0;
  std::uint32_t reason = 0;
  std::string_view description;
  std::string_view language;
};

struct window_adjust_t {
  std::uint32_t recipient = 0;
  std::uint32_t bytes = 0;
};

// SSH_MSG_CHANNEL_DATA (type 0) and SSH_MSG_CHANNEL_EXTENDED_DATA.
struct channel_data_t {
  std::uint32_t recipient = 0;
  std::uint32_t type = 0;
  std::string_view data;
};

struct channel_request_t {
  std::uint32_t recipient = 0;
  std::string_view type;
  bool want_reply = false;
  std::string_view data;
};

global_request_t parse_global_request(std::string_view body);
channel_open_t parse_channel_open(std::string_view body);
open_confirmation_t parse_open_confirmation(std::string_view body);
open_failure_t parse_open_failure(std::string_view body);
window_adjust_t parse_window_adjust(std::string_view body);
channel_data_t parse_data(std::string_view body);
channel_data_t parse_extended_data(std::string_view body);
channel_request_t parse_channel_request(std::string_view body);
// SSH_MSG_CHANNEL_EOF, CLOSE, SUCCESS and FAILURE: the recipient alone.
std::uint32_t parse_recipient(std::string_view body);
// SSH_MSG_REQUEST_FAILURE: nothing at all.
void parse_request_failure(std::string_view body);

std::string build_global_request(std::string_view name, bool want_reply, std::string_view data);
std::string build_request_success(std::string_view data);
std::string build_request_failure();
std::string build_channel_open(std::string_view type, std::uint32_t sender, std::uint32_t window,
                               std::uint32_t max_packet, std::string_view data);
std::string build_open_confirmation(std::uint32_t recipient, std::uint32_t sender, std::uint32_t window,
                                    std::uint32_t max_packet, std::string_view data);
// The language tag is sent empty.
std::string build_open_failure(std::uint32_t recipient, std::uint32_t reason, std::string_view description);
std::string build_window_adjust(std::uint32_t recipient, std::uint32_t bytes);
// Type 0 gives SSH_MSG_CHANNEL_DATA, any other SSH_MSG_CHANNEL_EXTENDED_DATA.
std::string build_data(std::uint32_t recipient, std::uint32_t type, std::string_view data);
std::string build_channel_request(std::uint32_t recipient, std::string_view type, bool want_reply,
                                  std::string_view data);
// SSH_MSG_CHANNEL_EOF, CLOSE, SUCCESS or FAILURE.
std::string build_channel_message(unsigned char number, std::uint32_t recipient);

}  // namespace zt::ssh::connection
