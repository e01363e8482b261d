#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "share/hold.hpp"
#include "share/holders.hpp"
#include "share/party.hpp"

namespace vx::link {

// The descriptors peers hold here, counted by source (share::party_t): one
// for each handshake under way, each accepted link, and each file kept for a
// link's work (an aux file; a link this node opened counts its files as a
// party of its own). What a source holds is weighed against the peers' part
// of the descriptor limit (peer_descriptor_share), so that no source keeps
// another out by holding every descriptor left; a source below its share
// that finds the part full has the newest handshake, else the newest link,
// of the source that holds most closed for it.
class peer_descriptors_t {
public:
  // What a source may close for another short of descriptors: a handshake
  // under way, or an open accepted link.
  class closable_t {
  public:
    // As the log names it: "connection of client …", "link …".
    virtual std::string closable_name() const = 0;
    // Closes it; it may be gone when this returns.
    virtual void close_for_descriptors() = 0;

  protected:
    ~closable_t() = default;
  };

  // Handshakes are closed before links, the newest first.
  static constexpr std::uint64_t handshake_order = std::uint64_t{1} << 63;

private:
  using holders_t = share::holders_t<closable_t>;

public:
  // One descriptor held for a party until this goes; may outlive the count.
  // Taken with a closable, that is closed first for another party while it
  // is held, until it is released or given up (member_gone).
  using hold_t = share::hold_t<closable_t>;

  // What a party below its share closes for one more: the party that holds
  // most, what it holds, and its newest closable.
  using giver_t = holders_t::giver_t;

  peer_descriptors_t() : holders_(std::make_shared<holders_t>()) {}

  // Counts one more descriptor for `party`, whatever the share says: the
  // caller decided with holdings() first. With a closable, of that order
  // among the party's (handshakes after links; otherwise the newest last).
  hold_t take(const share::party_t& party);
  hold_t take(const share::party_t& party, closable_t& closable, std::uint64_t order);

  std::size_t all() const noexcept { return holders_->all(); }
  std::size_t of_source(const share::party_t& party) const { return holders_->held_by(party); }
  // Parties that hold any.
  std::size_t sources() const noexcept { return holders_->parties(); }
  // What the peers hold, as one more for `party` is weighed.
  share::holdings_t holdings(const share::party_t& party) const { return holders_->holdings(party); }
  // Of the parties other than `except` with something to close, the one
  // that holds most, while it holds more than `share`.
  std::optional<giver_t> giver_other_than(const share::party_t& except, std::size_t share) const {
    return holders_->newest_of_most_other_than(except, share);
  }
  std::optional<giver_t> giver(std::size_t share) const { return holders_->newest_of_most(share); }

private:
  std::shared_ptr<holders_t> holders_;
};

}  // namespace vx::link
