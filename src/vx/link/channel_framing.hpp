#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "io/length_prefixed_message_stream.hpp"
#include "io/message_deadline.hpp"
#include "share/party.hpp"
#include "vx/link/link.hpp"
#include "vx/link/peer_bytes.hpp"

namespace vx::link {

// What one channel's window does at a moment the window is looked at: what
// it gives back of the pool, what it asks of it, and how far it opens. Pure.
//
// Open without counting: the idle window, which the pool of channels
// prices, and the rest of a body whose buffer counts already (its bytes go
// there as they come), at most up to the busy window. Past that the pool
// counts what the channel may be made to hold: the credit (unread and still
// to send), or the buffer of unread bytes where that is larger. As the peer's
// bytes are read the credit falls and the count with it.
//
//   state   | credit (unread + window left)  | asks the pool          | opens to
//   --------+--------------------------------+------------------------+-------------
//   idle    | above half the uncounted part  | -                      | -
//   idle    | half the uncounted part or less| busy - uncounted part  | busy_window
//   busy    | above half the busy window     | -                      | -
//   busy    | half the busy window or less   | what it used           | busy_window
//   refused | (the pool said no)             | -                      | uncounted part
struct window_step_t {
  std::size_t give_back = 0;
  std::size_t ask = 0;
  // Opens the window by this much once `ask` is taken; by `open_refused`
  // when it is not.
  std::size_t open = 0;
  std::size_t open_refused = 0;
};

// `held`: the credit, or the buffer of unread bytes where that is larger;
// `covered`: the bytes still to come of a body with room in its buffer.
window_step_t window_step(std::size_t credit, std::size_t held, std::size_t counted, bool busy,
                          std::size_t covered);

// The framing of one channel of a link, which holds what the peer sends to
// what the node lets it hold:
// - the read buffer counts from its first byte in the pool of peers'
//   message bytes for the link's party, and takes the whole message's worth
//   at once when its body needs more than the buffer holds, so that a
//   message under way never waits part way; one whose bytes do not fit
//   waits, reading nothing more, and the peer with it;
// - the channel's SSH window is kept by hand (window_step): open to the
//   idle window, uncounted, and wider while the channel is busy and the pool
//   admits it;
// - a message under way keeps its deadlines (message_deadline_t), which its
//   link holds it to: `under_way` tells when one starts and when it ends.
class link_t::channel_framing_t : public io::length_prefixed_message_stream_t<proxy_socket_t> {
public:
  using under_way_t = std::function<void(bool under_way)>;

  channel_framing_t(proxy_socket_t&& socket, peer_bytes_t& bytes, const share::party_t& party, std::uint64_t order,
                    peer_bytes_t::closable_t& channel, const io::message_deadline_t& deadline, under_way_t under_way);
  ~channel_framing_t() override;

  const peer_bytes_t::account_t& account() const noexcept { return account_; }
  // A copy of a message its user keeps counts with the channel until let go.
  void keep_received(std::size_t bytes);
  void let_go_received(std::size_t bytes);
  const io::message_deadline_t& deadline() const noexcept { return deadline_; }

protected:
  std::exception_ptr on_message_length(std::size_t length) override;
  bool may_grow(std::size_t from, std::size_t to) override;
  void on_bytes_read() override;
  void on_receive_end() override;
  void on_message_released() override;

private:
  void keep_window();

  peer_bytes_t::account_t account_;
  io::message_deadline_t deadline_;
  under_way_t under_way_;
  // What the pool counts for the read buffer, for the window past the idle
  // one, and for copies the user keeps.
  std::size_t buffer_counted_ = 0;
  std::size_t window_counted_ = 0;
  std::size_t kept_by_user_ = 0;
  bool busy_ = false;
};

}  // namespace vx::link
