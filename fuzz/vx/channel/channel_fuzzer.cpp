// What a peer node controls on a channel: the channel-open data (the channel
// properties) and the bytes of the channel itself. The first byte picks the
// part: the property checks alone, the framing over a scripted channel cut
// into pieces of the input's choosing, or a stored link over a scripted
// transport that accepts channels with a channel acceptor and then receives
// channel data.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ssh/connection.hpp"
#include "ssh/connection_messages.hpp"
#include "ssh/error.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh
#include "vx/channel/channel_acceptor.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/link/fake_channel.hpp"  // tests/vx/link
#include "vx/link/link.hpp"
#include "vx/link/link_store.hpp"

namespace {

using namespace vx;

const channel::channel_type_t own_type{"fuzz@vexad.invalid", 1, 3};

void check_properties(const std::string& data) {
  channel::check_client_properties(own_type, boost::asio::buffer(data));
  channel::check_uplink_properties(own_type, boost::asio::buffer(data));
}

// Receives every message, then the end.
void receive_all(io::message_stream_t& stream, std::size_t& count) {
  stream.receive([&stream, &count](std::exception_ptr error, boost::asio::const_buffer message) {
    if (error) return;
    if (message.size() > io::max_message_size) __builtin_trap();
    ++count;
    receive_all(stream, count);
  });
}

void frame_over_channel(const std::string& input) {
  if (input.empty()) return;
  boost::asio::io_context io;
  auto script = std::make_shared<link::test::fake_channel_t::script_t>();
  script->read_sizes = {static_cast<std::size_t>(static_cast<unsigned char>(input[0])) + 1};
  link::link_t::stream_t stream(link::link_t::proxy_socket_t(std::make_unique<link::test::fake_channel_t>(io, script)));
  std::size_t count = 0;
  receive_all(stream, count);
  script->push(input.substr(1));
  script->end(zt::ssh::make_error_code(zt::ssh::end_of_channel_data));
  io.run();
}

class service_t final : public channel::channel_acceptor_t::delegate_t {
public:
  void on_channel_client(link::link_store_t::position_t, std::unique_ptr<io::message_stream_t> stream) override {
    streams.push_back(std::move(stream));
    receive_all(*streams.back(), received);
  }

  std::vector<std::unique_ptr<io::message_stream_t>> streams;
  std::size_t received = 0;
};

// Input: a 2-byte length and the properties of the channel open, then
// channel data in pieces, each a 1-byte length and the bytes.
void channel_on_a_link(const std::string& input) {
  using fake_transport_t = zt::ssh::test::fake_transport_layer_t;
  if (input.size() < 2) return;
  const std::size_t properties_size =
      (static_cast<std::size_t>(static_cast<unsigned char>(input[0])) << 8 | static_cast<unsigned char>(input[1])) %
      (input.size() - 1);
  const std::string properties = input.substr(2, properties_size);
  std::size_t at = 2 + properties_size;

  boost::asio::io_context io;
  auto state = std::make_shared<fake_transport_t::state_t>();
  link::link_store_t store(io);
  service_t service;
  {
    auto connection = std::make_unique<zt::ssh::connection::connection_t>(io, std::make_unique<fake_transport_t>(state));
    auto owned = std::make_unique<link::link_t>(io, std::move(connection));
    owned->name = "fuzz";
    store.add(link::node_id_t(1), std::move(owned));
  }
  channel::channel_acceptor_t acceptor(&service, io, store, own_type);
  auto deliver = [&](const std::string& payload) {
    if (state->requests == 0 || state->delegate == nullptr) return false;
    fake_transport_t::deliver(state, payload);
    io.restart();
    io.poll();
    return true;
  };
  if (!deliver(zt::ssh::connection::build_channel_open(own_type.name, 4, 0x30000, 0x8000, properties))) return;
  while (at < input.size()) {
    const std::size_t size = static_cast<unsigned char>(input[at++]);
    const std::string piece = input.substr(at, size);
    at += piece.size();
    if (!deliver(zt::ssh::connection::build_data(0, 0, piece))) break;
  }
  deliver(zt::ssh::connection::build_channel_message(97, 0));
  service.streams.clear();
  io.restart();
  io.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_properties(input);
      break;
    case 1:
      frame_over_channel(input);
      break;
    default:
      channel_on_a_link(input);
      break;
  }
  return 0;
}
