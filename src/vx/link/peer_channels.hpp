#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cf/log_throttle.hpp"
#include "share/hold.hpp"
#include "share/holders.hpp"
#include "share/party.hpp"
#include "share/rule.hpp"
#include "vx/link/link_gate.hpp"

namespace vx::link {

// What one idle channel that a peer opened holds on this node: its SSH
// channel, the link's entry with its framing, the channel stream and the
// serving side's client; no buffer, as an idle channel gives them back.
// Measured on the daemon as heap and resident memory over thousands of idle
// channels of each kind; ENGINE, the costliest, about 3.0 KiB of heap.
// Rounded up, with room to spare.
inline constexpr std::size_t idle_channel_structures = 4096;
// The SSH window an idle channel keeps open, counted nowhere else: what its
// peer may send unasked, which waits unread once the channel's read buffer
// may not take it. A header and a few small messages.
inline constexpr std::size_t idle_window = 4096;
// What an idle channel holds at most, its window filled.
inline constexpr std::size_t idle_channel_bytes = idle_channel_structures + idle_window;
// What the channels peers hold here may take in all while idle. An honest
// requesting node holds one channel of each kind (FILE, URL, ENGINE) on its
// uplink, and a few more for a moment while it links again; every link
// this node accepts so used holds 3,072 channels, and the budget holds
// over twenty times that.
inline constexpr std::size_t peer_channel_budget = std::size_t{512} << 20;
inline constexpr std::size_t channel_kinds = 3;
// The channels peers may hold here at once, of every kind, on every link.
inline constexpr std::size_t max_peer_channels = peer_channel_budget / idle_channel_bytes;
// They are shared by source, as the links are: each source is admitted to
// every channel one link may carry while the node has room and not too many
// sources hold channels (an even part of the node with more)...
inline constexpr std::size_t guaranteed_source_channels = 256;
// ...and a quarter is kept for sources below their share. A source below
// its even share that finds the node full takes the place of the newest
// channel of the source that holds most, while that one holds more than the
// share.
inline constexpr std::size_t peer_channel_reserve = max_peer_channels / 4;

inline constexpr share::limits_t peer_channel_share{.node = max_peer_channels,
                                                     .guaranteed = guaranteed_source_channels,
                                                     .reserve = peer_channel_reserve,
                                                     .guaranteed_shrinks = true,
                                                     .gives_way = true};
// What one source alone may hold, with as many links and keys as it likes.
inline constexpr std::size_t max_channels_of_one_source = share::rule_t(peer_channel_share).most_one_party_holds();

static_assert(max_peer_channels >= 10 * channel_kinds * max_accepted_links);
// The reserve keeps the guaranteed channels of as many sources as the
// links' reserve keeps the guaranteed links of.
static_assert(peer_channel_reserve >= (source_link_reserve / guaranteed_source_links) * guaranteed_source_channels);
// One source leaves the shared room to others, and the reserve besides.
static_assert(max_channels_of_one_source + peer_channel_reserve < max_peer_channels);
// Each of the sources that fill the node with their guaranteed channels is
// sure of them; with more, of an even part, so that giving way settles.
inline constexpr std::size_t sources_sure_of_guaranteed_channels = max_peer_channels / guaranteed_source_channels;
static_assert(share::rule_t(peer_channel_share).even_share(sources_sure_of_guaranteed_channels - 1) ==
              guaranteed_source_channels);
static_assert(share::rule_t(peer_channel_share).shares_fit_the_node());
// Sources that hold channels here have a link to it: however many sources
// fill every link the node accepts, each keeps a channel of each kind on
// every link one key may hold, so an honest node never gives way.
static_assert(share::rule_t(peer_channel_share).even_share(max_accepted_links) >= channel_kinds * max_links_per_key);

// The channels peers hold open here, counted by source (share::party_t; a
// link this node opened counts by itself) from the open request until the
// channel has gone, and shared by the one rule (peer_channel_share). A
// refused open closes nothing; one of a source below its even share that
// finds the node full has the newest channel of the source that holds most
// closed for it.
class peer_channels_t {
public:
  // A channel that its party may be asked to give up.
  class closable_t {
  public:
    // As the log names it: "a channel of link …".
    virtual std::string closable_name() const = 0;
    // Counts no more from now on and closes, not inside this call.
    virtual void close_for_channels() = 0;

  protected:
    ~closable_t() = default;
  };

private:
  using holders_t = share::holders_t<closable_t>;

public:
  // One channel counted for its party until this goes.
  using hold_t = share::hold_t<closable_t>;

  explicit peer_channels_t(const share::limits_t& limits = peer_channel_share)
      : limits_(limits), holders_(std::make_shared<holders_t>()) {}
  peer_channels_t(const peer_channels_t&) = delete;
  peer_channels_t& operator=(const peer_channels_t&) = delete;

  // One more channel of `type` for `party`, asked on the link `link_name`:
  // its hold when the rule admits it, in another's place if need be; none
  // when refused. Refusals and places taken are logged, once an interval
  // each.
  std::optional<hold_t> take(const share::party_t& party, const std::string& link_name, const std::string& type);
  // Where a new channel stands among its party's: the greatest is the newest.
  std::uint64_t next_order() noexcept { return ++opened_; }

  std::size_t all() const noexcept { return holders_->all(); }
  std::size_t held_by(const share::party_t& party) const { return holders_->held_by(party); }
  // Parties that hold any.
  std::size_t parties() const noexcept { return holders_->parties(); }

private:
  void log_refusal(share::verdict_t verdict, const share::party_t& party, const share::holdings_t& held,
                   const std::string& link_name, const std::string& type);

  share::limits_t limits_;
  std::shared_ptr<holders_t> holders_;
  std::uint64_t opened_ = 0;
  util::log_throttle_t refusal_log_;
  util::log_throttle_t displace_log_;
};

}  // namespace vx::link
