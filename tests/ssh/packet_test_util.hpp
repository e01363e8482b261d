#pragma once

// Helpers for tests of the packet layer: algorithm objects with fixed keys,
// connected loopback sockets, socket decorators that split reads and record
// writes, and a delegate that records what the layer reports.

#include "ssh/algo_factory_client.hpp"
#include "ssh/default_algos.hpp"
#include "ssh/newkeys.hpp"
#include "ssh/socket.hpp"
#include "ssh/socket_impl.hpp"
#include "ssh/transport.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zt::ssh::test {

// The big-endian 32-bit number at byte `at` of wire bytes.
inline std::uint32_t uint32_at(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Both directions from the same key material, so one end's "out" objects
// talk to another end's "in" objects.
inline transport::newkeys_t fixed_keys(const std::string& cipher, const std::string& mac, char seed = 'K') {
  transport::algo_factory_client_t factory;
  transport::add_default_algos(factory);
  transport::mac::add_none(factory);
  transport::key_source_t key = [seed](std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(seed + 7 * i);
    return bytes;
  };
  transport::key_source_t iv = [](std::size_t n) { return std::string(n, '\x42'); };
  transport::newkeys_t keys;
  keys.in_cipher = factory.in_cipher_factory(cipher)(key, iv);
  keys.out_cipher = factory.out_cipher_factory(cipher)(key, iv);
  keys.in_mac = factory.mac_factory(mac)(key);
  keys.out_mac = factory.mac_factory(mac)(key);
  keys.in_compressor = factory.make_in_compressor("none");
  keys.out_compressor = factory.make_out_compressor("none");
  return keys;
}

// Two connected TCP sockets on the loopback interface.
inline std::pair<std::unique_ptr<boost::asio::ip::tcp::socket>, std::unique_ptr<boost::asio::ip::tcp::socket>>
tcp_pair(boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto a = std::make_unique<tcp::socket>(io);
  auto b = std::make_unique<tcp::socket>(io);
  a->connect(acceptor.local_endpoint());
  acceptor.accept(*b);
  a->set_option(tcp::no_delay(true));
  b->set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// Passes everything to an inner socket, cutting reads to read_chunk bytes
// and keeping a copy of every byte written.
class tap_socket_t : public io::socket_t {
public:
  tap_socket_t(std::unique_ptr<io::socket_t> inner, std::size_t read_chunk, std::shared_ptr<std::string> written)
      : inner_(std::move(inner)), read_chunk_(read_chunk), written_(std::move(written)) {}

  void async_read_some(void* data, std::size_t size, handler_t handler) override {
    inner_->async_read_some(data, std::min(size, read_chunk_), std::move(handler));
  }
  void async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) override {
    // What the socket took is only known at completion.
    std::string pending;
    for (const auto& b : buffers) pending.append(static_cast<const char*>(b.data()), b.size());
    inner_->async_write_some(buffers, [written = written_, pending = std::move(pending), handler = std::move(handler)](
                                          const boost::system::error_code& error, std::size_t n) {
      if (written) written->append(pending, 0, n);
      handler(error, n);
    });
  }
  void close() override { inner_->close(); }

private:
  std::unique_ptr<io::socket_t> inner_;
  std::size_t read_chunk_;
  std::shared_ptr<std::string> written_;
};

inline std::unique_ptr<io::socket_t> tap(std::unique_ptr<boost::asio::ip::tcp::socket> socket,
                                         std::size_t read_chunk = SIZE_MAX,
                                         std::shared_ptr<std::string> written = nullptr) {
  return std::make_unique<tap_socket_t>(std::make_unique<io::socket_impl_t>(std::move(socket)), read_chunk,
                                        std::move(written));
}

// Records what a packet layer reports.
class recorder_t : public transport::transport_t::delegate_t {
public:
  void on_packet(const char* payload, std::size_t size) override {
    packets.emplace_back(payload, size);
    if (on_packet_hook) on_packet_hook();
  }
  void on_error(const boost::system::error_code& error) override { errors.push_back(error); }
  void on_send_limit_reached() override { ++limits_reached; }
  void on_output_drained() override { ++drained; }

  std::vector<std::string> packets;
  std::vector<boost::system::error_code> errors;
  int limits_reached = 0;
  int drained = 0;
  std::function<void()> on_packet_hook;
};

}  // namespace zt::ssh::test
