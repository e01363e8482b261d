#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <boost/asio/buffer.hpp>

namespace vx::channel {

// A typed channel: its SSH channel-type name and the protocol version spoken on
// it. Two ends agree when their major versions are equal; minors are only shown.
struct channel_type_t {
  std::string name;
  std::uint32_t version_major = 0;
  std::uint32_t version_minor = 0;
};

// "3.2" for major 3, minor 2.
std::string version_string(const channel_type_t& type);

// The opening side: the data of its channel-open request, and the check of the
// accepting side's answer.
std::string make_client_properties(const channel_type_t& type);
std::exception_ptr check_uplink_properties(const channel_type_t& type, boost::asio::const_buffer data);

// The accepting side: the check of the request data, and the data of its
// confirmation.
std::exception_ptr check_client_properties(const channel_type_t& type, boost::asio::const_buffer data);
std::string make_uplink_properties(const channel_type_t& type);

}  // namespace vx::channel
