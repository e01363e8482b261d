/*
 * Decides whether a peer gets one more channel and turns the decision into a counted hold. take()
 * weighs what the source and the node hold now against the limits; when the rule answers
 * take_place, it has the newest channel of another source closed and hands that place on. A
 * refusal closes nothing and ends in log_refusal(). Refusals and displacements have a throttle
 * each, so a flood of one does not silence the other.
 */
#include "vx/link/peer_channels.hpp"

#include <cstddef>

#include "cf/log_sink.hpp"

namespace vx::link {
namespace {

const char* refusal_reason(share::verdict_t verdict) {
  switch (verdict) {
    case share::verdict_t::party_full:
      return "its source holds the most channels one source may";
    case share::verdict_t::node_full:
      return "peers hold every channel they may hold here";
    // Stands for the one refusal left: take() never passes admit or take_place on to the log.
    default:
      return "its source holds its share of the channels peers may hold";
  }
}

// Whether a Warning of the kind goes out now, and how many were held back
// since the last: a flood of opens makes many, and a line is built only
// when it goes out.
std::optional<std::size_t> admitted(util::log_throttle_t& throttle) {
  // Tested first, so the throttle is not asked while Warnings are off.
  if (!util::log_enabled(util::log_warning)) return std::nullopt;
  return throttle.admit();
}

}  // namespace

std::optional<peer_channels_t::hold_t> peer_channels_t::take(const share::party_t& party, const std::string& link_name,
                                                             const std::string& type) {
  const share::rule_t rule(limits_);
  const share::holdings_t held = holders_->holdings(party);
  share::verdict_t verdict = rule.check(held);
  if (verdict == share::verdict_t::take_place) {
    // With the default limits, 255 other sources give a share of 65536 / 256 = 256 channels.
    const std::size_t share = rule.even_share(held.other_parties);
    // The most may hold only channels not yet open: then none gives way.
    const auto giver = holders_->newest_of_most_other_than(party, share);
    if (!giver) {
      verdict = share::verdict_t::node_full;
    } else {
      if (const auto held_back = admitted(displace_log_)) {
        util::log_parts(util::log_warning, "Link ", link_name, ": closing ", giver->member->closable_name(), " (",
                        giver->party.text(), ", ", std::to_string(giver->held), " channels, the most) for channel ",
                        util::outside(type), " of ", party.text(), " (", std::to_string(held.party),
                        " from its source, ", std::to_string(held.node), " in all, ",
                        std::to_string(held.other_parties + 1), " sources, a share of ", std::to_string(share), ")",
                        util::log_throttle_t::held_back_note(*held_back));
      }
      // The giver stops counting here, before the new hold counts, so the total does not grow.
      giver->member->close_for_channels();
    }
  }
  // take_place is still set here only when a giver was found and told to close.
  if (verdict != share::verdict_t::admit && verdict != share::verdict_t::take_place) {
    log_refusal(verdict, party, held, link_name, type);
    return std::nullopt;
  }
  return hold_t(holders_, party);
}

void peer_channels_t::log_refusal(share::verdict_t verdict, const share::party_t& party,
                                  const share::holdings_t& held, const std::string& link_name,
                                  const std::string& type) {
  if (const auto held_back = admitted(refusal_log_)) {
    util::log_parts(util::log_warning, "Link ", link_name, ": refusing channel ", util::outside(type), " of ",
                    party.text(), ": ", refusal_reason(verdict), " (", std::to_string(held.party),
                    " from its source, ", std::to_string(held.node), " in all, of the ", std::to_string(limits_.node),
                    ")", util::log_throttle_t::held_back_note(*held_back));
  }
}

}  // namespace vx::link
