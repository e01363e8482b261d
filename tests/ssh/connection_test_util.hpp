#pragma once

// Helpers for the connection-layer tests: a recording channel sender, a
// recording connection delegate, payload builders for the peer's side, and
// data pumps that move a pseudo-random stream through a channel and digest
// what went out and what came in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/evp.h>

#include "ssh/channel_impl.hpp"
#include "ssh/connection.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/subchannel.hpp"

namespace zt::ssh::test {

// One message a channel handed to its sender.
struct sent_t {
  std::string kind;  // "data", "request", "reply", "eof", "adjust", "close"
  std::string data;  // data bytes, request type
  std::uint32_t value = 0;  // data type, window bytes, want reply, reply success
  std::string request_data;
};

// Takes the place of the connection below a channel. It only records, so no answer comes back
// unless the test feeds one to the channel.
class fake_sender_t final : public connection::channel_impl_t::delegate_t {
public:
  void send_data(std::string data, std::uint32_t type) override { sent.push_back({"data", std::move(data), type, {}}); }
  void send_request(const std::string& type, bool want_reply, const std::string& data) override {
    sent.push_back({"request", type, want_reply ? 1u : 0u, data});
  }
  void send_request_reply(bool success) override { sent.push_back({"reply", {}, success ? 1u : 0u, {}}); }
  void send_eof() override { sent.push_back({"eof", {}, 0, {}}); }
  void send_window_adjust(std::uint32_t bytes) override { sent.push_back({"adjust", {}, bytes, {}}); }
  void close() override { sent.push_back({"close", {}, 0, {}}); }

  // Reduces the record to the order of messages, for tests that don't care about their contents.
  std::vector<std::string> kinds() const {
    std::vector<std::string> result;
    for (const sent_t& s : sent) result.push_back(s.kind);
    return result;
  }

