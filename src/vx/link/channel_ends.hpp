#pragma once

#include <cstddef>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>

namespace vx::link {

// The ends of link channels, for every link on one event loop: a channel's
// end (its entry destroyed, its user told, who lets go of all it held) runs
// at once while this turn of the loop has room and no other end waits, and
// otherwise in a later turn, a batch a turn. When a peer's links all close
// at once, ending every channel in one turn would keep everything else on
// the loop waiting for as long as all of them take.
//
// What waits costs nothing to add: the channels wait in their link, and the
// links in turn here, each asked for what the turn has room for.
class channel_ends_t final : public boost::asio::execution_context::service {
public:
  // Channel ends in one turn of the loop, for all links together: one
  // link's channels (link_t::max_channels).
  static constexpr std::size_t per_turn = 256;

  using hook_t = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  // Something with channels waiting to end; it leaves the turns when it goes.
  class source_t : public hook_t {
  public:
    // Ends at most `most` of its channels, oldest first, and returns how
    // many; asks for a turn again (wait) while some are left.
    virtual std::size_t end_some(std::size_t most) = 0;

  protected:
    ~source_t() = default;
  };

  static boost::asio::execution_context::id id;

  // Made by boost::asio::use_service, one for each loop.
  explicit channel_ends_t(boost::asio::io_context& io);

  channel_ends_t(const channel_ends_t&) = delete;
  channel_ends_t& operator=(const channel_ends_t&) = delete;

  // Whether one channel may end now: this turn has room, and nothing waits.
  bool end_now();
  // `source` has channels waiting: it is asked for some in later turns,
  // after the sources already waiting. Once until it is asked.
  void wait(source_t& source);

  bool idle() const noexcept { return waiting_.empty(); }

private:
  void shutdown() override;
  void arm();
  void on_turn();

  boost::asio::io_context& io_;
  boost::intrusive::list<source_t, boost::intrusive::constant_time_size<false>> waiting_;
  // Ends that may still run in this turn; refilled by the turn posted once
  // something waits.
  std::size_t room_ = per_turn;
  bool armed_ = false;
  bool turning_ = false;
};

}  // namespace vx::link
