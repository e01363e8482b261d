/*
 * Drives the packet layer over loopback TCP, either between two transport_impl_t objects or from a
 * raw socket that writes hand-made bytes. Each layer sits on a buffered_io_t over a tapped socket
 * that records what was written, and reports packets, errors and limits to a recorder. One
 * receive() asks for one packet, so a test that wants a steady flow must ask again after each.
 * Everything runs on the test's own thread, and nothing moves on unless run_until or settle runs
 * the loop.
 */
#include "ssh/transport_impl.hpp"

#include "ssh/error.hpp"
#include "ssh/log.hpp"
#include "ssh/packet_test_util.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace zt::ssh::transport {
namespace {

using zt::ssh::test::fixed_keys;
using zt::ssh::test::recorder_t;
using zt::ssh::test::tap;
using zt::ssh::test::tcp_pair;
using zt::ssh::test::uint32_at;

// Capacity handed to buffered_io_t. A packet has to fit into it whole, which sets the largest
// payload tested below.
constexpr std::size_t buffer_size = 65536;

// Runs the loop until done() holds; fails the test after ten seconds.
void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An earlier run may have left the context stopped, in which case run_one_for would return at
  // once without doing anything.
  io.restart();
  while (!done()) {
    // A fatal assertion returns from this helper only; the calling test goes on after it.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
    // The short wait lets the condition and the deadline be looked at again even when no handler
    // becomes ready.
    io.run_one_for(std::chrono::milliseconds(50));
  }
}

// Lets everything that is ready (and the loopback socket) settle.
void settle(boost::asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::milliseconds(30));
}

// Members are destroyed in reverse order, so transport goes before the recorder it holds a pointer
// to. Keep transport last.
struct endpoint_t {
  std::shared_ptr<std::string> written = std::make_shared<std::string>();
  recorder_t recorder;
  std::unique_ptr<transport_impl_t> transport;

  // read_chunk caps how many bytes one read may return; the default sets no cap. The string
  // written is shared with the tap, so a test can look at the wire bytes while the connection is
  // in use.
  void attach(boost::asio::io_context& io, std::unique_ptr<boost::asio::ip::tcp::socket> socket,
              std::size_t read_chunk = SIZE_MAX) {
    auto buffered = std::make_shared<io::buffered_io_t>(io, tap(std::move(socket), read_chunk, written), buffer_size);
    transport = std::make_unique<transport_impl_t>(buffered, &recorder);
  }
};

// Two packet layers over one loopback connection.
struct link_t {
  explicit link_t(std::size_t b_read_chunk = SIZE_MAX) {
    auto [sa, sb] = tcp_pair(io);
    a.attach(io, std::move(sa));
    b.attach(io, std::move(sb), b_read_chunk);
  }
  // Each side gets its own key objects, because cipher state moves on with every packet. Call it
  // when no packet is under way: bytes sealed under the old keys cannot be read with the new ones.
  void keys(const std::string& cipher, const std::string& mac) {
    a.transport->take_new_keys(fixed_keys(cipher, mac));
    b.transport->take_new_keys(fixed_keys(cipher, mac));
  }
  // b receives every packet as it comes.
  void keep_receiving() {
    // Posting lets on_packet return before the next receive(), which ends the validity of the
    // payload being delivered. The hook holds this, so the link must stay where it was built.
    b.recorder.on_packet_hook = [this] { boost::asio::post(io, [this] { b.transport->receive(); }); };
    b.transport->receive();
  }
  // Declared before both endpoints so that it outlives their sockets.
  boost::asio::io_context io;
  endpoint_t a;
  endpoint_t b;
};

