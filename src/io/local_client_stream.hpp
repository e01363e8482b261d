#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io/length_prefixed_message_stream.hpp"
#include "io/read_allowance.hpp"

namespace vx::io {

// The framed stream of a local client, with what bounds the reads of a
// program on this host that may stall or hang on purpose: what its message
// under way holds beyond read_buffer_keep comes from an allowance shared with
// the other clients of its socket, and a message it has begun must keep
// coming.
class local_client_stream_t : public length_prefixed_message_stream_t<boost::asio::local::stream_protocol::socket> {
public:
  using socket_t = boost::asio::local::stream_protocol::socket;

  // How often a stream waiting for the read allowance looks for its peer's hangup.
  static constexpr std::chrono::milliseconds hangup_poll_interval{200};

  explicit local_client_stream_t(socket_t&& socket);
  ~local_client_stream_t() override;

  // Shared with other streams: what the read buffer holds beyond
  // read_buffer_keep is taken from the allowance as the bytes arrive, and
  // while the allowance has none to spare the message waits, unread. Set
  // before the first receive.
  void set_read_allowance(std::shared_ptr<read_allowance_t> allowance);

  // A message under way must keep coming: when no byte of it arrives for
  // this long, the receive fails and the socket is closed. The time spent
  // waiting for the read allowance does not count. Meanwhile, the peer's
  // hangup ends the receive within hangup_poll_interval. Set before the
  // first receive.
  void set_progress_timeout(std::chrono::steady_clock::duration timeout);

protected:
  std::exception_ptr on_message_length(std::size_t length) override;
  bool may_grow(std::size_t more) override;
  void on_bytes_read() override;
  void on_receive_end() override;
  void on_message_released() override;

private:
  void wait_for_allowance(std::size_t bytes);
  bool peer_gone();
  void watch_hangup();
  void note_progress();
  void arm_progress_timer(std::chrono::steady_clock::time_point due);
  void on_progress_timer(const boost::system::error_code& ec);
  // Ends the receive under way with `error` and closes the socket.
  void abort_message(std::exception_ptr error);

  std::shared_ptr<read_allowance_t> read_allowance_;
  std::optional<read_allowance_t::share_position_t> share_;
  std::optional<read_allowance_t::wait_position_t> allowance_wait_;
  // The bytes a wait ended with are taken already.
  bool allowance_granted_ = false;
  // The progress deadline, set only for streams that have one.
  std::chrono::steady_clock::duration progress_timeout_{};
  std::optional<boost::asio::steady_timer> progress_timer_;
  std::chrono::steady_clock::time_point last_progress_;
  bool progress_armed_ = false;
  bool message_under_way_ = false;
  std::optional<boost::asio::steady_timer> hangup_timer_;
};

}  // namespace vx::io
