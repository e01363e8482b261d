#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "io/callback_wrapper.hpp"
#include "io/heap_return.hpp"
#include "io/message_size.hpp"
#include "io/message_stream.hpp"

namespace vx::io {

// Byte order of the length field. Every peer of the suite uses little-endian.
enum class endianness_t { little = 0 };

// What a stream that bounds its reads keeps of its read buffer between
// messages, outside any allowance: two FILE chunks and their framing, so that
// a steady flow of chunks reads into one buffer without a new allocation.
inline constexpr std::size_t read_buffer_keep = 64 * 1024;

// Frames: a 4-byte unsigned length, then that many bytes of body, nothing else.
// Stream is an Asio asynchronous read and write stream whose destruction closes
// it (and so aborts its pending operations).
//
// Reads and writes go step by step, each step's completion guarded by the alive
// flag, rather than through Asio's composed async_read/async_write: a handler
// may destroy the stream while a finished step of its other operation still
// waits in the loop's queue, and a composed operation would then carry on with
// the destroyed socket.
//
// A read takes what is ready, up to the room the read buffer has, so one read
// may bring several frames. A receive started from within a receive handler
// whose frame is here already completes as soon as that handler returns, up
// to max_ready_per_turn in a row; then the rest waits for a later turn, so
// that a peer with many frames ready cannot hold the loop.
template <class Stream, endianness_t Endianness = endianness_t::little>
class length_prefixed_message_stream_t : public message_stream_t, public util::callback_wrapper_t {
public:
  static constexpr std::size_t header_size = 4;
  // The read buffer's size before any message asks for more.
  static constexpr std::size_t initial_read_buffer_size = 4096;
  // Frames already read that are handed over in one turn of the loop.
  static constexpr std::size_t max_ready_per_turn = 16;

  // The read buffer is taken by the first read.
  explicit length_prefixed_message_stream_t(Stream&& stream) : stream_(std::move(stream)) {}

  length_prefixed_message_stream_t(const length_prefixed_message_stream_t&) = delete;
  length_prefixed_message_stream_t& operator=(const length_prefixed_message_stream_t&) = delete;

  void receive(receive_handler_t handler) override {
    receive_handler_ = std::move(handler);
    if (bounded_) release_read_buffer();
    reading_body_ = false;
    header_got_ = 0;
    // The handover under way goes on with this receive once its handler returns.
    if (handing_over_) return;
    if (begin_ == end_) return read_some();
    // Bytes read ahead: framed in a later turn, never inside this call.
    boost::asio::post(stream_.get_executor(), wrap([this] { take_read_ahead(); }));
  }

  void send(std::list<boost::asio::const_buffer> buffers, send_handler_t handler) override {
    for (const auto& buffer : buffers) {
      // A larger frame is one every peer rejects, and past 4 GiB the length
      // field could not even describe it: refuse before writing anything.
      if (buffer.size() > max_message_size) {
        boost::asio::post(stream_.get_executor(), wrap([handler = std::move(handler), size = buffer.size()] {
          handler(std::make_exception_ptr(
              std::runtime_error("Message size is too big to send: " + std::to_string(size))));
        }));
        return;
      }
    }
    send_handler_ = std::move(handler);
    if (buffers.empty()) {
      boost::asio::post(stream_.get_executor(), wrap([this] { finish_send(boost::system::error_code()); }));
      return;
    }
    // Sized first: the header buffers point into this vector.
    send_lengths_.reserve(buffers.size());
    for (const auto& buffer : buffers) send_lengths_.push_back(encode(static_cast<std::uint32_t>(buffer.size())));
    write_buffers_.reserve(2 * buffers.size());
    auto length = send_lengths_.begin();
    for (const auto& buffer : buffers) {
      write_buffers_.emplace_back(&*length++, header_size);
      write_buffers_.push_back(buffer);
    }
    write_next_ = 0;
    write_some();
  }

  boost::asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  void set_message_limit(std::size_t bytes) override { message_limit_ = std::min(bytes, max_message_size); }

