#include "vx/link/channel_ends.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace vx::link {

boost::asio::execution_context::id channel_ends_t::id;

channel_ends_t::channel_ends_t(boost::asio::io_context& io)
    : boost::asio::execution_context::service(io), io_(io) {}

bool channel_ends_t::end_now() {
  // Within a turn, a channel that ends meanwhile waits for the room left.
  if (turning_ || !waiting_.empty() || room_ == 0) return false;
  --room_;
  return true;
}

void channel_ends_t::wait(source_t& source) {
  if (!source.is_linked()) waiting_.push_back(source);
  arm();
}

void channel_ends_t::shutdown() { waiting_.clear(); }

// The turn goes after everything already ready on the loop: its ends wait
// for them.
void channel_ends_t::arm() {
  if (armed_) return;
  armed_ = true;
  boost::asio::post(io_, [this] { on_turn(); });
}

// Each source in turn, so that one link's channels do not keep another's
// waiting; a source with more left asks again, behind the others.
void channel_ends_t::on_turn() {
  armed_ = false;
  room_ = per_turn;
  turning_ = true;
  while (room_ > 0 && !waiting_.empty()) {
    source_t& source = waiting_.front();
    waiting_.pop_front();
    room_ -= std::min(room_, source.end_some(room_));
  }
  turning_ = false;
  if (!waiting_.empty()) arm();
}

}  // namespace vx::link
