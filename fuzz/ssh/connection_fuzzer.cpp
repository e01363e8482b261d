// The connection layer fed a hostile peer's messages, interleaved with what
// an owner does (opening, reading, writing, closing channels, answering
// requests). The input is a script: each step either delivers a payload (raw
// or built around channel ids that tend to exist) or acts locally. A peer's
// violation must end the connection through the transport's error path;
// anything escaping, and any memory error, is a finding.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include "ssh/connection.hpp"
#include "ssh/connection_test_util.hpp"       // tests/ssh
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh

namespace {

using namespace zt::ssh;
namespace peer = zt::ssh::test::peer;

struct input_t {
  const std::uint8_t* data;
  std::size_t size;

  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint32_t u16() { return std::uint32_t{byte()} << 8 | byte(); }
  std::uint32_t u32() { return u16() << 16 | u16(); }
  std::string bytes(std::size_t length) {
    if (length > size) length = size;
    std::string out(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
    return out;
  }
};

struct owner_t {
  std::vector<std::unique_ptr<connection::channel_t>> channels;
  std::vector<zt::ssh::test::recording_delegate_t::global_request_t> globals;
  std::string read_buffer = std::string(4096, '\0');
  std::string write_buffer = std::string(70000, 'w');
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input_t in{data, size};
  boost::asio::io_context io;
  auto state = std::make_shared<zt::ssh::test::fake_transport_layer_t::state_t>();
  owner_t owner;
  zt::ssh::test::recording_delegate_t delegate;
  delegate.on_channel = [&](zt::ssh::test::recording_delegate_t::channel_request_t& request) {
    auto channel = request.reply(request.type.empty() ? 0 : request.type[0] % 3, "",
                                 "", connection::channel_params_t(4096 + request.type.size(), 1024));
    if (channel) owner.channels.push_back(std::move(channel));
  };
  delegate.on_global = [&](zt::ssh::test::recording_delegate_t::global_request_t& request) {
    owner.globals.push_back(request);
  };
  auto connection = std::make_unique<connection::connection_t>(
      io, std::make_unique<zt::ssh::test::fake_transport_layer_t>(state));
  connection->start(&delegate);

  while (in.size > 0 && state->requests > 0) {
    const std::uint8_t op = in.byte();
    const std::uint32_t id = in.byte() % 4;
    std::string payload;
    switch (op % 16) {
      case 0: payload = in.bytes(in.u16()); break;
      case 1: payload = peer::open(in.bytes(in.byte() % 4), in.u32(), in.u16(), in.u16(), in.bytes(in.byte() % 8)); break;
      case 2: payload = peer::data(id, in.bytes(in.u16())); break;
      case 3: payload = peer::extended(id, in.byte() % 3, in.bytes(in.u16())); break;
      case 4: payload = peer::window_adjust(id, in.u32()); break;
      case 5: payload = peer::eof(id); break;
      case 6: payload = peer::close(id); break;
      case 7: payload = peer::request(id, in.bytes(in.byte() % 8), in.byte() & 1); break;
      case 8: payload = (in.byte() & 1) ? peer::success(id) : peer::failure(id); break;
      case 9: payload = peer::global_request(in.bytes(in.byte() % 8), in.byte() & 1, in.bytes(in.byte() % 8)); break;
      case 10: payload = (in.byte() & 1) ? std::string(1, '\x51') : std::string(1, '\x52'); break;
      case 11: payload = peer::confirmation(id, in.u32(), in.u32(), in.u16()); break;
      case 12: payload = peer::open_failure(id, in.u32(), in.bytes(in.byte() % 8)); break;
      case 13: {  // the owner acts on a channel
        if (owner.channels.empty()) break;
        auto& channel = owner.channels[in.byte() % owner.channels.size()];
        if (!channel) break;
        switch (in.byte() % 6) {
          case 0: channel.reset(); break;
          case 1: channel->async_read_some(owner.read_buffer.data(), in.u16() % owner.read_buffer.size(), [](auto, auto) {}); break;
          case 2: channel->async_write_some({boost::asio::buffer(owner.write_buffer.data(), in.u16())}, [](auto, auto) {}); break;
          case 3: channel->send_request("exec", "x", (in.byte() & 1) ? std::function<void(bool)>([](bool) {}) : nullptr); break;
          case 4: channel->open_subchannel(in.byte() % 3); break;
          case 5: {
            auto* stream = channel->subchannel(in.byte() % 3);
            if (stream) stream->async_read_some(owner.read_buffer.data(), 16, [](auto, auto) {});
            break;
          }
        }
        break;
      }
      case 14: {  // the owner opens a channel or answers a global request
        if (in.byte() & 1) {
          connection->open_channel({"t", "", connection::channel_params_t(in.u16(), 1 + in.u16())},
                                   [&owner](unsigned, std::string, boost::asio::const_buffer,
                                            std::unique_ptr<connection::channel_t> channel) {
                                     if (channel) owner.channels.push_back(std::move(channel));
                                   });
        } else if (!owner.globals.empty()) {
          owner.globals[in.byte() % owner.globals.size()].reply(in.byte() & 1, "r");
        }
        break;
      }
      case 15: connection->send_global_request("g", {}, [](bool, boost::asio::const_buffer) {}); break;
    }
    if (!payload.empty() || op % 16 == 0) {
      zt::ssh::test::fake_transport_layer_t::deliver(state, payload);
    }
    io.poll();
  }
  owner.channels.clear();
  connection.reset();
  io.poll();
  return 0;
}
