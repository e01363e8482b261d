#include "io/send_queue_total.hpp"

namespace vx::io {

send_queue_total_t::member_t::~member_t() = default;

bool send_queue_total_t::make_room(const member_t& sender, std::size_t bytes) {
  while (bytes > limit_ - queued_) {
    member_t* largest = nullptr;
    for (member_t* member : members_) {
      if (member != &sender && (!largest || member->unsent() > largest->unsent())) largest = member;
    }
    // What each holds already counts, not the message being sent: a client
    // that reads holds nothing, however large the answer it asked for.
    if (!largest || largest->unsent() == 0 || largest->unsent() <= sender.unsent()) return false;
    largest->close_for_total(limit_);
  }
  queued_ += bytes;
  return true;
}

}  // namespace vx::io
