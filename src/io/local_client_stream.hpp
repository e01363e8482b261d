#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io/length_prefixed_message_stream.hpp"
#include "io/message_timer.hpp"
#include "io/read_allowance.hpp"

namespace vx::io {

// The framed stream of a local client, with what bounds the reads of a
// program on this host that may stall or hang on purpose: what its message
// under way holds beyond read_buffer_keep comes from an allowance shared with
// the other clients of its socket, and a message it has begun must keep
// coming and end within a time that grows with its length.
class local_client_stream_t : public length_prefixed_message_stream_t<boost::asio::local::stream_protocol::socket> {
public:
  using socket_t = boost::asio::local::stream_protocol::socket;

  // How often a stream waiting for the read allowance looks for its peer's hangup.
  static constexpr std::chrono::milliseconds hangup_poll_interval{200};

  explicit local_client_stream_t(socket_t&& socket);
  ~local_client_stream_t() override;

  // Shared with other streams: what the read buffer holds beyond
  // read_buffer_keep is taken from the allowance as the bytes arrive, and
  // while the allowance has none to spare the message waits, unread. The
  // party is what the client proved (its uid): its streams together hold no
  // more than one party may. Set before the first receive.
  void set_read_allowance(std::shared_ptr<read_allowance_t> allowance, const read_allowance_t::party_t& party);

  // A message under way must keep coming: when no byte of it arrives for
  // `progress`, or it has not ended `progress` plus its length at `min_rate`
  // bytes a second after its first byte, the receive fails and the socket is
  // closed. The time spent waiting for the read allowance does not count.
  // Meanwhile, the peer's hangup ends the receive within
  // hangup_poll_interval. Set before the first receive.
  void set_message_deadlines(std::chrono::steady_clock::duration progress, std::size_t min_rate);

protected:
  std::exception_ptr on_message_length(std::size_t length) override;
  bool may_grow(std::size_t from, std::size_t to) override;
  void on_bytes_read() override;
  void on_receive_end() override;
  void on_message_released() override;
  // A message waits because its party holds what it may; told before it waits.
  virtual void on_party_bound(read_allowance_t::party_bound_t bound, std::size_t party_holds) {
    static_cast<void>(bound);
    static_cast<void>(party_holds);
  }

private:
  void wait_for_allowance(std::size_t bytes);
  bool peer_gone();
  void watch_hangup();
  // Ends the receive under way with `error` and closes the socket.
  void abort_message(std::exception_ptr error);

  std::shared_ptr<read_allowance_t> read_allowance_;
  std::optional<read_allowance_t::party_t> party_;
  std::optional<read_allowance_t::share_position_t> share_;
  std::optional<read_allowance_t::wait_position_t> allowance_wait_;
  // The bytes a wait ended with are taken already.
  bool allowance_granted_ = false;
  // Set only for streams that have deadlines.
  std::optional<message_timer_t> deadline_;
  std::optional<boost::asio::steady_timer> hangup_timer_;
};

}  // namespace vx::io
