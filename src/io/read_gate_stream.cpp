#include "io/read_gate_stream.hpp"

#include <utility>

namespace vx::io {

void read_gate_stream_t::open()
{
  closed_ = false;
  if (!waiting_) return;
  // The stream completes it later, never from within.
  inner_->receive(std::exchange(waiting_, nullptr));
}

void read_gate_stream_t::receive(receive_handler_t handler)
{
  if (closed_) {
    waiting_ = std::move(handler);
    return;
  }
  inner_->receive(std::move(handler));
}

}  // namespace vx::io
