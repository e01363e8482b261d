/*
 * Pauses a connection's reading while its source is at its share, and posts the resumption to the
 * connection's executor.
 */
#include "vx/link/output_meter.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace vx::link {

output_meter_t::output_meter_t(peer_bytes_t& pool, const share::party_t& source,
                               boost::asio::any_io_executor executor)
    : account_(pool, source), executor_(std::move(executor)) {}

bool output_meter_t::holds_reading(std::function<void()> resume) {
  if (!account_.at_share()) return false;
  // The account keeps this waiter and the meter owns the account, so a shared pointer here would
  // form a cycle.
  account_.wait_below_share([weak = weak_from_this(), executor = executor_, resume = std::move(resume)] {
    boost::asio::post(executor, [weak, resume] {
      if (weak.lock()) resume();
    });
  });
  return true;
}

}  // namespace vx::link
