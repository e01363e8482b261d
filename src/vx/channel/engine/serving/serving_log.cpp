/*
 * Words the refusals of a shared pool and logs them so that repeats stay cheap. The reason is
 * built from the verdict, the pool's limits and what is held; logging then spends the throttle of
 * the bound that was met, which all channels share.
 */
#include "vx/channel/engine/serving/serving_log.hpp"

namespace vx::channel::engine {

std::string refusal_reason(share::verdict_t verdict, const share::limits_t& limits, const pool_words_t& pool,
                           const char* party_word, const share::holdings_t& held) {
  const auto n = [](share::amount_t amount) { return std::to_string(amount); };
  const std::string party = party_word;
  // A pool without units counts bytes, and only then are holder and place read.
  const bool bytes = pool.units == nullptr;
  const auto would_take = [&](const std::string& whose, share::amount_t limit) {
    return "the " + whose + " " + pool.holder + " would take more than " + n(limit) + " bytes" + pool.place +
           ", the most they may";
  };
  switch (verdict) {
  // Neither verdict refuses anything, so the text stays empty.
  case share::verdict_t::admit:
  case share::verdict_t::take_place:
    break;
  case share::verdict_t::party_full:
    return bytes ? would_take(party + "'s", limits.party)
                 : "the " + party + " has " + n(limits.party) + " " + pool.units + " open, the most it may";
  case share::verdict_t::node_full:
    return bytes ? would_take("node's", limits.node)
                 : "the node has " + n(limits.node) + " " + pool.units + " open, the most it may";
  // With a node limit of 100 and 70 held, the text says 30 are left.
  case share::verdict_t::over_share:
    return (bytes ? "the " + party + "'s " + pool.holder + " take " + n(held.party) + " bytes" + pool.place
                  : "the " + party + " holds " + n(held.party) + " " + pool.units) +
           ", more than its share of the " + n(limits.node - held.node) + " the node has left";
  }
  return {};
}

void serving_log_t::refusal(bound_t bound, const std::string& name, const std::string& text) {
  if (util::log_enabled(util::log_warning)) {
    // The throttle is asked only when Warnings are written, so none is spent unseen.
    if (const auto held_back = bounds_[bound].admit(now_()))
      return util::log_sink(util::log_warning, name + ": " + text + util::log_throttle_t::held_back_note(*held_back));
  }
  if (util::log_enabled(util::log_debug)) util::log_sink(util::log_debug, name + ": " + text);
}

}  // namespace vx::channel::engine
