/*
 * Defines the default message filter, which answers process whatever the payload holds.
 */
#include "ssh/transport_layer.hpp"

namespace zt::ssh::transport {

const transport_layer_t::message_filter_t transport_layer_t::default_message_filter =
    [](boost::asio::const_buffer) { return transport_layer_t::process; };

}  // namespace zt::ssh::transport
