/*
 * Names the message numbers in an unscoped enum, so they compare directly with a payload's first
 * byte, as parse_kexinit() does.
 */
#pragma once

namespace zt::ssh {

// SSH message numbers the library sends or receives (RFC 4250 section 4.1).
enum message_number_t : unsigned char {
  msg_disconnect = 1,
  msg_ignore = 2,
  msg_unimplemented = 3,
  msg_debug = 4,
  msg_service_request = 5,
  msg_service_accept = 6,
  msg_kexinit = 20,
  msg_newkeys = 21,
  // Numbers 30 to 49 belong to the key exchange method in use, so another method may give 30 and
  // 31 other meanings.
  msg_kexdh_init = 30,
  msg_kexdh_reply = 31,
  msg_userauth_request = 50,
  msg_userauth_failure = 51,
  msg_userauth_success = 52,
  msg_userauth_banner = 53,
  // Likewise, 60 to 79 depend on the authentication method.
  msg_userauth_pk_ok = 60,
  msg_global_request = 80,
  msg_request_success = 81,
  msg_request_failure = 82,
  msg_channel_open = 90,
  msg_channel_open_confirmation = 91,
  msg_channel_open_failure = 92,
  msg_channel_window_adjust = 93,
  msg_channel_data = 94,
  msg_channel_extended_data = 95,
  msg_channel_eof = 96,
  msg_channel_close = 97,
  msg_channel_request = 98,
  msg_channel_success = 99,
  msg_channel_failure = 100,
};

}  // namespace zt::ssh
