// Throughput of the packet layer with aes128-ctr + hmac-sha1 on 32 KiB
// payloads (encrypt+MAC on one side, decrypt+verify on the other), beside
// the ceiling of the same two OpenSSL primitives over the same bytes,
// measured in the same run. Prints each figure's ratio to the ceiling.

#include "ssh/algo_factory_client.hpp"
#include "ssh/buffered_io.hpp"
#include "ssh/default_algos.hpp"
#include "ssh/packet_codec.hpp"
#include "ssh/transport_impl.hpp"
#include "support/ratio_reporter.hpp"  // bench/support

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace zt::ssh;
using namespace zt::ssh::transport;

// The three benchmarks credit just these 32768 bytes per iteration, so header, padding and MAC
// cost time without raising the rate, and the results compare directly.
constexpr std::size_t payload_size = 32 * 1024;

// A fixed 64-byte pattern, long enough for the 16-byte AES key and the 20-byte HMAC key, which are
// both taken from its start.
const std::string& key_bytes() {
  static const std::string key = [] {
    std::string k(64, '\0');
    // The cast keeps the low eight bits: i = 1 gives 48, i = 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(i * 37 + 11);
    return k;
  }();
  return key;
}

// Both directions get the same key and IV, so what one set seals any other set can open. Each call
// builds new cipher objects, so two sides stay in step only if both start from fresh sets and
// process the same packets in order.
newkeys_t bench_keys() {
  algo_factory_client_t factory;
  add_default_algos(factory);
  // substr clips at the end of the string, so a request for more than 64 bytes would yield only
  // 64.
  key_source_t key = [](std::size_t n) { return key_bytes().substr(0, n); };
  key_source_t iv = [](std::size_t n) { return std::string(n, '\x42'); };
  newkeys_t keys;
  keys.in_cipher = factory.in_cipher_factory("aes128-ctr")(key, iv);
  keys.out_cipher = factory.out_cipher_factory("aes128-ctr")(key, iv);
  keys.in_mac = factory.mac_factory("hmac-sha1")(key);
  keys.out_mac = factory.mac_factory("hmac-sha1")(key);
  keys.in_compressor = factory.make_in_compressor("none");
  keys.out_compressor = factory.make_out_compressor("none");
  return keys;
}

std::string bench_payload() {
  std::string payload(payload_size, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  return payload;
}

// The ceiling: what OpenSSL itself does for these bytes, in the cheapest
// form, with no framing and no copies.
struct raw_direction_t {
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MAC_CTX* mac = nullptr;

  // Both directions start from the same key and IV. The 20-byte MAC key is set once here and kept
  // in the context for tag().
  explicit raw_direction_t(bool encrypt) {
    const auto* k = reinterpret_cast<const unsigned char*>(key_bytes().data());
    const std::string iv(16, '\x42');
    EVP_CipherInit_ex(cipher, EVP_aes_128_ctr(), nullptr, k, reinterpret_cast<const unsigned char*>(iv.data()),
                      encrypt ? 1 : 0);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac = EVP_MAC_CTX_new(hmac);
    // The context holds its own reference to the algorithm, so the fetched handle can go now.
    EVP_MAC_free(hmac);
    char digest[] = "SHA1";
    // A size of 0 makes OpenSSL take the length from the terminated string.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac, k, 20, params);
  }
  ~raw_direction_t() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(mac);
  }
  // Computes the MAC over a 4-byte number followed by the data, the layout SSH uses with its
  // packet sequence number. The number is fixed, which costs the same as a counting one.
  void tag(const unsigned char* data, std::size_t size, unsigned char* out) {
    static const unsigned char number[4] = {0, 0, 0, 1};
    std::size_t n = 0;
    // A null key restarts the MAC with the key and digest already set, avoiding a new key setup
    // per packet.
    EVP_MAC_init(mac, nullptr, 0, nullptr);
    EVP_MAC_update(mac, number, 4);
    EVP_MAC_update(mac, data, size);
    EVP_MAC_final(mac, out, &n, 20);
  }
  // Works in place, as CTR output is exactly as long as its input. The counter runs on between
  // calls, so the two directions must see equal amounts of data in the same order.
  void crypt(unsigned char* data, std::size_t size) {
    int n = 0;
    EVP_CipherUpdate(cipher, data, &n, data, static_cast<int>(size));
  }
};

