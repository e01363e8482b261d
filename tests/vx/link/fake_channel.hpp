#pragma once

// An SSH channel whose traffic the test scripts: received bytes are pushed in
// by the test and handed to reads in the pieces a plan allows, writes are
// recorded, and the n-th operation can be made to fail. Completions are
// posted, as the library's channels post those known when an operation starts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/channel.hpp"

namespace vx::link::test {

class fake_channel_t final : public zt::ssh::connection::channel_t {
public:
  struct script_t {
    // Most bytes each successive read / write may move; the last entry
    // repeats, an empty list sets no limit.
    std::vector<std::size_t> read_sizes;
    std::vector<std::size_t> write_sizes;
    // The operation with this index (reads and writes counted together, from
    // 0) completes with fail_error and moves nothing.
    std::optional<std::size_t> fail_at;
    boost::system::error_code fail_error = boost::asio::error::connection_reset;
    // While held, writes wait for release_writes().
    bool hold_writes = false;

    // Filled in by the channel.
    std::string written;
    std::vector<std::size_t> write_buffer_counts;
    std::size_t operations = 0;
    std::size_t reads = 0;
    std::size_t writes = 0;
    bool destroyed = false;

    // Bytes for the reads, in order; an end makes reads fail once they are read.
    void push(const std::string& bytes) {
      input += bytes;
      if (channel) channel->feed();
    }
    void end(boost::system::error_code error) {
      end_error = error;
      if (channel) channel->feed();
    }
    void release_writes() {
      hold_writes = false;
      if (channel) channel->flush_write();
    }

    std::string input;
    boost::system::error_code end_error;
    fake_channel_t* channel = nullptr;
  };

  fake_channel_t(boost::asio::io_context& io, std::shared_ptr<script_t> script) : io_(io), script_(std::move(script)) {
    script_->channel = this;
  }
  ~fake_channel_t() override {
    script_->destroyed = true;
    script_->channel = nullptr;
  }

  executor_type get_executor() override { return io_.get_executor(); }

  void async_read_some(void* data, std::size_t size, handler_t handler) override {
    const std::size_t index = script_->operations++;
    const std::size_t limit = next(script_->read_sizes, script_->reads++);
    if (script_->fail_at == index) return post(std::move(handler), script_->fail_error, 0);
    read_data_ = static_cast<char*>(data);
    read_size_ = std::min(size, limit);
    read_handler_ = std::move(handler);
    feed();
  }

  void async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) override {
    const std::size_t index = script_->operations++;
    const std::size_t limit = next(script_->write_sizes, script_->writes++);
    script_->write_buffer_counts.push_back(buffers.size());
    if (script_->fail_at == index) return post(std::move(handler), script_->fail_error, 0);
    write_buffers_ = buffers;
    write_limit_ = limit;
    write_handler_ = std::move(handler);
    if (!script_->hold_writes) flush_write();
  }

  std::size_t available() const override { return script_->input.size(); }
  std::uint32_t local_window_size() const override { return 0x30000; }
  // The script sets no window: the peer may always send.
  std::uint32_t receive_credit() const override { return 0x30000; }
  std::size_t receive_buffer_capacity() const override { return 0; }
  void keep_window_by_hand() override {}
  void open_window(std::uint32_t) override {}
  void open_subchannel(std::uint32_t) override {}
  void close_subchannel(std::uint32_t) override {}
  subchannel_t* subchannel(std::uint32_t) override { return nullptr; }
  void send_request(const std::string&, const std::string&, std::function<void(bool)>) override {}
  void set_delegate(delegate_t*) override {}

private:
  static std::size_t next(const std::vector<std::size_t>& sizes, std::size_t index) {
    if (sizes.empty()) return SIZE_MAX;
    return sizes[std::min(index, sizes.size() - 1)];
  }

  void post(handler_t handler, boost::system::error_code error, std::size_t count) {
    boost::asio::post(io_, [handler = std::move(handler), error, count] { handler(error, count); });
  }

  void feed() {
    if (!read_handler_) return;
    if (!script_->input.empty()) {
      const std::size_t n = std::min(read_size_, script_->input.size());
      std::memcpy(read_data_, script_->input.data(), n);
      script_->input.erase(0, n);
      post(std::exchange(read_handler_, nullptr), {}, n);
    } else if (script_->end_error) {
      post(std::exchange(read_handler_, nullptr), script_->end_error, 0);
    }
  }

  void flush_write() {
    if (!write_handler_) return;
    std::size_t left = write_limit_;
    std::size_t moved = 0;
    for (const auto& buffer : write_buffers_) {
      const std::size_t n = std::min(left, buffer.size());
      script_->written.append(static_cast<const char*>(buffer.data()), n);
      moved += n;
      left -= n;
      if (left == 0) break;
    }
    write_buffers_.clear();
    post(std::exchange(write_handler_, nullptr), {}, moved);
  }

  boost::asio::io_context& io_;
  std::shared_ptr<script_t> script_;
  char* read_data_ = nullptr;
  std::size_t read_size_ = 0;
  handler_t read_handler_;
  std::vector<boost::asio::const_buffer> write_buffers_;
  std::size_t write_limit_ = 0;
  handler_t write_handler_;
};

}  // namespace vx::link::test
