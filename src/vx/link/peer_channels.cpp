#include "vx/link/peer_channels.hpp"

#include "cf/log_sink.hpp"

namespace vx::link {
namespace {

const char* refusal_reason(share::verdict_t verdict) {
  switch (verdict) {
    case share::verdict_t::party_full:
      return "its source holds the most channels one source may";
    case share::verdict_t::node_full:
      return "peers hold every channel they may hold here";
    default:
      return "its source holds its share of the channels peers may hold";
  }
}

}  // namespace

std::optional<peer_channels_t::hold_t> peer_channels_t::take(const share::party_t& party, const std::string& link_name,
                                                             const std::string& type) {
  const share::rule_t rule(limits_);
  const share::holdings_t held = holders_->holdings(party);
  share::verdict_t verdict = rule.check(held);
  if (verdict == share::verdict_t::take_place) {
    const std::size_t share = rule.even_share(held.other_parties);
    // The most may hold only channels not yet open: then none gives way.
    const auto giver = holders_->newest_of_most_other_than(party, share);
    if (!giver) {
      verdict = share::verdict_t::node_full;
    } else {
      util::log_throttled(displace_log_, util::log_warning, "Link ", link_name, ": closing ",
                          giver->member->closable_name(), " (", giver->party.text(), ", ",
                          std::to_string(giver->held), " channels, the most) for channel ", util::outside(type), " of ",
                          party.text(), " (", std::to_string(held.party), " from its source, ",
                          std::to_string(held.node), " in all, ", std::to_string(held.other_parties + 1),
                          " sources, a share of ", std::to_string(share), ")");
      giver->member->close_for_channels();
    }
  }
  if (verdict != share::verdict_t::admit && verdict != share::verdict_t::take_place) {
    log_refusal(verdict, party, held, link_name, type);
    return std::nullopt;
  }
  return hold_t(holders_, party);
}

void peer_channels_t::log_refusal(share::verdict_t verdict, const share::party_t& party,
                                  const share::holdings_t& held, const std::string& link_name,
                                  const std::string& type) {
  util::log_throttled(refusal_log_, util::log_warning, "Link ", link_name, ": refusing channel ", util::outside(type), " of ",
                      party.text(), ": ", refusal_reason(verdict), " (", std::to_string(held.party),
                      " from its source, ", std::to_string(held.node), " in all, of the ",
                      std::to_string(limits_.node), ")");
}

}  // namespace vx::link