TEST(transport_impl, framing_sizes_on_the_wire) {
  link_t link;
  link.keep_receiving();

  link.a.transport->send(std::string(1, 'a'));
  run_until(link.io, [&] { return link.b.recorder.packets.size() == 1; });
  // Without keys a packet is padded to a multiple of 8 with at least 4 bytes. 4 + 1 + 1 = 6 would
  // need 2, too few, so 10 are added: 16 on the wire, with a length field of 1 + 1 + 10 = 12.
  ASSERT_EQ(link.a.written->size(), 16u);
  EXPECT_EQ(uint32_at(*link.a.written, 0), 12u);
  EXPECT_EQ((*link.a.written)[4], 10);

  link.a.transport->send("abc");
  run_until(link.io, [&] { return link.b.recorder.packets.size() == 2; });
  // Here 4 + 1 + 3 = 8 is already a multiple, but padding may not be left out, so a full 8 bytes
  // follow.
  ASSERT_EQ(link.a.written->size(), 32u);
  EXPECT_EQ(uint32_at(*link.a.written, 16), 12u);
  EXPECT_EQ((*link.a.written)[20], 8);

  link.keys("aes128-ctr", "hmac-sha1");
  link.a.transport->send(std::string(27, 'x'));
  run_until(link.io, [&] { return link.b.recorder.packets.size() == 3; });
  // With 16-byte blocks, 4 + 1 + 27 = 32 gets 16 bytes of padding, making 48, and the 20-byte MAC
  // follows: 68.
  EXPECT_EQ(link.a.written->size(), 32u + 68u);
  EXPECT_EQ(link.b.recorder.packets, (std::vector<std::string>{"a", "abc", std::string(27, 'x')}));

  // The header of the last packet, read back with the receiving keys.
  auto keys = fixed_keys("aes128-ctr", "hmac-sha1");
  std::string last = link.a.written->substr(32);
  // A fresh cipher starts at the first byte sent under the new keys, offset 32. The MAC after the
  // 48 bytes is not encrypted. The length must read 1 + 27 + 16 = 44.
  keys.in_cipher->decrypt(last.data(), 48);
  EXPECT_EQ(uint32_at(last, 0), 44u);
  EXPECT_EQ(last[4], 16);
  EXPECT_TRUE(link.b.recorder.errors.empty());
  EXPECT_TRUE(link.a.recorder.errors.empty());
  EXPECT_GE(link.a.recorder.drained, 1);
}

TEST(transport_impl, send_limit_counts_wire_bytes_and_fires_once_per_arming) {
  std::vector<std::string> lines;
  set_log_level(log_packet, 3);
  set_log_handler([&](const std::string& line) {
    if (line.rfind("Transport: send limit", 0) == 0) lines.push_back(line);
  });
  link_t link;
  link.keys("aes128-ctr", "hmac-sha1");
  link.keep_receiving();
  // Each packet takes 68 bytes. The first leaves 100 - 68 = 32, the value logged below; the second
  // goes past the limit and fires; the third finds nothing armed.
  link.a.transport->set_send_limit(100);
  link.a.transport->send(std::string(27, 'x'));
  EXPECT_EQ(link.a.recorder.limits_reached, 0);
  link.a.transport->send(std::string(27, 'y'));
  EXPECT_EQ(link.a.recorder.limits_reached, 1);
  link.a.transport->send(std::string(27, 'z'));
  EXPECT_EQ(link.a.recorder.limits_reached, 1);
  run_until(link.io, [&] { return link.b.recorder.packets.size() == 3; });
  // The handler refers to the local vector lines, so it must be removed before the test ends.
  set_log_handler({});
  set_log_level(log_packet, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"Transport: send limit is 32"});

  // Exactly used up counts as reached; 0 disarms.
  link.a.transport->set_send_limit(68);
  link.a.transport->send(std::string(27, 'x'));
  EXPECT_EQ(link.a.recorder.limits_reached, 2);
  link.a.transport->set_send_limit(69);
  link.a.transport->set_send_limit(0);
  // Two packets make 136 bytes and would have used up the 69 if the limit were still armed.
  link.a.transport->send(std::string(27, 'x'));
  link.a.transport->send(std::string(27, 'x'));
  EXPECT_EQ(link.a.recorder.limits_reached, 2);
}

