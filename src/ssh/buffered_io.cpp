/*
 * Moves bytes between one asynchronous socket and a delegate. A read request sets state_ and
 * enters continue_read, which posts a completion if the buffer already satisfies it and otherwise
 * has read_next fetch more, with on_read repeating that until the request is met. Output is a list
 * of strings: write appends, start_write sends a slice, and on_write removes what was sent and
 * starts the next slice, so one write is out at a time. The two directions meet in hold_read and
 * resume_reading, which pause input according to queued output. Once stopped, deliveries end, but
 * queued output may still go out.
 */
#include "ssh/buffered_io.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string_view>

#include <boost/asio/post.hpp>

#include "ssh/log.hpp"

namespace zt::ssh::io {

namespace {
std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  // The unsigned type matters: a byte of 0x80 or more held in a signed char would give a negative
  // index. Byte 13 gives digits[0] and digits[13], so "\r\n" prints as 0D0A.
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}
}  // namespace

buffered_io_t::buffered_io_t(boost::asio::io_context& io_context, std::unique_ptr<socket_t> socket,
                             std::size_t input_buffer_size)
    : io_context_(io_context),
      socket_(std::move(socket)),
      input_(new char[input_buffer_size]),
      capacity_(input_buffer_size) {
  log(log_io, 3, "IO: ", "input buffer size: ", input_buffer_size);
}

void buffered_io_t::receive(std::size_t n, bool peek) {
  assert(n <= capacity_);
  log(log_io, 2, "IO: ", peek ? "peek " : "receive ", n, " bytes");
  // Stopped is final: a late request must not bring deliveries back.
  if (state_ == state_t::stopped) return;
  wanted_ = n;
  peek_ = peek;
  state_ = state_t::exact_read;
  continue_read();
}

// The delimiter is copied because scan needs it again in later on_read calls. peek_ plays no part
// here: complete_delimited consumes the bytes whatever an earlier receive asked for.
void buffered_io_t::read_until(std::size_t max, const std::string& delimiter) {
  assert(max <= capacity_);
  log(log_io, 2, "IO: ", "reading up to ", max, " bytes until delimeter ", to_hex(delimiter));
  if (state_ == state_t::stopped) return;
  wanted_ = max;
  state_ = state_t::delimited_read;
  delimiter_ = delimiter;
  continue_read();
}

bool buffered_io_t::hold_read() {
  if (read_held_) return true;
  if (queued_ <= output_bound_) {
    // The meter gets a weak reference, so a callback it keeps does not keep the connection alive,
    // and a call after the connection is gone does nothing.
    if (!meter_ ||
        !meter_->holds_reading([weak = weak_from_this()] {
          if (const std::shared_ptr<buffered_io_t> self = weak.lock()) self->resume_reading();
        }))
      return false;
    log(log_io, 2, "IO: ", "holding reads while its peer's connections have much to be written");
    read_held_ = true;
    return true;
  }
  // Input already buffered waits too: one small request can ask for a large answer.
  log(log_io, 2, "IO: ", "holding reads while ", queued_, " bytes wait to be written");
  read_held_ = true;
  return true;
}

void buffered_io_t::resume_reading() {
  // Pausing above the bound and resuming at half of it keeps reading from switching on and off
  // with each small write: with a bound of 1000, reading stops at 1001 queued bytes and resumes at
  // 500.
  if (!read_held_ || state_ == state_t::stopped || queued_ > output_bound_ / 2) return;
  log(log_io, 2, "IO: ", "output down to ", queued_, " bytes; reading again");
  // Cleared before continue_read, whose hold_read would otherwise return true at once. That call
  // asks the meter afresh, so the read may be held again.
  read_held_ = false;
  if (state_ == state_t::exact_read || state_ == state_t::delimited_read) continue_read();
}

void buffered_io_t::hold_output(std::size_t bytes) {
  held_ += bytes;
  if (meter_) meter_->on_queued(bytes);
  if (queued_ + held_ > output_cap_) overflow();
}

void buffered_io_t::release_held_output(std::size_t bytes) {
  // Clamped so that held_ cannot wrap below zero. After drop_output has zeroed held_, a late
  // release counts nothing, and the meter is not told twice about the same bytes.
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (meter_) meter_->on_left(bytes);
  resume_reading();
}

