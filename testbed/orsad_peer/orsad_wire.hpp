#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "io/message_stream.hpp"
#include "orsad_vexad_ipc.pb.h"

namespace google::protobuf {
class MessageLite;
}

namespace vx::testbed {

// One frame as it travels on the OrsaD socket: the body's length as 4 bytes,
// little-endian, then the body.
std::string frame(std::string_view body);
// A message framed without its required fields checked, so broken messages
// can be framed as well.
std::string frame(const google::protobuf::MessageLite& message);

// Strict parses of one frame body (required fields checked at every depth);
// a body that does not parse raises vx::io::protobuf_parse_error_t.
zt::VexaD2OrsadMessage parse_from_daemon(std::string_view body);
zt::Orsad2VexaDMessage parse_to_daemon(std::string_view body);

// The two ends of the socket that OrsaD hands the daemon: OrsaD's end as a
// length-prefixed message stream for an orsad_peer_t, the daemon's end as a
// plain socket (its descriptor goes to a child process, or into a stream of
// its own for an in-process tie).
struct socket_pair_t {
  std::unique_ptr<vx::io::message_stream_t> orsad_end;
  boost::asio::local::stream_protocol::socket daemon_end;
};
socket_pair_t make_socket_pair(boost::asio::io_context& io);

}  // namespace vx::testbed