TEST(transport_impl, one_byte_at_a_time_across_a_change_of_keys) {
  link_t link(1);
  link.keep_receiving();
  // Covers an empty payload, sizes on both sides of a 16-byte block, and packets that take
  // thousands of one-byte reads.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 100, 5000, 32768};
  std::vector<std::string> sent;
  for (std::size_t n : sizes) {
    std::string payload(n, '\0');
    // The pattern depends on position and size, so shifted or swapped bytes show up. For n = 17 it
    // starts 17, 30, 43.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 13 + n);
    sent.push_back(payload);
    link.a.transport->send(payload);
  }
  // The receiver must have taken all plain packets before the keys change, or it would try to
  // decrypt them.
  run_until(link.io, [&] { return link.b.recorder.packets.size() == sent.size(); });
  link.keys("3des-cbc", "hmac-sha1-96");
  // Loops over a copy, because push_back may reallocate sent and invalidate the iterators.
  for (const auto& payload : std::vector<std::string>(sent)) {
    sent.push_back(payload);
    link.a.transport->send(payload);
  }
  run_until(link.io, [&] { return link.b.recorder.packets.size() == sent.size(); });
  EXPECT_EQ(link.b.recorder.packets, sent);
  EXPECT_TRUE(link.b.recorder.errors.empty());
}

TEST(transport_impl, back_to_back_packets_one_per_receive) {
  link_t link;
  link.keys("aes256-ctr", "hmac-sha1");
  packet_codec_t sizer;
  // A second codec with the same keys works out the wire size independently. Each payload of 8 or
  // 9 bytes becomes a 32-byte packet plus a 20-byte MAC, so 20 packets take 1040 bytes.
  sizer.take_new_keys(fixed_keys("aes256-ctr", "hmac-sha1"));
  std::size_t wire_size = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string payload = "packet " + std::to_string(i);
    link.a.transport->send(payload);
    wire_size += sizer.seal(payload, std::string(sizer.padding_length(payload.size()), '\0')).size();
  }
  // All of them are on their way before the first receive.
  run_until(link.io, [&] { return link.a.written->size() == wire_size; });
  settle(link.io);
  for (std::size_t i = 1; i <= 20; ++i) {
    link.b.transport->receive();
    run_until(link.io, [&] { return link.b.recorder.packets.size() == i; });
    // Gives the layer a chance to deliver too much. The count must still be i, although the
    // following packets have already arrived.
    settle(link.io);
    ASSERT_EQ(link.b.recorder.packets.size(), i);
    EXPECT_EQ(link.b.recorder.packets.back(), "packet " + std::to_string(i - 1));
  }
  EXPECT_TRUE(link.b.recorder.errors.empty());
}

TEST(transport_impl, payload_stays_valid_until_the_next_receive) {
  link_t link;
  link.keys("aes128-ctr", "hmac-sha1");
  const char* seen = nullptr;
  std::size_t seen_size = 0;
  // A local struct cannot use the function's variables directly, so it reaches seen and seen_size
  // through pointers. The raw payload pointer is kept on purpose, to read it after the callback
  // has returned.
  struct capture_t : recorder_t {
    const char** data;
    std::size_t* size;
    void on_packet(const char* payload, std::size_t n) override {
      *data = payload;
      *size = n;
      recorder_t::on_packet(payload, n);
    }
  } capture;
  capture.data = &seen;
  capture.size = &seen_size;
  link.b.transport->set_delegate(&capture);
  link.a.transport->send("first payload");
  link.a.transport->send("second payload");
  link.b.transport->receive();
  run_until(link.io, [&] { return capture.packets.size() == 1; });
  // The second packet arrives in this time and must not overwrite the first, since receive() has
  // not been called again.
  settle(link.io);
  EXPECT_EQ(std::string(seen, seen_size), "first payload");
  link.b.transport->receive();
  run_until(link.io, [&] { return capture.packets.size() == 2; });
  EXPECT_EQ(std::string(seen, seen_size), "second payload");
}