void buffered_io_t::continue_read() {
  // A held read leaves state_ and wanted_ as they are; resume_reading uses them to take the
  // request up again.
  if (hold_read()) return;
  if (state_ == state_t::exact_read) {
    if (data_end_ - read_position_ < wanted_) {
      read_next();
      return;
    }
    log(log_io, 3, "IO: ", "have enough buffered data");
    boost::asio::post(io_context_, [self = shared_from_this(), position = read_position_] {
      // stop or an overflow may come between the post and this call, so the state is checked again
      // here.
      if (self->state_ == state_t::stopped) return;
      self->complete_exact(position);
    });
    return;
  }
  // Passing read_position_ makes scan look at all unread bytes, since the delimiter or the limit
  // is new to them.
  const scan_result_t result = scan(read_position_);
  if (!result.ready) {
    read_next();
    return;
  }
  log(log_io, 3, "IO: ", "have enough buffered data");
  boost::asio::post(io_context_, [self = shared_from_this(), result] {
    if (self->state_ == state_t::stopped) return;
    self->complete_delimited(result);
  });
}

buffered_io_t::scan_result_t buffered_io_t::scan(std::size_t old_end) const {
  // Starts one delimiter length before the newly read bytes, to find a delimiter split between two
  // reads without searching everything again. With "\r\n" and "abc\r" buffered from position 0,
  // old_end is 4 and the search starts at 2; once "\n" arrives, the hit is at offset 1 and the
  // length is 2 + 1 + 2 = 5.
  const std::size_t from = std::max(read_position_, old_end >= delimiter_.size() ? old_end - delimiter_.size() : 0);
  const std::size_t to = std::min(read_position_ + wanted_, data_end_);
  if (from < to) {
    const std::string_view window(input_.get() + from, to - from);
    const std::size_t hit = window.find(delimiter_);
    if (hit != std::string_view::npos) return {true, true, from + hit + delimiter_.size() - read_position_};
  }
  // No delimiter within the limit: the request ends with exactly wanted_ bytes and found set to
  // false.
  if (data_end_ - read_position_ >= wanted_) return {true, false, wanted_};
  return {false, false, 0};
}

void buffered_io_t::complete_exact(std::size_t position) {
  const std::size_t n = wanted_;
  if (!peek_) read_position_ += n;
  // Idle before the delegate is called, because the delegate may request its next read from inside
  // on_data and this must not overwrite that request's state. wanted_ was copied into n for the
  // same reason.
  state_ = state_t::idle;
  if (delegate_ != nullptr) delegate_->on_data(input_.get() + position, n);
}

void buffered_io_t::complete_delimited(const scan_result_t& result) {
  const std::size_t position = read_position_;
  read_position_ += result.length;
  state_ = state_t::idle;
  if (delegate_ != nullptr) delegate_->on_delimited(result.found, input_.get() + position, result.length);
}

void buffered_io_t::read_next() {
  if (hold_read()) return;
  // Unread bytes move to the front when the request would reach the end of the buffer. With
  // capacity 100, read position 80, data end 90 and 30 bytes wanted, the 10 unread bytes move to 0
  // and leave 90 free. Since a request fits the capacity, an unfinished one finds free space. The
  // ranges may overlap, hence memmove.
  if (read_position_ + wanted_ >= capacity_ && read_position_ != 0) {
    const std::size_t distance = read_position_;
    std::memmove(input_.get(), input_.get() + read_position_, data_end_ - read_position_);
    data_end_ -= distance;
    read_position_ = 0;
    log(log_io, 3, "IO: ", "moved buffered data by ", distance, " bytes");
  }
  const std::size_t free_space = capacity_ - data_end_;
  log(log_io, 2, "IO: ", "reading up to ", free_space, " bytes from socket");
  socket_->async_read_some(input_.get() + data_end_, free_space,
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                             self->on_read(error, count);
                           });
}

void buffered_io_t::on_read(const boost::system::error_code& error, std::size_t count) {
  if (state_ == state_t::stopped) return;
  if (error) {
    log(log_io, 1, "IO: ", "read failed: ", error.message());
    state_ = state_t::stopped;
    if (delegate_ != nullptr) delegate_->on_error(error);
    return;
  }
  log(log_io, 2, "IO: ", "read ", count, " bytes from socket");
  const std::size_t old_end = data_end_;
  data_end_ += count;
  if (state_ == state_t::exact_read) {
    if (data_end_ - read_position_ >= wanted_) {
      complete_exact(read_position_);
      return;
    }
  } else if (state_ == state_t::delimited_read) {
    const scan_result_t result = scan(old_end);
    if (result.ready) {
      complete_delimited(result);
      return;
    }
  }
  read_next();
}

// The temporary copy selects the rvalue overload; passing bytes on directly would call this
// function again.
void buffered_io_t::write(const std::string& bytes) { write(std::string(bytes)); }

void buffered_io_t::write(std::string&& bytes) {
  if (output_failed_) return;
  log(log_io, 2, "IO: ", "appending ", bytes.size(), " bytes to the output buffer");
  queued_ += bytes.size();
  if (meter_) meter_->on_queued(bytes.size());
  output_.push_back(std::move(bytes));
  if (queued_ + held_ > output_cap_) {
    overflow();
    return;
  }
  if (in_flight_.empty()) start_write();
}

