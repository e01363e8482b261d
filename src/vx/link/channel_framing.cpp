/*
 * Holds one channel's receiving side to what the pool of peers' bytes admits. Arriving lengths and
 * bytes drive the message deadline, buffer growth asks the pool first, and keep_window looks at
 * the SSH window again after bytes are read and after the buffer grows. window_step does that
 * arithmetic without touching any state; keep_window applies its result to the account and the
 * socket. Buffer, window and kept copies share one account but have a counter each, so that each
 * gives back its own share.
 */
#include "vx/link/channel_framing.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace vx::link {

// With an idle window of 4 and a busy one of 64, say, an idle channel at credit 2 with nothing
// counted or covered asks for 60 and opens by 62, or by 2 if refused. Once busy and down to credit
// 32, it gives back 32, asks for 32 again and opens by 32.
window_step_t window_step(std::size_t credit, std::size_t held, std::size_t counted, bool busy,
                          std::size_t covered) {
  window_step_t step;
  const std::size_t uncounted = idle_window + std::min(covered, busy_window - idle_window);
  const std::size_t needed = held > uncounted ? held - uncounted : 0;
  if (counted > needed) {
    step.give_back = counted - needed;
    counted = needed;
  }
  const std::size_t refill_at = (busy ? busy_window : uncounted) / 2;
  if (credit > refill_at) return step;
  step.ask = busy_window - uncounted - counted;
  // Cannot underflow: credit is at most half the busy window here.
  step.open = busy_window - credit;
  step.open_refused = credit < uncounted ? uncounted - credit : 0;
  return step;
}

link_t::channel_framing_t::channel_framing_t(proxy_socket_t&& socket, peer_bytes_t& bytes,
                                             const share::party_t& party, std::uint64_t order,
                                             peer_bytes_t::closable_t& channel,
                                             const io::message_deadline_t& deadline, under_way_t under_way)
    : length_prefixed_message_stream_t(std::move(socket)),
      account_(bytes, party, order, channel),
      deadline_(deadline),
      under_way_(std::move(under_way)) {
  // An idle channel holds no read buffer: most of a node's channels are idle.
  give_back_when_idle();
  take_whole_bodies();
  next_layer().keep_window_by_hand();
}

link_t::channel_framing_t::~channel_framing_t() = default;

std::exception_ptr link_t::channel_framing_t::on_message_length(std::size_t length) {
  deadline_.on_length(length);
  return nullptr;
}

// The whole message's buffer at once: a message that took part of what it
// needs and waited for the rest could wait for ever on others that did the
// same.
bool link_t::channel_framing_t::may_grow(std::size_t, std::size_t to) {
  if (to <= buffer_counted_) return true;
  // Asks only for what is not counted yet: with 4096 counted and 10000 needed, 5904.
  const bool taken = account_.take_or_wait(to - buffer_counted_, wrap([this, to] {
    buffer_counted_ = to;
    // The wait ends now, not when the read goes on.
    deadline_.resume(io::message_deadline_t::clock_t::now());
    boost::asio::post(get_executor(), wrap([this] {
      // The receive may have ended between the grant and this turn.
      if (!receiving()) return;
      resume_read();
      keep_window();
    }));
  }));
  if (!taken) {
    deadline_.pause(io::message_deadline_t::clock_t::now());
    return false;
  }
  buffer_counted_ = to;
  // Not before the buffer is there: the rest of the body has room now.
  boost::asio::post(get_executor(), wrap([this] { keep_window(); }));
  return true;
}

void link_t::channel_framing_t::on_bytes_read() {
  // Sampled before on_bytes, so that under_way_ is told of a message's first bytes and not of each
  // later read.
  const bool started = !deadline_.under_way();
  deadline_.on_bytes(io::message_deadline_t::clock_t::now());
  if (started) under_way_(true);
  keep_window();
}

void link_t::channel_framing_t::on_receive_end() {
  if (!deadline_.under_way()) return;
  deadline_.end();
  under_way_(false);
}

void link_t::channel_framing_t::on_message_released() {
  const std::size_t size = read_buffer_size();
  if (buffer_counted_ <= size) return;
  account_.give_back(buffer_counted_ - size);
  buffer_counted_ = size;
}

void link_t::channel_framing_t::keep_received(std::size_t bytes) {
  kept_by_user_ += bytes;
  account_.count(bytes);
}

void link_t::channel_framing_t::let_go_received(std::size_t bytes) {
  // Clamped, so that letting go of more than was kept cannot eat into what the buffer and the
  // window count.
  bytes = std::min(bytes, kept_by_user_);
  kept_by_user_ -= bytes;
  account_.give_back(bytes);
}

void link_t::channel_framing_t::keep_window() {
  proxy_socket_t& socket = next_layer();
  const std::size_t credit = socket.receive_credit();
  const window_step_t step =
      window_step(credit, std::max(credit, socket.receive_buffer_capacity()), window_counted_, busy_, body_room());
  // Given back before the ask below, so that these bytes are free again when the pool decides.
  if (step.give_back != 0) {
    window_counted_ -= step.give_back;
    account_.give_back(step.give_back);
  }
  if (step.open == 0) return;
  busy_ = account_.try_take(step.ask);
  if (busy_) {
    window_counted_ += step.ask;
    socket.open_window(static_cast<std::uint32_t>(step.open));
  } else if (step.open_refused != 0) {
    socket.open_window(static_cast<std::uint32_t>(step.open_refused));
  }
}

}  // namespace vx::link