// Writes raw bytes where a packet layer listens.
struct raw_link_t {
  raw_link_t() {
    auto [sa, sb] = tcp_pair(io);
    raw = std::move(sa);
    b.attach(io, std::move(sb));
  }
  void write(std::string bytes) {
    auto data = std::make_shared<std::string>(std::move(bytes));
    // async_write does not copy the bytes, so the handler holds the shared string until the write
    // is done. Its error is ignored, because the layer may close the connection before taking
    // everything.
    boost::asio::async_write(*raw, boost::asio::buffer(*data), [data](const boost::system::error_code&, std::size_t) {});
  }
  boost::asio::io_context io;
  std::unique_ptr<boost::asio::ip::tcp::socket> raw;
  endpoint_t b;
};

bool peer_sees_end(raw_link_t& link) {
  bool ended = false;
  auto buffer = std::make_shared<std::array<char, 4096>>();
  // Reads and discards until an error comes, passing itself on by reference. That is valid because
  // run_until keeps this frame alive while the loop runs.
  std::function<void(const boost::system::error_code&, std::size_t)> on_read;
  on_read = [&](const boost::system::error_code& error, std::size_t) {
    if (error) {
      // Closing a socket with unread bytes makes TCP send a reset, so that counts as an end as
      // well. Any other error leaves ended false and the wait times out.
      ended = error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
      return;
    }
    link.raw->async_read_some(boost::asio::buffer(*buffer), on_read);
  };
  link.raw->async_read_some(boost::asio::buffer(*buffer), on_read);
  run_until(link.io, [&] { return ended; });
  return ended;
}

TEST(transport_impl, a_flipped_bit_anywhere_fails_and_ends_the_connection) {
  std::string good;
  {
    packet_codec_t sender;
    sender.take_new_keys(fixed_keys("aes128-ctr", "hmac-sha1"));
    good = sender.seal(std::string(27, 'x'), std::string(16, '\x33'));
  }
  ASSERT_EQ(good.size(), 68u);
  // One fresh connection for each of the 68 * 8 = 544 bits, as the layer cannot be used again
  // after an error.
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    raw_link_t link;
    link.b.transport->take_new_keys(fixed_keys("aes128-ctr", "hmac-sha1"));
    std::string wire = good;
    // Bit 35, for example, is byte 4 with mask 8.
    wire[bit / 8] = static_cast<char>(wire[bit / 8] ^ (1 << (bit % 8)));
    // What follows on the connection: enough for any length the flip makes.
    link.write(wire + std::string(buffer_size, '\0'));
    link.b.transport->receive();
    run_until(link.io, [&] { return !link.b.recorder.errors.empty(); });
    EXPECT_TRUE(link.b.recorder.packets.empty());
    ASSERT_EQ(link.b.recorder.errors.size(), 1u);
    const auto error = link.b.recorder.errors[0];
    // From bit 32 on the length is intact, so the MAC is checked over the right bytes and fails.
    // Byte 4 is the padding length: a mac_error there too means the MAC is checked before the
    // padding.
    if (bit >= 32) {
      EXPECT_EQ(error, make_error_code(mac_error));
    } else {
      // In counter mode a flip changes the same bit of the plain length. Bit 7 makes it far too
      // large, a protocol error. Bit 28 turns 44 into 60, and 4 + 60 = 64 is still whole blocks,
      // so the damage is left for the MAC to find.
      EXPECT_TRUE(error == make_error_code(mac_error) || error == make_error_code(protocol_error)) << error;
    }
    // The owner answers an error by stopping the layer; the peer sees the end.
    link.b.transport->stop();
    EXPECT_TRUE(peer_sees_end(link));
    // Neither stop() nor the closing may report a second error.
    EXPECT_EQ(link.b.recorder.errors.size(), 1u);
  }
}

