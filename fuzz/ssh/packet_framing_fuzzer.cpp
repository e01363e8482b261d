// Packet framing under hostile input: the pure codec and the packet layer
// over a scripted socket, with the "none" algorithms and with fixed keys.
//
// Input: byte 0 picks the algorithms, byte 1 the mode and the socket's read
// size, the rest is the peer's byte stream. In raw mode the stream goes on
// the wire as it is (so with keys almost everything fails the first MAC); in
// sealed mode it is plain framing, cut by its own length fields, which this
// target encrypts and tags with the peer's keys, so the fuzzer steers
// lengths, padding and payloads past the MAC.

#include "ssh/algo_factory_client.hpp"
#include "ssh/buffered_io.hpp"
#include "ssh/default_algos.hpp"
#include "ssh/fake_socket.hpp"
#include "ssh/packet_codec.hpp"
#include "ssh/transport_impl.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace zt::ssh::transport;

struct suite_t {
  const char* cipher;
  const char* mac;
};

const suite_t suites[] = {
    {nullptr, nullptr},
    {"aes128-ctr", "hmac-sha1"},
    {"3des-cbc", "hmac-sha1-96"},
    {"aes256-ctr", "none"},
};

bool make_keys(const suite_t& suite, newkeys_t& keys) {
  if (suite.cipher == nullptr) return false;
  algo_factory_client_t factory;
  add_default_algos(factory);
  mac::add_none(factory);
  key_source_t source = [](std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 29 + 3);
    return bytes;
  };
  keys.in_cipher = factory.in_cipher_factory(suite.cipher)(source, source);
  keys.out_cipher = factory.out_cipher_factory(suite.cipher)(source, source);
  keys.in_mac = factory.mac_factory(suite.mac)(source);
  keys.out_mac = factory.mac_factory(suite.mac)(source);
  keys.in_compressor = factory.make_in_compressor("none");
  keys.out_compressor = factory.make_out_compressor("none");
  return true;
}

// Protects plain framing the way a peer with these keys would.
std::string seal_stream(const suite_t& suite, const std::string& plain) {
  newkeys_t keys;
  std::unique_ptr<out_cipher_t> cipher;
  std::unique_ptr<mac_t> tag;
  if (make_keys(suite, keys)) {
    cipher = std::move(keys.out_cipher);
    tag = std::move(keys.out_mac);
  } else {
    cipher = std::make_unique<cipher::out::none_t>();
    tag = std::make_unique<mac::none_t>();
  }
  std::string wire;
  std::uint32_t sequence = 0;
  std::size_t at = 0;
  while (at < plain.size()) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4 && at + i < plain.size(); ++i) {
      length = length << 8 | static_cast<unsigned char>(plain[at + i]);
    }
    std::string frame = plain.substr(at, std::min<std::size_t>(plain.size() - at, std::uint64_t{length} + 4));
    at += frame.size();
    const std::string mac = tag->compute(sequence++, frame.data(), frame.size());
    cipher->encrypt(frame.data(), frame.size());
    wire += frame;
    wire += mac;
  }
  return wire;
}

// Opens packets one after the other from the front of the stream.
void run_codec(const suite_t& suite, std::string wire) {
  packet_codec_t codec;
  newkeys_t keys;
  if (make_keys(suite, keys)) codec.take_new_keys(std::move(keys));
  std::size_t at = 0;
  for (;;) {
    if (wire.size() - at < codec.first_block_size()) return;
    std::size_t total = 0;
    if (codec.open_first_block(wire.data() + at, 65536, total)) return;
    if (wire.size() - at < total) return;
    std::string_view payload;
    if (codec.open_rest(wire.data() + at, total, payload)) return;
    // The payload must lie inside the packet.
    if (payload.data() < wire.data() + at || payload.data() + payload.size() > wire.data() + at + total) __builtin_trap();
    at += total;
  }
}

struct delegate_t : transport_t::delegate_t {
  transport_t* transport = nullptr;
  boost::asio::io_context* io = nullptr;
  bool done = false;
  void on_packet(const char* payload, std::size_t size) override {
    // Touch every byte: the payload must be readable until the next receive.
    volatile char sink = 0;
    for (std::size_t i = 0; i < size; ++i) sink = static_cast<char>(sink ^ payload[i]);
    boost::asio::post(*io, [this] {
      if (!done) transport->receive();
    });
  }
  void on_error(const boost::system::error_code&) override { done = true; }
  void on_send_limit_reached() override {}
  void on_output_drained() override {}
};

void run_layer(const suite_t& suite, const std::string& wire, std::size_t read_chunk) {
  boost::asio::io_context io;
  auto state = std::make_shared<zt::ssh::test::fake_socket_state_t>();
  state->input = wire;
  state->eof = true;
  state->read_chunk = read_chunk;
  auto buffered = std::make_shared<zt::ssh::io::buffered_io_t>(
      io, std::make_unique<zt::ssh::test::fake_socket_t>(io, state), 65536);
  delegate_t delegate;
  transport_impl_t layer(buffered, &delegate);
  delegate.transport = &layer;
  delegate.io = &io;
  newkeys_t keys;
  if (make_keys(suite, keys)) layer.take_new_keys(std::move(keys));
  layer.receive();
  io.run();
  if (!delegate.done) __builtin_trap();  // the stream ends, so must the layer
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const suite_t& suite = suites[data[0] % 4];
  const bool sealed = data[1] & 1;
  const std::size_t read_chunk = (data[1] >> 1) == 0 ? SIZE_MAX : (data[1] >> 1);
  std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (sealed) stream = seal_stream(suite, stream);
  run_codec(suite, stream);
  run_layer(suite, stream, read_chunk);
  return 0;
}
