/*
 * Declares the numeric codes of SSH failures in three separate families, each with its own
 * Boost.System category. A code becomes an error_code or error_condition through the make function
 * of its family, which attaches the category. The numbers overlap between families, so a value has
 * no meaning without its category.
 */
#pragma once

#include <boost/system/error_code.hpp>

namespace zt::ssh {

// Library errors ("SSH" category).
enum error_t : int {
  // The values index the message table of the "SSH" category, so they must stay contiguous from 0
  // and in step with its texts.
  no_error = 0,
  protocol_error = 1,
  mac_error = 2,
  no_common_kex_algorithm = 3,
  no_common_host_key_algorithm = 4,
  no_common_encryption_algorithm = 5,
  no_common_mac_algorithm = 6,
  no_common_compression_algorithm = 7,
  service_not_available = 8,
  host_key_signature_mismatch = 9,
  unsupported_private_key_type = 10,
  encrypted_private_key = 11,
  invalid_rsa_private_key = 12,
  invalid_dsa_private_key = 13,
  empty_certificate_chain = 14,
  invalid_x509_certificate = 15,
  no_rsa_public_key = 16,
  rsa_key_pair_mismatch = 17,
  no_public_key = 18,
  // The one code that also matches the generic operation_canceled condition.
  canceled = 19,
  end_of_channel_data = 20,
  channel_closed = 21,
  invalid_private_key = 22,
  key_pair_mismatch = 23,
};

// RFC 4253 section 11.1 disconnect reason codes ("Disconnect" category).
enum disconnect_reason_t : unsigned {
  disconnect_host_not_allowed_to_connect = 1,
  disconnect_protocol_error = 2,
  disconnect_key_exchange_failed = 3,
  // Has no text of its own, so its message shows the number 4.
  disconnect_reserved = 4,
  disconnect_mac_error = 5,
  disconnect_compression_error = 6,
  disconnect_service_not_available = 7,
  disconnect_protocol_version_not_supported = 8,
  disconnect_host_key_not_verifiable = 9,
  disconnect_connection_lost = 10,
  disconnect_by_application = 11,
  disconnect_too_many_connections = 12,
  disconnect_auth_cancelled_by_user = 13,
  disconnect_no_more_auth_methods_available = 14,
  disconnect_illegal_user_name = 15,
};

// RFC 4254 section 5.1 channel-open failure reason codes ("Open channel" category).
enum open_channel_failure_t : unsigned {
  // Not an RFC 4254 reason, whose codes start at 1; it fills position 0 of the message table.
  open_no_error = 0,
  open_administratively_prohibited = 1,
  open_connect_failed = 2,
  open_unknown_channel_type = 3,
  open_resource_shortage = 4,
};

const boost::system::error_category& error_category();
const boost::system::error_category& disconnect_category();
const boost::system::error_category& open_channel_failure_category();

// The parameter is a plain int, so enumerators of all three families convert silently; the
// function chosen, not the argument's type, picks the category.
boost::system::error_code make_error_code(int code);
boost::system::error_code make_disconnect_error_code(int code);
boost::system::error_code make_open_channel_error_code(int code);

boost::system::error_condition make_error_condition(int code);
boost::system::error_condition make_disconnect_error_condition(int code);
boost::system::error_condition make_open_channel_error_condition(int code);

}  // namespace zt::ssh