// A bad length in a CBC packet is not answered at once: the layer reads on
// for a while, so that the peer cannot learn from the timing which lengths
// the check refused. In counter mode nothing is to be learned that way.
TEST(transport_impl, with_cbc_a_bad_length_is_answered_only_after_more_bytes) {
  struct case_t {
    const char* cipher;
    bool at_once;
  };
  for (const case_t c : {case_t{"aes128-ctr", true}, case_t{"3des-cbc", false}}) {
    SCOPED_TRACE(c.cipher);
    std::string good;
    {
      packet_codec_t sender;
      sender.take_new_keys(fixed_keys(c.cipher, "hmac-sha1"));
      // The padding depends on the cipher's block size, so the codec is asked for it.
      good = sender.seal(std::string(27, 'x'), std::string(sender.padding_length(27), '\x33'));
    }
    raw_link_t link;
    link.b.transport->take_new_keys(fixed_keys(c.cipher, "hmac-sha1"));
    // Sixteen bytes are one AES block or two 3DES blocks, enough to decrypt the length.
    std::string block = good.substr(0, 16);
    // The top bit of the length, or the whole first block in CBC: a length far too large.
    block[0] = static_cast<char>(block[0] ^ 0x80);
    link.write(block);
    link.b.transport->receive();
    if (c.at_once) {
      // With no byte more than the block.
      run_until(link.io, [&] { return !link.b.recorder.errors.empty(); });
      settle(link.io);
      ASSERT_EQ(link.b.recorder.errors.size(), 1u);
    } else {
      settle(link.io);
      // No error while the connection is quiet; the zeros written next give the layer the further
      // bytes it waits for.
      EXPECT_TRUE(link.b.recorder.errors.empty());
      link.write(std::string(buffer_size, '\0'));
      run_until(link.io, [&] { return !link.b.recorder.errors.empty(); });
    }
    EXPECT_EQ(link.b.recorder.errors[0], make_error_code(protocol_error));
    EXPECT_TRUE(link.b.recorder.packets.empty());
  }
}

TEST(transport_impl, size_limit_of_the_receive_buffer) {
  link_t link;
  link.keep_receiving();
  // The largest payload that fits: 4 + 1 + 65527 + 4 = 65536. One byte more needs at least 65537,
  // over the limit even before rounding up to a block.
  link.a.transport->send(std::string(65527, 'b'));
  run_until(link.io, [&] { return link.b.recorder.packets.size() == 1; });
  EXPECT_EQ(link.a.written->size(), 65536u);
  EXPECT_EQ(link.b.recorder.packets[0].size(), 65527u);
  link.a.transport->send(std::string(65528, 'b'));
  run_until(link.io, [&] { return !link.b.recorder.errors.empty(); });
  EXPECT_EQ(link.b.recorder.errors[0], make_error_code(protocol_error));
  EXPECT_EQ(link.b.recorder.packets.size(), 1u);

  raw_link_t raw;
  // The length is 0xfffffffc. Adding its own 4 bytes in 32 bits gives 0, so a check that wraps
  // would let it through. The explicit 8 keeps the zero bytes in the string.
  raw.write(std::string("\xff\xff\xff\xfc\x04\0\0\0", 8));
  raw.b.transport->receive();
  run_until(raw.io, [&] { return !raw.b.recorder.errors.empty(); });
  EXPECT_EQ(raw.b.recorder.errors[0], make_error_code(protocol_error));
}

TEST(transport_impl, padding_not_smaller_than_length_is_a_protocol_error) {
  raw_link_t link;
  // The bad packet, then a good one that must not be delivered either.
  link.write(std::string("\0\0\0\x0c\x0c", 5) + std::string(11, 'z') + std::string("\0\0\0\x0c\x0a", 5) + "a" +
             std::string(10, 'p'));
  link.b.transport->receive();
  run_until(link.io, [&] { return !link.b.recorder.errors.empty(); });
  EXPECT_EQ(link.b.recorder.errors[0], make_error_code(protocol_error));
  // Asking again after the error must neither go on to the good packet nor report a second error.
  link.b.transport->receive();
  settle(link.io);
  EXPECT_TRUE(link.b.recorder.packets.empty());
  EXPECT_EQ(link.b.recorder.errors.size(), 1u);
}