  // How many bytes the reused read buffer holds now.
  std::size_t read_buffer_size() const { return read_buffer_size_; }

  // Whether a whole frame has been read ahead of the last message: the next
  // receive, started from within that message's handler, takes it in the
  // same turn, unless max_ready_per_turn were handed over in it already.
  bool message_at_hand() const {
    if (end_ - begin_ < header_size) return false;
    return end_ - begin_ - header_size >= decode(read_buffer_.get() + begin_);
  }

  // Between messages the stream holds no buffers: a read buffer is taken
  // once a message's header is whole, of the first size or as large as
  // what has arrived of a longer body, and given back with the write lists
  // once the message is done with and nothing was read ahead (with bytes
  // read ahead, it shrinks to what they need). For streams that many idle
  // peers hold (a link's channels), over a socket that reads a header alone
  // without copying the rest twice. Bounds the reads as a derived class's
  // read policy does.
  void give_back_when_idle() {
    give_back_ = true;
    bounded_ = true;
  }

protected:
  // Why a message of `length` bytes is refused as larger than any taken.
  static std::exception_ptr too_big(std::size_t length) {
    return std::make_exception_ptr(std::runtime_error("Received message size is too big: " + std::to_string(length)));
  }

  // What a derived class may add to bound the reads of its clients (see
  // local_client_stream_t). The hooks run on the stream's executor; none may
  // destroy the stream, except through fail_held_message.

  // The length of the next message has arrived; an exception refuses it.
  virtual std::exception_ptr on_message_length(std::size_t length) {
    static_cast<void>(length);
    return nullptr;
  }
  // The read buffer must grow from `from` bytes to `to`: false holds the
  // read until resume_read(), or ends the receive through
  // fail_held_message.
  virtual bool may_grow(std::size_t from, std::size_t to) {
    static_cast<void>(from);
    static_cast<void>(to);
    return true;
  }
  // Bytes of the receive under way arrived.
  virtual void on_bytes_read() {}
  // The receive under way ends, with a message or an error.
  virtual void on_receive_end() {}
  // A new receive starts: the last message is done with, and the read
  // buffer is back to what the stream keeps between messages.
  virtual void on_message_released() {}

  // A stream with a read policy: each receive starts with a buffer of at
  // most read_buffer_keep bytes, so that only a message under way holds
  // more.
  void bound_reads() { bounded_ = true; }
  // A body that needs more than the buffer holds grows it at once to the
  // body's length (the first size at least), not as the bytes arrive: for a
  // read policy that takes a message's whole length before it is read.
  void take_whole_bodies() { whole_bodies_ = true; }
  // What is still to come of the body a receive waits for and has room in
  // the read buffer already: 0 between messages and while its length is
  // still arriving.
  std::size_t body_room() const {
    if (!receive_handler_ || !reading_body_ || end_ - begin_ >= read_wanted_) return 0;
    return std::min(read_wanted_ - (end_ - begin_), read_buffer_size_ - end_);
  }
  bool receiving() const { return static_cast<bool>(receive_handler_); }
  // A receive waits for a message of which nothing has arrived, and no send
  // is under way: the stream holds nothing of its peer's or for it.
  bool between_messages() const {
    return receive_handler_ && header_got_ == 0 && begin_ == end_ && !reading_body_ && !send_handler_;
  }
  Stream& next_layer() { return stream_; }

  // Goes on with a read that may_grow held.
  void resume_read() {
    if (receive_handler_) read_some();
  }

  // Ends a receive that may_grow holds (no read is in progress) with
  // `error`, and closes the socket. The handler may destroy the stream.
  void fail_held_message(std::exception_ptr error) {
    close_socket();
    if (fail_receive(std::move(error))) hand_over();
  }

  // Ends a receive whose read is in progress: the socket is closed, and the
  // read then ends with `error` instead of being aborted. A receive about to
  // frame bytes read ahead ends with it too.
  void abort_read(std::exception_ptr error) {
    abort_error_ = std::move(error);
    close_socket();
  }

private:
  // The unwritten part of write_buffers_, cheap for Asio to copy into its operation.
  struct write_sequence_t {
    const boost::asio::const_buffer* first;
    const boost::asio::const_buffer* last;
    const boost::asio::const_buffer* begin() const { return first; }
    const boost::asio::const_buffer* end() const { return last; }
  };