  std::vector<sent_t> sent;
};

// What one asynchronous operation reported.
struct outcome_t {
  bool done = false;
  boost::system::error_code error;
  std::size_t count = 0;
  int calls = 0;
};

// The handler shares ownership of the outcome, so an operation that completes after the test has
// dropped its pointer still writes to valid memory.
inline connection::subchannel_t::handler_t record_into(std::shared_ptr<outcome_t> outcome) {
  return [outcome](boost::system::error_code error, std::size_t count) {
    outcome->done = true;
    outcome->error = error;
    outcome->count = count;
    ++outcome->calls;
  };
}

// Payloads as the peer sends them.
namespace peer {

// Covers the messages that are just a number and a channel id: eof, close, success and failure.
inline std::string u32(unsigned char number, std::uint32_t a) {
  util::out_payload_t out;
  out.put_byte(number);
  out.put_uint32(a);
  return out.str();
}
inline std::string u32u32(unsigned char number, std::uint32_t a, std::uint32_t b) {
  util::out_payload_t out;
  out.put_byte(number);
  out.put_uint32(a);
  out.put_uint32(b);
  return out.str();
}
// `recipient` is the id on the receiving side, so tests pass the local id that the connection or
// channel under test chose.
inline std::string data(std::uint32_t recipient, const std::string& bytes) {
  util::out_payload_t out;
  out.put_byte(94);
  out.put_uint32(recipient);
  out.put_string(bytes);
  return out.str();
}
// Extended data carries a type code between the recipient and the bytes; otherwise it is laid out
// like data.
inline std::string extended(std::uint32_t recipient, std::uint32_t type, const std::string& bytes) {
  util::out_payload_t out;
  out.put_byte(95);
  out.put_uint32(recipient);
  out.put_uint32(type);
  out.put_string(bytes);
  return out.str();
}
inline std::string request(std::uint32_t recipient, const std::string& type, bool want_reply,
                           const std::string& bytes = "") {
  util::out_payload_t out;
  out.put_byte(98);
  out.put_uint32(recipient);
  out.put_string(type);
  out.put_bool(want_reply);
  // The type-specific part runs to the end of the payload and has no length of its own, so it goes
  // in raw. put_string would add a length prefix that the receiver would take for content.
  out.put_raw(bytes);
  return out.str();
}
// `sender` is the peer's own id for the channel. Every answer to this open has to be addressed to
// it.
inline std::string open(const std::string& type, std::uint32_t sender, std::uint32_t window,
                        std::uint32_t max_packet, const std::string& bytes = "") {
  util::out_payload_t out;
  out.put_byte(90);
  out.put_string(type);
  out.put_uint32(sender);
  out.put_uint32(window);
  out.put_uint32(max_packet);
  out.put_raw(bytes);
  return out.str();
}
// Carries two ids: `recipient` is ours, from the open we sent, and `sender` is the one the peer
// wants to see on our messages from now on.
inline std::string confirmation(std::uint32_t recipient, std::uint32_t sender, std::uint32_t window,
                                std::uint32_t max_packet, const std::string& bytes = "") {
  util::out_payload_t out;
  out.put_byte(91);
  out.put_uint32(recipient);
  out.put_uint32(sender);
  out.put_uint32(window);
  out.put_uint32(max_packet);
  out.put_raw(bytes);
  return out.str();
}
inline std::string open_failure(std::uint32_t recipient, std::uint32_t reason, const std::string& description) {
  util::out_payload_t out;
  out.put_byte(92);
  out.put_uint32(recipient);
  out.put_uint32(reason);
  out.put_string(description);
  // The SSH message ends with a language tag, which is left empty but must be present for the
  // payload to parse.
  out.put_string("");
  return out.str();
}
// Names no channel, because global requests concern the connection as a whole.
inline std::string global_request(const std::string& name, bool want_reply, const std::string& bytes = "") {
  util::out_payload_t out;
  out.put_byte(80);
  out.put_string(name);
  out.put_bool(want_reply);
  out.put_raw(bytes);
  return out.str();
}
inline std::string window_adjust(std::uint32_t recipient, std::uint32_t bytes) { return u32u32(93, recipient, bytes); }
inline std::string eof(std::uint32_t recipient) { return u32(96, recipient); }
inline std::string close(std::uint32_t recipient) { return u32(97, recipient); }
inline std::string success(std::uint32_t recipient) { return u32(99, recipient); }
inline std::string failure(std::uint32_t recipient) { return u32(100, recipient); }

}  // namespace peer

// A connection delegate that records everything and answers as told.
class recording_delegate_t : public connection::connection_t::delegate_t {
public:
  struct channel_request_t {
    std::string type;
    std::string data;
    // Returns the new channel when the request is accepted and null when it isn't, so the caller
    // becomes the owner.
    connection::connection_t::channel_reply_t reply;
  };
  struct global_request_t {
    std::string name;
    std::string data;
    connection::connection_t::global_reply_t reply;
  };

  void on_channel_request(const std::string& type, boost::asio::const_buffer data,
                          connection::connection_t::channel_reply_t reply) override {
    // The buffer is only a view, so the bytes are copied here, before the callback returns.
    channel_requests.push_back({type, std::string(static_cast<const char*>(data.data()), data.size()), reply});
    // The hook gets a reference into the vector. It must not use that reference after anything
    // that records another channel request, since the vector may then move its elements.
    if (on_channel) on_channel(channel_requests.back());
  }
  void on_global_request(const std::string& name, boost::asio::const_buffer data,
                         connection::connection_t::global_reply_t reply) override {
    global_requests.push_back({name, std::string(static_cast<const char*>(data.data()), data.size()), reply});
    // As with channel requests, the entry is stored first, so the hook may answer through it
    // straight away.
    if (on_global) on_global(global_requests.back());
  }
  void on_output_drained() override { ++drained; }
  void on_error(const boost::system::error_code& error) override {
    errors.push_back(error);
    // The error is already in the list when the hook runs, so a hook that destroys the connection
    // loses nothing from the record.
    if (on_error_hook) on_error_hook(error);
  }