void buffered_io_t::start_write() {
  // A bounded slice of the queue: the cost of a write and of its completion
  // does not grow with what is queued behind it.
  std::size_t total = 0;
  std::size_t offset = output_offset_;
  // The buffers point into the strings of output_, which is a list so that later appends leave
  // those strings in place. Only the first string can be partly sent, so the offset is reset after
  // it.
  for (auto it = output_.begin(); it != output_.end() && in_flight_.size() < max_gather; ++it) {
    in_flight_.emplace_back(it->data() + offset, it->size() - offset);
    total += it->size() - offset;
    offset = 0;
  }
  log(log_io, 2, "IO: ", "writing up to ", total, " bytes to socket");
  socket_->async_write_some(in_flight_,
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                              self->on_write(error, count);
                            });
}

// Must run with no write in flight, since the socket's buffers point into these strings. The meter
// is told before the counters it is told about are zeroed.
void buffered_io_t::drop_output() {
  output_.clear();
  output_offset_ = 0;
  if (meter_) meter_->on_left(queued_ + held_);
  queued_ = 0;
  held_ = 0;
}

void buffered_io_t::on_write(const boost::system::error_code& error, std::size_t count) {
  // Cleared first: write and overflow take an empty in_flight_ to mean no write is out, and
  // start_write appends to it.
  in_flight_.clear();
  // The queue overflowed while this write was out: the connection is over.
  if (output_failed_) return drop_output();
  if (error) {
    log(log_io, 1, "IO: ", "write failed: ", error.message());
    drop_output();
    output_failed_ = true;
    if (state_ != state_t::stopped) {
      state_ = state_t::stopped;
      if (delegate_ != nullptr) delegate_->on_error(error);
    }
    close_socket();
    return;
  }
  log(log_io, 2, "IO: ", "wrote ", count, " bytes to socket");
  queued_ -= count;
  if (meter_) meter_->on_left(count);
  // Walks the sent bytes over the queue. With 6 bytes unsent in the front string and count 8, that
  // string is removed, 2 bytes remain, and output_offset_ becomes 2 in the next one if it is
  // longer than that.
  while (!output_.empty()) {
    const std::size_t unsent = output_.front().size() - output_offset_;
    if (unsent > count) {
      output_offset_ += count;
      break;
    }
    count -= unsent;
    output_.pop_front();
    output_offset_ = 0;
  }
  // Comes before the stopped check so that a stopped connection goes on writing its queue; the
  // socket is closed once the queue is empty.
  if (!output_.empty()) start_write();
  if (state_ == state_t::stopped) {
    if (output_.empty()) close_socket();
    return;
  }
  resume_reading();
  if (output_.empty() && delegate_ != nullptr) delegate_->on_output_drained();
}

void buffered_io_t::overflow() {
  log(log_io, 1, "IO: ", "output of ", queued_, " bytes passed the cap of ", output_cap_, " bytes; closing");
  // Set even while a write is out: write then ignores new bytes, and on_write drops the queue
  // without reporting a second error.
  output_failed_ = true;
  // A write in flight still points into the queue: it goes with that write's completion.
  if (in_flight_.empty()) drop_output();
  if (state_ != state_t::stopped) {
    state_ = state_t::stopped;
    // Never back into the writer from inside its write.
    boost::asio::post(io_context_, [self = shared_from_this()] {
      if (self->delegate_ != nullptr) {
        self->delegate_->on_error(boost::system::errc::make_error_code(boost::system::errc::no_buffer_space));
      }
    });
  }
  close_socket();
}

void buffered_io_t::stop() {
  if (state_ == state_t::stopped) return;
  log(log_io, 2, "IO: ", "stopping");
  state_ = state_t::stopped;
  // With no write in flight nothing is queued either, as on_write starts the next slice while any
  // output remains. The socket can close at once.
  if (in_flight_.empty()) {
    close_socket();
    return;
  }
  // The write in progress holds the object; the wait does not.
  linger_timer_ = std::make_unique<boost::asio::steady_timer>(io_context_, close_linger_);
  linger_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const std::shared_ptr<buffered_io_t> self = weak.lock();
    if (error || !self) return;
    log(log_io, 1, "IO: ", "output not taken within ", self->close_linger_.count(), " ms of stopping");
    self->close_socket();
  });
}

void buffered_io_t::close_socket() {
  // Destroying the timer cancels its wait, whose handler then gets an error and returns.
  linger_timer_.reset();
  log(log_io, 2, "IO: ", "closing the socket");
  socket_->close();
}

}  // namespace zt::ssh::io
