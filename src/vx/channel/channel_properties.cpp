/*
 * Writes and checks the version data that both ends exchange when a channel is opened. The client
 * and uplink sides use different protobuf messages with the same version fields, so one template
 * serves each direction. A check returns null when the channel may be used, otherwise an exception
 * pointer for the caller to pass on.
 */
#include "vx/channel/channel_properties.hpp"

#include "cf/exception.hpp"
#include "channel_properties.pb.h"
#include "io/parse_message.hpp"
#include "vx/link/error_category.hpp"

namespace vx::channel {
namespace {

std::string version_text(std::uint32_t major, std::uint32_t minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

template <class Properties>
std::string serialize(const channel_type_t& type) {
  Properties properties;
  properties.set_version_major(type.version_major);
  properties.set_version_minor(type.version_minor);
  return properties.SerializeAsString();
}

// `own_is_uplink` says which of the two versions the text calls "uplink".
template <class Properties>
std::exception_ptr check(const channel_type_t& type, boost::asio::const_buffer data, bool own_is_uplink) {
  Properties peer;
  // The major version must be present, as a missing one can't be compared. A missing minor is let
  // through and reads as the field's default.
  if (!io::parse_message(peer, data.data(), data.size()) || !peer.has_version_major()) {
    return util::make_exception_ptr(link::make_error_code(link::channel_data_invalid));
  }
  // Only the major counts: 3.2 accepts 3.7. If a client at 3.2 meets an uplink at 4.0,
  // own_is_uplink is false and the text ends in ": uplink 4.0 client 3.2".
  if (peer.version_major() == type.version_major) return nullptr;
  const std::string own = version_string(type);
  const std::string theirs = version_text(peer.version_major(), peer.version_minor());
  const auto code = link::make_error_code(link::incompatible_versions);
  return util::make_exception_ptr(code, code.message() + ": uplink " + (own_is_uplink ? own : theirs) + " client " +
                                            (own_is_uplink ? theirs : own));
}

}  // namespace

std::string version_string(const channel_type_t& type) { return version_text(type.version_major, type.version_minor); }

std::string make_client_properties(const channel_type_t& type) { return serialize<ClientChannelProperties>(type); }

std::string make_uplink_properties(const channel_type_t& type) { return serialize<UplinkChannelProperties>(type); }

std::exception_ptr check_uplink_properties(const channel_type_t& type, boost::asio::const_buffer data) {
  return check<UplinkChannelProperties>(type, data, false);
}

std::exception_ptr check_client_properties(const channel_type_t& type, boost::asio::const_buffer data) {
  return check<ClientChannelProperties>(type, data, true);
}

}  // namespace vx::channel
