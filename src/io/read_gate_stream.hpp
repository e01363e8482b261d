#pragma once

#include <cstddef>
#include <memory>

#include "io/message_stream.hpp"

namespace vx::io {

// A message stream that passes everything through to the one it wraps, but
// starts no receive while closed: a receive asked for then waits for open().
// So a reader stops taking messages without changing how it reads.
class read_gate_stream_t : public message_stream_t {
public:
  explicit read_gate_stream_t(std::unique_ptr<message_stream_t> inner) : inner_(std::move(inner)) {}

  void close() { closed_ = true; }
  // Starts the receive that waited, if any.
  void open();
  bool closed() const { return closed_; }

  void receive(receive_handler_t handler) override;
  void send(std::list<boost::asio::const_buffer> buffers, send_handler_t handler) override
  {
    inner_->send(std::move(buffers), std::move(handler));
  }
  boost::asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  void set_message_limit(std::size_t bytes) override { inner_->set_message_limit(bytes); }
  std::size_t send_queue_limit() const override { return inner_->send_queue_limit(); }
  std::shared_ptr<send_queue_total_t> send_queue_total() const override { return inner_->send_queue_total(); }
  bool ended() const override { return inner_->ended(); }
  void keep_received(std::size_t bytes) override { inner_->keep_received(bytes); }
  void let_go_received(std::size_t bytes) override { inner_->let_go_received(bytes); }

private:
  std::unique_ptr<message_stream_t> inner_;
  receive_handler_t waiting_;
  bool closed_ = false;
};

}  // namespace vx::io