TEST(transport_impl, end_of_stream_reports_once_and_leaves_the_layer_inert) {
  std::vector<std::string> lines;
  set_log_level(log_packet, 1);
  set_log_handler([&](const std::string& line) { lines.push_back(line); });
  raw_link_t link;
  // A bare length field announcing 12 more bytes, so the stream ends in the middle of a packet.
  link.write(std::string("\0\0\0\x0c", 4));
  // Closes the sending direction only; the raw socket itself stays open.
  link.raw->shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  link.b.transport->receive();
  run_until(link.io, [&] { return !link.b.recorder.errors.empty(); });
  set_log_handler({});
  set_log_level(log_packet, 0);
  EXPECT_EQ(link.b.recorder.errors, std::vector<boost::system::error_code>{boost::asio::error::eof});
  EXPECT_EQ(lines, std::vector<std::string>{"Transport: IO error: " + link.b.recorder.errors[0].message()});
  // After the error these calls must do nothing: no second report, and no byte on the wire.
  link.b.transport->send("ignored");
  link.b.transport->receive();
  link.b.transport->stop();
  settle(link.io);
  EXPECT_EQ(link.b.recorder.errors.size(), 1u);
  EXPECT_EQ(*link.b.written, "");
}

TEST(transport_impl, an_openssl_failure_on_receive_ends_only_this_connection) {
  // The block size matches the sender's AES, so the layer gets as far as decrypting the first
  // block, where the exception is thrown.
  struct failing_cipher_t : in_cipher_t {
    std::uint8_t block_size() const override { return 16; }
    void decrypt(void*, std::size_t) override { throw std::runtime_error("EVP_Cipher: simulated"); }
  };
  link_t link;
  auto keys = fixed_keys("aes128-ctr", "hmac-sha1");
  keys.in_cipher = std::make_unique<failing_cipher_t>();
  link.b.transport->take_new_keys(std::move(keys));
  link.a.transport->take_new_keys(fixed_keys("aes128-ctr", "hmac-sha1"));
  link.a.transport->send("payload");
  link.b.transport->receive();
  run_until(link.io, [&] { return !link.b.recorder.errors.empty(); });
  EXPECT_TRUE(link.b.recorder.packets.empty());
  // The exception must not escape through the io_context's run; it reaches the delegate as an
  // ordinary io_error.
  EXPECT_EQ(link.b.recorder.errors[0], boost::system::errc::make_error_code(boost::system::errc::io_error));
}

TEST(transport_impl, destroyed_with_a_read_pending_calls_nothing) {
  link_t link;
  link.b.transport->receive();
  // Gets the read going, so that the layer is destroyed with an operation outstanding.
  settle(link.io);
  link.b.transport.reset();
  link.a.transport->send("late");
  settle(link.io);
  EXPECT_TRUE(link.b.recorder.packets.empty());
  EXPECT_TRUE(link.b.recorder.errors.empty());
  // Destroying the layer closed its socket: the other side reads the end.
  link.a.transport->receive();
  // Which error arrives is left open, since it may be an orderly end or a reset.
  run_until(link.io, [&] { return !link.a.recorder.errors.empty(); });
}

TEST(transport_impl, delegate_may_come_later) {
  boost::asio::io_context io;
  auto [sa, sb] = tcp_pair(io);
  recorder_t recorder;
  auto a = std::make_unique<transport_impl_t>(
      std::make_shared<io::buffered_io_t>(io, tap(std::move(sa)), buffer_size), nullptr);
  auto b = std::make_unique<transport_impl_t>(
      std::make_shared<io::buffered_io_t>(io, tap(std::move(sb)), buffer_size), nullptr);
  // The first packet uses up this limit while the delegate is null, so reporting it must cope with
  // having no one to tell.
  a->set_send_limit(1);
  a->send("no one listens yet");
  // Must come before receive(), or the packet would have no one to go to.
  b->set_delegate(&recorder);
  b->receive();
  run_until(io, [&] { return recorder.packets.size() == 1; });
  EXPECT_EQ(recorder.packets[0], "no one listens yet");
}

}  // namespace
}  // namespace zt::ssh::transport
