#include "ssh/subchannel_impl.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "ssh/error.hpp"

namespace zt::ssh::connection {

namespace {

std::size_t total_size(const std::vector<boost::asio::const_buffer>& buffers) {
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  return total;
}

}  // namespace

void subchannel_impl_t::post(handler_t handler, boost::system::error_code error, std::size_t count) {
  boost::asio::post(io_context_, [handler = std::move(handler), error, count] { handler(error, count); });
}

std::size_t subchannel_impl_t::take_buffered(char* data, std::size_t size) {
  const std::size_t count = std::min(size, tail_ - head_);
  std::memcpy(data, buffer_.get() + head_, count);
  head_ += count;
  if (head_ == tail_) {
    // Read out: the buffer goes, so that an idle channel holds none.
    buffer_.reset();
    capacity_ = head_ = tail_ = 0;
  } else if (4 * (tail_ - head_) <= capacity_) {
    // Mostly read: what is left moves to a buffer of its size, so that a
    // large buffer does not stay behind a few unread bytes.
    auto smaller = std::make_unique_for_overwrite<char[]>(tail_ - head_);
    std::memcpy(smaller.get(), buffer_.get() + head_, tail_ - head_);
    buffer_ = std::move(smaller);
    capacity_ = tail_ - head_;
    tail_ = capacity_;
    head_ = 0;
  }
  return count;
}

void subchannel_impl_t::keep(const char* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t unread = tail_ - head_;
  if (capacity_ - tail_ < size) {
    // Grown as a string would, but never past what the peer may send
    // besides: the unread bytes then hold no more than its window allowed.
    const std::size_t needed = unread + size;
    if (capacity_ < needed) {
      const std::size_t most = needed + delegate_->window_left();
      const std::size_t grown = std::min(std::max(2 * capacity_, needed), most);
      auto larger = std::make_unique_for_overwrite<char[]>(grown);
      if (unread != 0) std::memcpy(larger.get(), buffer_.get() + head_, unread);
      buffer_ = std::move(larger);
      capacity_ = grown;
    } else {
      std::memmove(buffer_.get(), buffer_.get() + head_, unread);
    }
    head_ = 0;
    tail_ = unread;
  }
  std::memcpy(buffer_.get() + tail_, data, size);
  tail_ += size;
}

void subchannel_impl_t::async_read_some(void* data, std::size_t size, handler_t handler) {
  if (read_handler_) {
    // One read at a time; the earlier one keeps its place.
    post(std::move(handler), boost::asio::error::already_started, 0);
    return;
  }
  if (size == 0) {
    post(std::move(handler), {}, 0);
    return;
  }
  if (head_ < tail_) {
    const std::size_t count = take_buffered(static_cast<char*>(data), size);
    delegate_->on_consumed(count);
    post(std::move(handler), {}, count);
    return;
  }
  if (read_end_) {
    post(std::move(handler), read_end_, 0);
    return;
  }
  read_data_ = static_cast<char*>(data);
  read_size_ = size;
  read_handler_ = std::move(handler);
}

void subchannel_impl_t::async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) {
  if (write_end_) {
    post(std::move(handler), write_end_, 0);
    return;
  }
  if (write_handler_) {
    post(std::move(handler), boost::asio::error::already_started, 0);
    return;
  }
  if (total_size(buffers) == 0) {
    // Nothing to wait for: no window opens for zero bytes.
    post(std::move(handler), {}, 0);
    return;
  }
  const std::size_t sent = delegate_->send_some(buffers);
  if (sent > 0) {
    post(std::move(handler), {}, sent);
    return;
  }
  write_buffers_ = buffers;
  write_handler_ = std::move(handler);
}

subchannel_impl_t::completion_t subchannel_impl_t::deliver(const char* data, std::size_t size) {
  if (read_end_) {
    // Nobody will read these: the peer may have the window back.
    delegate_->on_dropped(size);
    return {};
  }
  if (!read_handler_) {
    keep(data, size);
    return {};
  }
  const std::size_t count = std::min(size, read_size_);
  std::memcpy(read_data_, data, count);
  keep(data + count, size - count);
  read_data_ = nullptr;
  read_size_ = 0;
  completion_t done{std::exchange(read_handler_, nullptr), {}, count};
  delegate_->on_consumed(count);
  return done;
}

subchannel_impl_t::completion_t subchannel_impl_t::end_of_data() {
  if (read_end_) {
    read_end_ = make_error_code(protocol_error);
    return {};
  }
  read_end_ = make_error_code(end_of_channel_data);
  if (!read_handler_) return {};
  read_data_ = nullptr;
  read_size_ = 0;
  return {std::exchange(read_handler_, nullptr), read_end_, 0};
}

void subchannel_impl_t::finish(const boost::system::error_code& error, completions_t& out) {
  read_end_ = error;
  write_end_ = error;
  if (read_handler_) {
    read_data_ = nullptr;
    read_size_ = 0;
    out.push_back({std::exchange(read_handler_, nullptr), error, 0});
  }
  if (write_handler_) {
    write_buffers_ = std::vector<boost::asio::const_buffer>();
    out.push_back({std::exchange(write_handler_, nullptr), error, 0});
  }
}

subchannel_impl_t::completion_t subchannel_impl_t::retry_write() {
  if (!write_handler_) return {};
  const std::size_t sent = delegate_->send_some(write_buffers_);
  if (sent == 0) return {};
  write_buffers_ = std::vector<boost::asio::const_buffer>();
  return {std::exchange(write_handler_, nullptr), {}, sent};
}

}  // namespace zt::ssh::connection
