#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>

#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"
#include "io/send_queue_total.hpp"
#include "io/serialized_message.hpp"

namespace vx::io {

// A two-way message link over a message stream: every received message goes to
// the delegate, and messages sent while a write is in progress go out together
// in the next write.
class ipc_link_t : public util::callback_wrapper_t, private send_queue_total_t::member_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    // The bytes are valid until the call returns. The delegate may destroy
    // the link here: the link starts its next receive afterwards only when
    // it is still there.
    virtual void on_message(const void* data, std::uint32_t size) = 0;
    // Called once, when the link has failed; the delegate may destroy it here.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Starts the first receive before it returns.
  ipc_link_t(delegate_t& delegate, std::unique_ptr<message_stream_t> stream);
  ~ipc_link_t();

  ipc_link_t(const ipc_link_t&) = delete;
  ipc_link_t& operator=(const ipc_link_t&) = delete;

  // Never calls the delegate or on_sent before it returns. on_sent runs once
  // the message has been written; it may send, but must not destroy the link.
  // A message that would take the bytes waiting to be written past the
  // stream's send_queue_limit() fails the link instead, in a later turn; so
  // does one that would take its stream's send_queue_total() past its limit
  // while this link holds the most of it already. Otherwise the links that
  // hold the most are failed, at once, to make room.
  void send(serialized_message_t message, std::function<void()> on_sent = {});
  void send(std::unique_ptr<std::uint8_t[]> data, std::uint32_t size, std::function<void()> on_sent = {});

  // From now on what is sent while the link is idle, or while a write is
  // out, waits for later turns of the loop and goes out in one write: once
  // a turn brings no more, once gather_enough messages wait, or after
  // gather_most_turns turns. For links that carry many small messages at
  // once, where a write each would cost a system call, a wake-up of the
  // peer and, over a link channel, a packet; a message alone waits one turn.
  void gather_turns() noexcept { gather_turns_ = true; }

  // By then a wake-up of the peer is shared by enough messages, and none
  // waits more than a few turns.
  static constexpr std::size_t gather_enough = 16;
  static constexpr unsigned gather_most_turns = 4;

private:
  struct entry_t {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t size;
    std::function<void()> on_sent;
  };

  void recv_next();
  void on_received(std::exception_ptr error, boost::asio::const_buffer message);
  // Writes what is queued in a later turn, as gather_turns() says.
  void gather();
  void on_gather_turn();
  void send_next();
  void on_written(std::exception_ptr error);
  void fail(std::exception_ptr error);
  // Which bound on the bytes waiting to be written a client met.
  enum class queue_bound_t { own, socket_total };
  void give_up_not_reading(std::size_t bytes, queue_bound_t bound, std::size_t limit, std::size_t more = 0);
  void give_up(std::string text);
  void drop_queues();

  // send_queue_total_t::member_t
  std::size_t unsent() const override { return waiting_bytes_; }
  void close_for_total(std::size_t limit) override;

  delegate_t* delegate_;
  std::unique_ptr<message_stream_t> stream_;
  std::list<entry_t> in_flight_;
  std::list<entry_t> queued_;
  // What in_flight_ and queued_ hold together.
  std::size_t waiting_bytes_ = 0;
  // From the start of a write until its on_sent calls are done: sends queue.
  bool writing_ = false;
  bool gather_turns_ = false;
  // A gathering link's write is due in a later turn; how many messages
  // waited at its last turn, and how many turns it has waited.
  bool write_due_ = false;
  std::size_t gathered_ = 0;
  unsigned gather_turn_ = 0;
  bool over_limit_ = false;
  std::shared_ptr<send_queue_total_t> total_;
  send_queue_total_t::membership_t membership_;
};

}  // namespace vx::io