  static std::uint32_t encode(std::uint32_t length) {
    std::uint32_t wire;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&wire);
    for (std::size_t i = 0; i < header_size; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
    return wire;
  }

  static std::uint32_t decode(const std::uint8_t* bytes) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < header_size; ++i) length |= std::uint32_t{bytes[i]} << (8 * i);
    return length;
  }

  void close_socket() {
    if constexpr (requires(Stream& s, boost::system::error_code& ec) { s.close(ec); }) {
      boost::system::error_code ignored;
      stream_.close(ignored);
    }
  }

  // What the bytes at hand make of the receive under way.
  enum class framed_t { message, failed, wanting };

  // Starts the read the frame under way needs. A frame's body is read into
  // the buffer from where it starts, its header apart: the first bytes of a
  // new frame go into the header, and what follows them fills the buffer
  // from its start, so that a message that arrives alone is read at the
  // buffer's start.
  void read_some() {
    if (!reading_body_) {
      // Every byte at hand went into the header.
      begin_ = end_ = 0;
      if (read_buffer_size_ == 0 && !give_back_ && !take_read_buffer(initial_read_buffer_size)) return;
      const std::array<boost::asio::mutable_buffer, 2> buffers{
          boost::asio::buffer(header_.data() + header_got_, header_size - header_got_),
          boost::asio::buffer(read_buffer_.get(), read_buffer_size_)};
      stream_.async_read_some(buffers, wrap([this](boost::system::error_code ec, std::size_t n) { on_read(ec, n); }));
      return;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    // A body that does not fit past where it starts moves to the start now,
    // so that the reads it still wants take all the room there is.
    if (begin_ != 0 && read_wanted_ > read_buffer_size_ - begin_) {
      std::memmove(read_buffer_.get(), read_buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Full, and the body not yet whole: the buffer grows.
    if (end_ == read_buffer_size_ && !grow_read_buffer()) return;
    stream_.async_read_some(boost::asio::buffer(read_buffer_.get() + end_, read_buffer_size_ - end_),
                            wrap([this](boost::system::error_code ec, std::size_t n) { on_read(ec, n); }));
  }

  // The buffer grows with what has arrived, doubling up to the announced
  // length: a header alone costs no more than the first size, whatever
  // length it announces.
  // Only a body that starts at the buffer's start makes it grow.
  bool grow_read_buffer() {
    if (whole_bodies_) return take_read_buffer(std::max(read_wanted_, initial_read_buffer_size));
    if (read_buffer_size_ == 0) return take_read_buffer(first_body_size());
    return take_read_buffer(std::min(read_wanted_, 2 * read_buffer_size_));
  }

  // A stream without a buffer takes one for the body, or its first part:
  // the first size, as a stream that keeps its buffer has, and more of a
  // longer body as far as the socket has it ready. A buffer only as large as
  // a short body would end the read at it: frames that follow one another
  // would each cost a buffer and reads of their own, and a busy stream half
  // its rate.
  std::size_t first_body_size() {
    std::size_t ready = 0;
    if constexpr (requires(Stream& s, boost::system::error_code& ec) { s.available(ec); }) {
      boost::system::error_code ignored;
      ready = stream_.available(ignored);
    }
    return std::clamp(ready, initial_read_buffer_size, std::max(read_wanted_, initial_read_buffer_size));
  }

  // The read buffer becomes `size` bytes, keeping the bytes at hand.
  bool take_read_buffer(std::size_t size) {
    // Held or failed: nothing of the stream is touched afterwards.
    if (!may_grow(read_buffer_size_, size)) return false;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    if (end_ != 0) std::memcpy(grown.get(), read_buffer_.get(), end_);
    read_buffer_ = std::move(grown);
    read_buffer_size_ = size;
    return true;
  }

  // The last message is done with: what it held beyond the kept part goes
  // back, whatever way it ended. Bytes read ahead stay.
  void release_read_buffer() {
    shrink_read_buffer();
    on_message_released();
  }

  void shrink_read_buffer() {
    const std::size_t ahead = end_ - begin_;
    std::size_t kept = read_buffer_keep;
    if (give_back_) kept = ahead == 0 ? 0 : std::max(initial_read_buffer_size, ahead);
    if (read_buffer_size_ <= kept || ahead > kept) return;
    const bool large = read_buffer_size_ >= heap_return_message_size;
    std::unique_ptr<std::uint8_t[]> rest;
    if (kept != 0) {
      rest = std::make_unique_for_overwrite<std::uint8_t[]>(kept);
      std::memcpy(rest.get(), read_buffer_.get() + begin_, end_ - begin_);
    }
    end_ -= begin_;
    begin_ = 0;
    read_buffer_ = std::move(rest);
    read_buffer_size_ = kept;
    // By now what the message was parsed into has gone too.
    if (large) return_freed_heap_soon(stream_.get_executor());
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    // Nothing read and no error can only mean the end of the data.
    if (!ec && n == 0) ec = boost::asio::error::eof;
    if (ec) {
      if (fail_receive(abort_error_ ? abort_error_ : std::make_exception_ptr(boost::system::system_error(ec))))
        hand_over();
      return;
    }
    if (reading_body_) {
      end_ += n;
    } else {
      const std::size_t header_part = std::min(n, header_size - header_got_);
      header_got_ += header_part;
      end_ = n - header_part;
    }
    on_bytes_read();
    hand_over();
  }

  // A receive started outside a handler, with bytes read ahead.
  void take_read_ahead() {
    if (!receiving() || handing_over_) return;
    if (abort_error_) {
      if (fail_receive(abort_error_)) hand_over();
      return;
    }
    if (begin_ != end_) on_bytes_read();
    hand_over();
  }

  // Frames what is at hand and hands over each message or failure, for as
  // long as the handler starts the next receive from within it; starts the
  // read a frame wants.
  void hand_over() {
    for (std::size_t handed = 0;; ++handed) {
      if (handed == max_ready_per_turn) {
        boost::asio::post(stream_.get_executor(), wrap([this] { take_read_ahead(); }));
        return;
      }
      if (handed != 0) {
        if (abort_error_) {
          if (!fail_receive(abort_error_)) return;
          continue;
        }
        if (begin_ != end_) on_bytes_read();
      }
      switch (frame_at_hand()) {
        case framed_t::wanting:
          return read_some();
        case framed_t::failed:
          if (!fail_receive(std::exchange(frame_error_, nullptr))) return;
          break;
        case framed_t::message: {
          on_receive_end();
          const boost::asio::const_buffer message(read_buffer_ ? read_buffer_.get() + begin_ : nullptr, read_wanted_);
          begin_ += read_wanted_;
          if (!deliver(nullptr, message)) return;
          break;
        }
      }
    }
  }

  framed_t frame_at_hand() {
    if (!reading_body_) {
      const std::size_t taken = std::min(header_size - header_got_, end_ - begin_);
      // Without a buffer, nothing is at hand.
      if (taken != 0) std::memcpy(header_.data() + header_got_, read_buffer_.get() + begin_, taken);
      header_got_ += taken;
      begin_ += taken;
      if (header_got_ < header_size) return framed_t::wanting;
      const std::uint32_t length = decode(header_.data());
      if (length > max_message_size) {
        frame_error_ = too_big(length);
        return framed_t::failed;
      }
      // Refused on its length alone; the rest of it is never read, so the
      // stream ends with it.
      if (length > message_limit_) {
        close_socket();
        frame_error_ = std::make_exception_ptr(std::runtime_error("Received message of " + std::to_string(length) +
                                                                  " bytes is larger than the " +
                                                                  std::to_string(message_limit_) + " this stream takes"));
        return framed_t::failed;
      }
      if (length != 0) {
        if (std::exception_ptr refused = on_message_length(length)) {
          frame_error_ = std::move(refused);
          return framed_t::failed;
        }
      }
      reading_body_ = true;
      read_wanted_ = length;
    }
    return end_ - begin_ < read_wanted_ ? framed_t::wanting : framed_t::message;
  }

  // Ends the receive with `error`; what was read ahead goes with it.
  [[nodiscard]] bool fail_receive(std::exception_ptr error) {
    on_receive_end();
    begin_ = end_ = 0;
    header_got_ = 0;
    reading_body_ = false;
    return deliver(std::move(error), boost::asio::const_buffer());
  }

  // Calls the receive's handler, which may destroy the stream. True when the
  // stream is still here and the handler started the next receive, for the
  // caller to go on with.
  [[nodiscard]] bool deliver(std::exception_ptr error, boost::asio::const_buffer message) {
    auto handler = std::exchange(receive_handler_, nullptr);
    const live_t here = live();
    const bool outer = std::exchange(handing_over_, true);
    handler(std::move(error), message);
    if (!here) return false;
    handing_over_ = outer;
    return !outer && receiving();
  }

  void write_some() {
    stream_.async_write_some(
        write_sequence_t{write_buffers_.data() + write_next_, write_buffers_.data() + write_buffers_.size()},
        wrap([this](const boost::system::error_code& ec, std::size_t n) { on_write(ec, n); }));
  }

  void on_write(const boost::system::error_code& ec, std::size_t n) {
    if (ec) return finish_send(ec);
    while (n > 0 && write_next_ < write_buffers_.size()) {
      auto& buffer = write_buffers_[write_next_];
      const std::size_t taken = std::min(n, buffer.size());
      buffer += taken;
      n -= taken;
      if (buffer.size() == 0) ++write_next_;
    }
    // Empty bodies need no bytes: skip them, so that a finished list is seen as one.
    while (write_next_ < write_buffers_.size() && write_buffers_[write_next_].size() == 0) ++write_next_;
    if (write_next_ < write_buffers_.size()) return write_some();
    finish_send(ec);
  }

  void finish_send(const boost::system::error_code& ec) {
    if (give_back_) {
      send_lengths_ = decltype(send_lengths_)();
      write_buffers_ = decltype(write_buffers_)();
    } else {
      send_lengths_.clear();
      write_buffers_.clear();
    }
    auto handler = std::exchange(send_handler_, nullptr);
    handler(ec ? std::make_exception_ptr(boost::system::system_error(ec)) : nullptr);
  }

  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::size_t read_buffer_size_ = 0;
  bool bounded_ = false;
  bool give_back_ = false;
  bool whole_bodies_ = false;
  std::size_t message_limit_ = max_message_size;
  // The header of the frame under way, and how much of it is here.
  std::array<std::uint8_t, header_size> header_{};
  std::size_t header_got_ = 0;
  bool reading_body_ = false;
  // The body's length, once the header is whole.
  std::size_t read_wanted_ = 0;
  // The bytes at hand are [begin_, end_) of the read buffer: the body under
  // way from its start, or the frames read ahead.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // A handler called from hand_over() runs: a receive it starts goes on there.
  bool handing_over_ = false;
  std::exception_ptr frame_error_;
  // Why the socket was closed under a read in progress.
  std::exception_ptr abort_error_;
  std::vector<std::uint32_t> send_lengths_;
  std::vector<boost::asio::const_buffer> write_buffers_;
  std::size_t write_next_ = 0;
  receive_handler_t receive_handler_;
  send_handler_t send_handler_;
  // Last, so that it is closed first: no operation is left pointing into the
  // buffers above while they go.
  Stream stream_;
};

extern template class length_prefixed_message_stream_t<boost::asio::local::stream_protocol::socket>;

// The framed stream over a connected local socket, as the daemon's local
// protocols use it.
std::unique_ptr<message_stream_t> make_length_prefixed_stream(boost::asio::local::stream_protocol::socket&& socket);

}  // namespace vx::io
