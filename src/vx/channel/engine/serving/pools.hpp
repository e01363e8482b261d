#pragma once

#include <cstddef>
#include <cstdint>

#include "share/holders.hpp"
#include "share/rule.hpp"
#include "vx/channel/engine/serving/channel_groups.hpp"
#include "vx/channel/engine/serving/engine_queues.hpp"
#include "vx/channel/engine/serving/link_limits.hpp"

namespace vx::channel::engine {

class client_t;

// What the ENGINE channels of one node link hold together, against the
// link's own bounds.
struct link_held_t {
  std::size_t sessions = 0;
  std::size_t aux_sessions = 0;
};
// By the link's serial (vx::link::link_t::serial), which no later link
// reuses.
using link_groups_t = channel_groups_t<std::uint64_t, link_held_t>;

// The node's pools that the parties of peers' ENGINE channels share (a
// party: the source of a peer's links, or a link this node opened): engine
// sessions, aux sessions, the aux files' blocks on disk and the bytes
// waiting for the local engine, each shared by its rule. What each party
// holds, and the node, is kept as work starts and ends, and what the
// channels of one link hold by link, so that every decision costs a look-up
// however many channels a party has.
class pools_t {
public:
  explicit pools_t(const link_limits_t& limits)
      : limits_(limits),
        session_rule_(limits.session_share()),
        aux_byte_rule_(limits.aux_byte_share()),
        engine_queue_rule_(limits.engine_queue_share()) {}

  pools_t(const pools_t&) = delete;
  pools_t& operator=(const pools_t&) = delete;

  const link_limits_t& limits() const noexcept { return limits_; }

  const share::rule_t& session_rule() const noexcept { return session_rule_; }
  // Under a low descriptor limit the files run out before the node's bound:
  // the parties share what the descriptors leave instead, or one peer would
  // take them all.
  share::rule_t aux_session_rule(std::size_t descriptor_limit) const {
    return share::rule_t(limits_.aux_session_share_at(descriptor_limit));
  }
  const share::rule_t& aux_byte_rule() const noexcept { return aux_byte_rule_; }
  const share::rule_t& engine_queue_rule() const noexcept { return engine_queue_rule_; }

  share::holders_t<client_t>& sessions() noexcept { return sessions_; }
  const share::holders_t<client_t>& sessions() const noexcept { return sessions_; }
  // Its members are the channels that hold any, by the order they came in:
  // the newest of the party that holds most gives way.
  share::holders_t<client_t>& aux_sessions() noexcept { return aux_sessions_; }
  const share::holders_t<client_t>& aux_sessions() const noexcept { return aux_sessions_; }
  share::holders_t<client_t>& aux_bytes() noexcept { return aux_bytes_; }
  const share::holders_t<client_t>& aux_bytes() const noexcept { return aux_bytes_; }
  engine_queues_t& engine_queues() noexcept { return engine_queues_; }
  const engine_queues_t& engine_queues() const noexcept { return engine_queues_; }
  link_groups_t& links() noexcept { return links_; }

private:
  link_limits_t limits_;
  share::rule_t session_rule_;
  share::rule_t aux_byte_rule_;
  share::rule_t engine_queue_rule_;
  share::holders_t<client_t> sessions_;
  share::holders_t<client_t> aux_sessions_;
  share::holders_t<client_t> aux_bytes_;
  engine_queues_t engine_queues_;
  link_groups_t links_;
};

}  // namespace vx::channel::engine
