/*
 * Compiles the framed stream for local sockets in one place and builds it behind message_stream_t.
 */
#include "io/length_prefixed_message_stream.hpp"

namespace vx::io {

// The header's extern template declaration makes its includers link against this instantiation.
template class length_prefixed_message_stream_t<boost::asio::local::stream_protocol::socket>;

std::unique_ptr<message_stream_t> make_length_prefixed_stream(boost::asio::local::stream_protocol::socket&& socket) {
  return std::make_unique<length_prefixed_message_stream_t<boost::asio::local::stream_protocol::socket>>(
      std::move(socket));
}

}  // namespace vx::io