  std::vector<channel_request_t> channel_requests;
  std::vector<global_request_t> global_requests;
  std::vector<boost::system::error_code> errors;
  int drained = 0;
  std::function<void(channel_request_t&)> on_channel;
  std::function<void(global_request_t&)> on_global;
  std::function<void(const boost::system::error_code&)> on_error_hook;
};

// SHA-256 of a byte stream fed in pieces.
class sha256_t {
public:
  sha256_t() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~sha256_t() { EVP_MD_CTX_free(context_); }
  sha256_t(const sha256_t&) = delete;
  sha256_t& operator=(const sha256_t&) = delete;

  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
  // Ends the digest and returns it as 64 lowercase hex digits. Call it once: the context would
  // need a new initialisation before it could take more data.
  std::string final() {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static const char* const hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      // The high four bits come first, so byte 0xA3 becomes "a3".
      text.push_back(hex[digest[i] >> 4]);
      text.push_back(hex[digest[i] & 15]);
    }
    return text;
  }

private:
  EVP_MD_CTX* context_;
};

// A reproducible pseudo-random byte stream (xorshift64*).
class pattern_t {
public:
  // Adding 1 makes seed 0 start from state 1. From a state of 0, xorshift would produce nothing
  // but zeros.
  explicit pattern_t(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Each group of up to 8 bytes takes a new word, and what is left of the last word is thrown
  // away. Two fills of 4 bytes therefore differ from one fill of 8. To get the same stream in
  // different pieces, every piece but the last must be a multiple of 8 long.
  void fill(char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; i += 8) {
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      const std::uint64_t word = state_ * 0x2545F4914F6CDD1Dull;
      const std::size_t n = std::min<std::size_t>(8, size - i);
      // Takes bytes from the low end by shifting, so the stream is the same whatever the byte
      // order of the machine.
      for (std::size_t k = 0; k < n; ++k) out[i + k] = static_cast<char>(word >> (8 * k));
    }
  }

private:
  std::uint64_t state_;
};

// Writes `total` pattern bytes through a stream with async_write_some until
// all went out, digesting them.
class stream_writer_t {
public:
  stream_writer_t(connection::subchannel_t& stream, std::uint64_t total, std::uint64_t seed,
                  std::size_t chunk = 256 * 1024)
      : stream_(&stream), total_(total), pattern_(seed), chunk_(chunk) {}
  // The stream may still hold a handler that captured `this`. The shared flag outlives the writer
  // and tells that handler to leave it alone.
  ~stream_writer_t() { *alive_ = false; }
  stream_writer_t(const stream_writer_t&) = delete;
  stream_writer_t& operator=(const stream_writer_t&) = delete;

  // `done` runs on success and on error alike, so check error() or finished() in it. With a total
  // of 0 it runs before start returns.
  void start(std::function<void()> done = {}) {
    done_ = std::move(done);
    next();
  }

  bool finished() const { return sent_ == total_; }
  std::uint64_t sent() const { return sent_; }
  const boost::system::error_code& error() const { return error_; }
  const std::string& digest() const { return digest_; }
  // True while a write has not completed, which lets a test see that the writer is held up, for
  // instance by a full window.
  bool waiting() const { return waiting_; }

private:
  void next() {
    if (sent_ == total_) {
      digest_ = sha_.final();
      if (done_) done_();
      return;
    }
    // Refills only when the whole chunk has been accepted, so the bytes of a write in progress are
    // never changed. Buffer and offset both start at 0, which makes the first call fill too.
    if (offset_ == buffer_.size()) {
      buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, total_ - sent_)));
      pattern_.fill(buffer_.data(), buffer_.size());
      // The chunk is digested once, when it is made, so partial writes don't count bytes twice.
      // The digest is finished only when sent_ reaches total_, and by then every digested byte has
      // gone out.
      sha_.update(buffer_.data(), buffer_.size());
      offset_ = 0;
    }
    // Set before the call, so that a handler run from within async_write_some would still have the
    // last word.
    waiting_ = true;
    stream_->async_write_some({boost::asio::buffer(buffer_.data() + offset_, buffer_.size() - offset_)},
                              [this, alive = alive_](boost::system::error_code error, std::size_t count) {
                                if (!*alive) return;
                                waiting_ = false;
                                if (error) {
                                  error_ = error;
                                  if (done_) done_();
                                  return;
                                }
                                // A write may take only part of what was offered. If 200 of 1000
                                // bytes go out, the next call offers the remaining 800 from offset
                                // 200.
                                offset_ += count;
                                sent_ += count;
                                next();
                              });
  }

  connection::subchannel_t* stream_;
  std::uint64_t total_;
  std::uint64_t sent_ = 0;
  pattern_t pattern_;
  std::size_t chunk_;
  std::string buffer_;
  std::size_t offset_ = 0;
  sha256_t sha_;
  std::string digest_;
  boost::system::error_code error_;
  bool waiting_ = false;
  std::function<void()> done_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Reads until `expected` bytes arrived (or the stream ends), digesting them;
