#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/socket.hpp"

namespace zt::ssh::io {

// Counts a connection's output where the output of its peer's other
// connections counts too, and may hold the connection's reading while that
// peer holds too much.
class output_meter_t {
public:
  virtual ~output_meter_t() = default;
  // Bytes joined the output queue, and left it (written, or dropped with
  // the connection).
  virtual void on_queued(std::size_t bytes) = 0;
  virtual void on_left(std::size_t bytes) = 0;
  // Whether the connection reads nothing for now; if so, `resume` is called
  // (posted) once it may.
  virtual bool holds_reading(std::function<void()> resume) = 0;
};

// A socket with a fixed input buffer and a queue of output: exact reads (with
// or without consuming), reads up to a delimiter, and queued writes. At most
// one read is pending; delegates are never called from inside a request.
//
// Output is bounded: while more than the output bound waits to be written the
// socket is not read, so a peer that stops reading cannot make this end take
// on more work; reading resumes once the queue is down to half the bound.
// Passing the output cap ends the connection. Output held back above the
// socket (what may not go out while a key exchange runs) counts towards the
// cap, but never holds the reading: the exchange must read the peer's
// messages to end. An output meter may count the output with that of the
// peer's other connections, and hold the reading too.
class buffered_io_t : public std::enable_shared_from_this<buffered_io_t> {
 public:
  static constexpr std::size_t default_output_bound = std::size_t{1} << 20;
  static constexpr std::size_t default_output_cap = std::size_t{64} << 20;
  // Buffers handed to one gather write: what Asio passes to the system at
  // most, and what keeps a write and its completion independent of the queue's length.
  static constexpr std::size_t max_gather = 64;
  // How long a stopped connection waits for its queued output to be taken
  // before it closes anyway: a peer that never reads cannot hold it open.
  static constexpr std::chrono::milliseconds default_close_linger{5000};

  class delegate_t {
   public:
    virtual ~delegate_t() = default;
    // `data` points into the input buffer and stays valid until the next read is requested.
    virtual void on_data(const char* data, std::size_t size) = 0;
    // Found: the bytes up to and including the delimiter; not found: the first `max` bytes.
    virtual void on_delimited(bool found, const char* data, std::size_t size) = 0;
    virtual void on_error(const boost::system::error_code& error) = 0;
    virtual void on_output_drained() = 0;
  };

  buffered_io_t(boost::asio::io_context& io_context, std::unique_ptr<socket_t> socket, std::size_t input_buffer_size);
  buffered_io_t(const buffered_io_t&) = delete;
  buffered_io_t& operator=(const buffered_io_t&) = delete;

  void set_delegate(delegate_t* delegate) noexcept { delegate_ = delegate; }
  delegate_t* delegate() const noexcept { return delegate_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // n must not exceed capacity(); with peek the bytes stay unread.
  void receive(std::size_t n, bool peek);
  // max must not exceed capacity().
  void read_until(std::size_t max, const std::string& delimiter);
  void write(const std::string& bytes);
  // Takes the bytes over, so a packet built for sending is not copied again.
  void write(std::string&& bytes);
  // Delivers nothing more, writes out what is queued, then closes the
  // socket; closes it at the latest after the linger time.
  void stop();
  void set_close_linger(std::chrono::milliseconds linger) noexcept { close_linger_ = linger; }

  // Both apply from the next write or read on; the cap should exceed the bound.
  void set_output_limits(std::size_t bound, std::size_t cap) noexcept {
    output_bound_ = bound;
    output_cap_ = cap;
  }
  // Set before the first write.
  void set_output_meter(std::shared_ptr<output_meter_t> meter) { meter_ = std::move(meter); }
  // Output held back above the socket, to be written later (it is then
  // released first): it counts towards the cap and with the meter meanwhile.
  void hold_output(std::size_t bytes);
  void release_held_output(std::size_t bytes);
  // Bytes queued and not yet written, the write in progress included, and
  // those held back above.
  std::size_t queued_output() const noexcept { return queued_ + held_; }
  // Whether a read waits for the output queue to shrink; never once stopped.
  bool reading_held() const noexcept { return read_held_ && state_ != state_t::stopped; }
  // Buffers of the write in progress.
  std::size_t in_flight_buffers() const noexcept { return in_flight_.size(); }

 private:
  enum class state_t { idle = 0, exact_read = 1, delimited_read = 2, stopped = 3 };

  struct scan_result_t {
    bool ready;
    bool found;
    std::size_t length;
  };

  scan_result_t scan(std::size_t old_end) const;
  // Completes the requested read from the buffer, or reads the socket for it.
  void continue_read();
  // True when the read must wait for the output queue to shrink.
  bool hold_read();
  void read_next();
  void on_read(const boost::system::error_code& error, std::size_t count);
  void complete_exact(std::size_t position);
  void complete_delimited(const scan_result_t& result);
  void start_write();
  void on_write(const boost::system::error_code& error, std::size_t count);
  void drop_output();
  // Reading goes on once the output is down and the meter lets it.
  void resume_reading();
  void close_socket();
  // The queue passed its cap: the connection ends as after a write error.
  void overflow();

  boost::asio::io_context& io_context_;
  delegate_t* delegate_ = nullptr;
  std::unique_ptr<socket_t> socket_;
  std::unique_ptr<char[]> input_;
  std::size_t capacity_;
  std::size_t read_position_ = 0;
  std::size_t data_end_ = 0;
  std::size_t wanted_ = 0;
  bool peek_ = false;
  state_t state_ = state_t::idle;
  std::string delimiter_;
  std::list<std::string> output_;
  std::size_t output_offset_ = 0;
  std::size_t queued_ = 0;
  std::size_t held_ = 0;
  std::shared_ptr<output_meter_t> meter_;
  std::size_t output_bound_ = default_output_bound;
  std::size_t output_cap_ = default_output_cap;
  std::chrono::milliseconds close_linger_ = default_close_linger;
  std::unique_ptr<boost::asio::steady_timer> linger_timer_;
  bool read_held_ = false;
  // After a write error or an overflow nothing more is queued.
  bool output_failed_ = false;
  std::vector<boost::asio::const_buffer> in_flight_;
};

}  // namespace zt::ssh::io
