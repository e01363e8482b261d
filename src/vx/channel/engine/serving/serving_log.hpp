#pragma once

#include <functional>
#include <string>

#include "cf/log_sink.hpp"
#include "cf/log_throttle.hpp"
#include "share/party.hpp"
#include "share/rule.hpp"
#include "vx/channel/engine/serving/channel_groups.hpp"

namespace vx::channel::engine {

// The bounds a peer can meet, each with the throttle of its Warning.
enum bound_t {
  session_bound,
  aux_session_bound,
  aux_byte_bound,
  node_aux_session_bound,
  node_aux_byte_bound,
  descriptor_bound,
  node_session_bound,
  session_share_bound,
  aux_session_share_bound,
  free_margin_bound,
  aux_byte_share_bound,
  temp_dir_bound,
  call_depth_bound,
  engine_queue_bound,
  node_engine_queue_bound,
  engine_queue_share_bound,
  aux_id_bound,
  supported_callbacks_bound,
  party_session_bound,
  party_aux_session_bound,
  source_descriptor_bound,
  aux_session_given_way,
  bound_count
};

// The Info lines of a peer's sessions, which it can repeat at will: a
// session started, called and refused at once, again and again, would
// otherwise cost the log three lines for each refusal its bound logs once.
enum session_line_t {
  session_started_line,
  session_call_line,
  session_update_line,
  session_alarm_line,
  session_failed_line,
  aux_missing_line,
  aux_file_line,
  session_line_count
};

// The throttles of one party's session lines: a party's churn costs the log
// a line of each kind per interval, however many channels and links it goes
// through, and never holds back another party's first line.
struct session_lines_t {
  util::log_throttle_t throttles[session_line_count];
};
using party_groups_t = channel_groups_t<share::party_t, session_lines_t>;

// How the refusals of one pool name what it holds: its units ("aux
// sessions"), or for bytes what holds them ("aux files") and where (" on
// disk", or empty); and the Warnings of the party's bound, the node's and
// the share.
struct pool_words_t {
  const char* units = nullptr;
  const char* holder = nullptr;
  const char* place = nullptr;
  bound_t party_full;
  bound_t node_full;
  bound_t over_share;

  constexpr bound_t bound(share::verdict_t verdict) const {
    return verdict == share::verdict_t::party_full  ? party_full
           : verdict == share::verdict_t::node_full ? node_full
                                                    : over_share;
  }
};

inline constexpr pool_words_t engine_session_words{.units = "engine sessions",
                                                   .party_full = party_session_bound,
                                                   .node_full = node_session_bound,
                                                   .over_share = session_share_bound};
inline constexpr pool_words_t aux_session_words{.units = "aux sessions",
                                                .party_full = party_aux_session_bound,
                                                .node_full = node_aux_session_bound,
                                                .over_share = aux_session_share_bound};
inline constexpr pool_words_t aux_byte_words{.holder = "aux files",
                                             .place = " on disk",
                                             .party_full = aux_byte_bound,
                                             .node_full = node_aux_byte_bound,
                                             .over_share = aux_byte_share_bound};
inline constexpr pool_words_t engine_queue_words{.holder = "messages waiting for the local engine",
                                                 .place = "",
                                                 .party_full = engine_queue_bound,
                                                 .node_full = node_engine_queue_bound,
                                                 .over_share = engine_queue_share_bound};

// Why a party (`party`: "source", "link") that holds `held` may not take
// more of a pool shared by `limits`, in the words of the log.
std::string refusal_reason(share::verdict_t verdict, const share::limits_t& limits, const pool_words_t& pool,
                           const char* party, const share::holdings_t& held);

// Where the channels log what a peer can repeat at will: the refusals at
// each bound under the bound's throttle, however many peers and channels
// meet it, and the session lines under their party's.
class serving_log_t {
public:
  using clock_t = util::log_throttle_t::clock_t;

  // `now` times the throttles.
  explicit serving_log_t(std::function<clock_t::time_point()> now) : now_(std::move(now)) {}

  // The refusal at `bound` of the channel named `name`: at Warning when the
  // bound's throttle lets it, with the note on those held back; else at
  // Debug.
  void refusal(bound_t bound, const std::string& name, const std::string& text);

  // A line of the channel named `name`, of a party with `lines`: at Info
  // when the party's throttle of its kind lets it, else at Debug; built only
  // when written.
  template <class... Parts>
  void session_line(session_lines_t& lines, session_line_t line, const std::string& name, const Parts&... parts) {
    if (util::log_enabled(util::log_info)) {
      if (const auto held_back = lines.throttles[line].admit(now_()))
        return util::log_parts(util::log_info, name, ": ", parts..., util::log_throttle_t::held_back_note(*held_back));
    }
    util::log_parts(util::log_debug, name, ": ", parts...);
  }

private:
  std::function<clock_t::time_point()> now_;
  util::log_throttle_t bounds_[bound_count];
};

}  // namespace vx::channel::engine