// can be paused between reads.
class stream_reader_t {
public:
  stream_reader_t(connection::subchannel_t& stream, std::uint64_t expected, std::size_t read_size = 64 * 1024)
      : stream_(&stream), expected_(expected), buffer_(read_size, '\0') {}
  ~stream_reader_t() { *alive_ = false; }
  stream_reader_t(const stream_reader_t&) = delete;
  stream_reader_t& operator=(const stream_reader_t&) = delete;

  void start(std::function<void()> done = {}) {
    done_ = std::move(done);
    next();
  }
  // No new read is issued after the current one completes.
  void pause() { paused_ = true; }
  // Starts a read only if none is outstanding. One that was already under way when pause was
  // called carries on by itself through next(), and a second would share its buffer.
  void resume() {
    paused_ = false;
    if (!reading_ && !finished_) next();
  }

  bool finished() const { return finished_; }
  std::uint64_t received() const { return received_; }
  const boost::system::error_code& error() const { return error_; }
  const std::string& digest() const { return digest_; }

private:
  void next() {
    // The one place where pausing takes effect. The read before it has been digested and counted
    // already, so no data is lost.
    if (paused_) return;
    reading_ = true;
    stream_->async_read_some(buffer_.data(), buffer_.size(),
                             [this, alive = alive_](boost::system::error_code error, std::size_t count) {
                               if (!*alive) return;
                               reading_ = false;
                               // The end of the stream arrives here as an error too. Unlike the
                               // writer, the reader still finishes its digest, which covers the
                               // bytes received so far.
                               if (error) {
                                 error_ = error;
                                 finish();
                                 return;
                               }
                               sha_.update(buffer_.data(), count);
                               received_ += count;
                               // A read can bring more than was expected. The surplus has been
                               // digested as well, so a sender that sends too much shows up as a
                               // different digest.
                               if (received_ >= expected_) {
                                 finish();
                                 return;
                               }
                               next();
                             });
  }
  // Marks the reader finished before calling `done`, so a resume from inside the callback can't
  // start another read or finish the digest twice.
  void finish() {
    finished_ = true;
    digest_ = sha_.final();
    if (done_) done_();
  }

  connection::subchannel_t* stream_;
  std::uint64_t expected_;
  std::uint64_t received_ = 0;
  std::string buffer_;
  sha256_t sha_;
  std::string digest_;
  boost::system::error_code error_;
  bool paused_ = false;
  bool reading_ = false;
  bool finished_ = false;
  std::function<void()> done_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The digest of `total` pattern bytes, without a channel.
inline std::string pattern_digest(std::uint64_t total, std::uint64_t seed, std::size_t chunk = 256 * 1024) {
  pattern_t pattern(seed);
  sha256_t sha;
  std::string buffer;
  for (std::uint64_t done = 0; done < total;) {
    // The last piece is cut to what remains: a total of 600000 is made as 262144, 262144 and 75712
    // bytes.
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - done)));
    pattern.fill(buffer.data(), buffer.size());
    sha.update(buffer.data(), buffer.size());
    done += buffer.size();
  }
  return sha.final();
}

}  // namespace zt::ssh::test
