#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"

namespace vx::test {

// A message stream whose receives are scripted and whose sends are recorded,
// for codecs and links tested without sockets. Completions are posted to the
// executor and dropped when the stream is destroyed, as a real stream's are.
class fake_message_stream_t : public io::message_stream_t, public util::callback_wrapper_t {
public:
  // The test's handle on the stream; it outlives the stream, which usually
  // belongs to the code under test.
  class script_t {
  public:
    // The next receives deliver these, in order; a receive started before its
    // message is pushed waits for it.
    void push_message(std::string bytes);
    void push_error(std::exception_ptr error);

    // The n-th operation (receives and sends counted together, from 0)
    // completes with `error` and moves nothing.
    void fail_operation(std::size_t n, std::exception_ptr error);

    // While held, sends wait for complete_send() instead of succeeding at once.
    void hold_sends(bool hold);
    void complete_send(std::exception_ptr error = nullptr);

    // The frames of every send call, one inner vector per call.
    const std::vector<std::vector<std::string>>& sends() const { return sends_; }
    std::size_t receive_calls() const { return receive_calls_; }
    std::size_t operations() const { return operations_; }
    bool receive_pending() const { return static_cast<bool>(pending_receive_); }
    bool send_pending() const { return static_cast<bool>(pending_send_); }
    bool failed_operation() const { return failed_; }
    bool destroyed() const { return stream_ == nullptr; }
    // What the stream's user set as its message limit; zero when nothing.
    std::size_t message_limit() const { return message_limit_; }
    // Bytes of received messages the user keeps now (keep_received).
    std::size_t kept() const { return kept_; }

  private:
    friend class fake_message_stream_t;
    struct incoming_t {
      std::string bytes;
      std::exception_ptr error;
    };

    void push(incoming_t incoming);

    fake_message_stream_t* stream_ = nullptr;
    std::deque<incoming_t> incoming_;
    std::vector<std::vector<std::string>> sends_;
    std::size_t receive_calls_ = 0;
    std::size_t operations_ = 0;
    std::optional<std::size_t> fail_at_;
    std::exception_ptr fail_error_;
    bool failed_ = false;
    bool hold_sends_ = false;
    std::size_t message_limit_ = 0;
    std::size_t kept_ = 0;
    receive_handler_t pending_receive_;
    send_handler_t pending_send_;
  };

  explicit fake_message_stream_t(boost::asio::any_io_executor executor);
  ~fake_message_stream_t() override;

  std::shared_ptr<script_t> script() const { return script_; }

  void receive(receive_handler_t handler) override;
  void send(std::list<boost::asio::const_buffer> buffers, send_handler_t handler) override;
  boost::asio::any_io_executor get_executor() override { return executor_; }
  void set_message_limit(std::size_t bytes) override { script_->message_limit_ = bytes; }
  void keep_received(std::size_t bytes) override { script_->kept_ += bytes; }
  void let_go_received(std::size_t bytes) override { script_->kept_ -= bytes; }
  // An error pushed is the stream's end, known before it is read.
  bool ended() const override;

private:
  bool fail_this_operation();
  void deliver_receive();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<script_t> script_;
  // The message handed to the last receive, alive until the next one.
  std::string current_;
};

}  // namespace vx::test