void ceiling(benchmark::State& state) {
  raw_direction_t out(true);
  raw_direction_t in(false);
  // The bytes a packet of this payload protects: header, payload, padding.
  packet_codec_t sizer;
  // The padding depends on the cipher's block size, so the keys must be in place before
  // padding_length() is asked.
  sizer.take_new_keys(bench_keys());
  // The 5 is the 4-byte packet length plus the 1-byte padding length. With 16-byte blocks, 5 +
  // 32768 = 32773 needs at least 11 bytes of padding to reach 32784.
  const std::size_t plain_size = 5 + payload_size + sizer.padding_length(payload_size);
  std::string buffer = bench_payload();
  buffer.resize(plain_size);
  auto* data = reinterpret_cast<unsigned char*>(buffer.data());
  unsigned char sent[20];
  unsigned char computed[20];
  for (auto _ : state) {
    // SSH's order: the MAC covers the plaintext, then the data is encrypted. Decrypting restores
    // the buffer, so the next iteration starts from the same plaintext.
    out.tag(data, plain_size, sent);
    out.crypt(data, plain_size);
    in.crypt(data, plain_size);
    in.tag(data, plain_size, computed);
    if (CRYPTO_memcmp(sent, computed, 20) != 0) state.SkipWithError("MAC mismatch");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
}

// The packet layer's own work: seal on one side, open in place on the other.
void packet_codec(benchmark::State& state) {
  packet_codec_t sender;
  packet_codec_t receiver;
  sender.take_new_keys(bench_keys());
  receiver.take_new_keys(bench_keys());
  const std::string payload = bench_payload();
  // Computed once, as the payload length never changes; fixed filler keeps random generation out
  // of the figure.
  const std::string padding(sender.padding_length(payload.size()), '\x33');
  for (auto _ : state) {
    std::string wire = sender.seal(payload, padding);
    std::size_t total = 0;
    std::string_view opened;
    // The order matters: the first call sets total, which the second needs, and a true result from
    // either means refusal.
    if (receiver.open_first_block(wire.data(), 65536, total) || receiver.open_rest(wire.data(), total, opened)) {
      state.SkipWithError("packet refused");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
}

// A byte pipe in memory in place of the kernel: what one end writes, the
// other reads. Completions are posted like a socket's.
struct pipe_end_t : io::socket_t {
  boost::asio::io_context& io;
  std::string input;
  std::size_t read_offset = 0;
  pipe_end_t* peer = nullptr;
  char* pending_data = nullptr;
  std::size_t pending_size = 0;
  handler_t pending_read;

  explicit pipe_end_t(boost::asio::io_context& io) : io(io) {}

  // Holds one read at a time; the caller's buffer must stay valid until the handler runs. Bytes
  // may already be waiting, hence the immediate serve().
  void async_read_some(void* data, std::size_t size, handler_t handler) override {
    pending_data = static_cast<char*>(data);
    pending_size = size;
    pending_read = std::move(handler);
    serve();
  }
  // Copies everything into the peer's input before returning, so a write is never partial. The
  // peer must be set and alive.
  void async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) override {
    std::size_t n = 0;
    for (const auto& b : buffers) {
      peer->input.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    peer->serve();
    boost::asio::post(io, [handler = std::move(handler), n] { handler({}, n); });
  }
  void close() override {}

  // Called after a new read and after the peer's write, and acts only once both a read and bytes
  // are there. With 100 bytes waiting, a 40-byte read moves read_offset to 40; a later larger read
  // takes the other 60 and resets the buffer.
  void serve() {
    if (!pending_read || read_offset == input.size()) return;
    const std::size_t n = std::min(pending_size, input.size() - read_offset);
    std::memcpy(pending_data, input.data() + read_offset, n);
    read_offset += n;
    if (read_offset == input.size()) {
      input.clear();
      read_offset = 0;
    }
    // pending_read is emptied before the handler runs, so the handler can start the next read;
    // posting it avoids recursion between the two ends.
    boost::asio::post(io, [handler = std::exchange(pending_read, nullptr), n] { handler({}, n); });
  }
};

struct counter_t : transport_t::delegate_t {
  std::size_t packets = 0;
  void on_packet(const char*, std::size_t) override { ++packets; }
  void on_error(const boost::system::error_code&) override { failed = true; }
  void on_send_limit_reached() override {}
  void on_output_drained() override {}
  bool failed = false;
};

// The whole layer: transport_impl_t and the buffered I/O over the pipe.
void packet_layer(benchmark::State& state) {
  boost::asio::io_context io;
  auto end_a = std::make_unique<pipe_end_t>(io);
  auto end_b = std::make_unique<pipe_end_t>(io);
  // The raw peer pointers stay valid when the unique_ptrs are moved below, since the objects
  // themselves do not move.
  end_a->peer = end_b.get();
  end_b->peer = end_a.get();
  counter_t a_events;
  counter_t b_events;
  transport_impl_t a(std::make_shared<io::buffered_io_t>(io, std::move(end_a), 65536), &a_events);
  transport_impl_t b(std::make_shared<io::buffered_io_t>(io, std::move(end_b), 65536), &b_events);
  a.take_new_keys(bench_keys());
  b.take_new_keys(bench_keys());
  const std::string payload = bench_payload();
  for (auto _ : state) {
    // Comparing with this count tells when the packet sent in this iteration has arrived.
    const std::size_t before = b_events.packets;
    a.send(payload);
    b.receive();
    // The loop stops whenever it runs out of handlers.
    io.restart();
    // run_one() returns 0 when no handler is left; without this check a lost packet would spin the
    // loop forever.
    bool stalled = false;
    while (b_events.packets == before && !b_events.failed && !stalled) stalled = io.run_one() == 0;
    if (b_events.failed || stalled) {
      state.SkipWithError("packet refused");
      break;
    }
  }
  // The loop ends as soon as b has its packet, so other completions may still be queued; ready
  // ones run here while both transports exist.
  io.poll();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
}

BENCHMARK(ceiling)->Name("ceiling/evp_aes128_ctr+hmac_sha1/32KiB");
BENCHMARK(packet_codec)->Name("packet_codec/aes128-ctr+hmac-sha1/32KiB");
BENCHMARK(packet_layer)->Name("transport_impl/aes128-ctr+hmac-sha1/32KiB");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The counter that SetBytesProcessed() fills in.
  vx::bench::ratio_reporter_t reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ceiling_rate = 0;
  // A pass of its own finds the divisor first, so the table does not depend on the order of the
  // names.
  for (const auto& [name, rate] : reporter.rates) {
    if (name.rfind("ceiling/", 0) == 0) ceiling_rate = rate;
  }
  if (ceiling_rate > 0) {
    std::cout << "\nMB/s, ratio to the EVP ceiling (target >= 0.80)\n";
    for (const auto& [name, rate] : reporter.rates) {
      // MB are decimal: 2.0e9 bytes/s against a ceiling of 2.5e9 prints 2000.0 and 0.800. The
      // ceiling's own row shows 1.000.
      std::printf("  %-48s %9.1f MB/s  %.3f\n", name.c_str(), rate / 1e6, rate / ceiling_rate);
    }
  }
  benchmark::Shutdown();
  return 0;
}
