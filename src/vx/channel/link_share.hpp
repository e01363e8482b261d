#pragma once

#include "vx/channel/party_share.hpp"

namespace vx::channel {

// The names of the share from when links were its parties, kept for the
// code that still uses them: party_share.hpp has the share.
struct share_limits_t {
  using amount_t = party_share_limits_t::amount_t;

  amount_t node = 0;
  amount_t link = 0;  // party_share_limits_t::party
  amount_t guaranteed = 0;
  amount_t reserve = 0;

  constexpr operator party_share_limits_t() const {
    return {.node = node, .party = link, .guaranteed = guaranteed, .reserve = reserve};
  }
};

using link_share_t = party_share_t;

}  // namespace vx::channel
