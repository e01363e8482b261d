/*
 * Moves each wanted folder from a first try to a held claim, using two timers. claim() tries new
 * folders at once; one whose lock is taken waits in the map for on_lock_retry, and one that proves
 * unusable is erased and left to on_claim_retry. A folder's state is therefore read from the map:
 * no entry means refused, a waiting entry means undecided, any other means held. Every path that
 * changes claims ends in arm_timers, which starts only the timers still needed.
 */
#include "vx/channel/engine/local_files/temp_dir_claims.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

#include "cf/log_sink.hpp"
#include "text/duration_text.hpp"

namespace vx::channel::engine {
namespace {

using outcome_t = temp_dir_claim_t::outcome_t;

void log(vx::util::log_level_t level, const std::string& text)
{
  if (vx::util::log_enabled(level)) vx::util::log_sink(level, "ENGINE channel: " + text);
}

}  // namespace

temp_dir_claims_t::temp_dir_claims_t(boost::asio::io_context& io, std::function<void()> changed,
                                     temp_dir_claim_timing_t timing)
    : changed_(std::move(changed)), timing_(timing), lock_retry_(io), claim_retry_(io)
{
}

void temp_dir_claims_t::claim(const std::vector<std::string>& folders)
{
  wanted_.clear();
  for (const auto& folder : folders)
    if (std::find(wanted_.begin(), wanted_.end(), folder) == wanted_.end()) wanted_.push_back(folder);
  // A claim that waits for a folder no part uses any more is dropped; those
  // held stay, their files may be live.
  for (auto entry = claims_.begin(); entry != claims_.end();) {
    const bool unused = std::find(wanted_.begin(), wanted_.end(), entry->first) == wanted_.end();
    entry = unused && entry->second.claim.outcome() == outcome_t::waiting ? claims_.erase(entry) : std::next(entry);
  }
  for (const auto& folder : wanted_) {
    const auto entry = claims_.find(folder);
    if (entry == claims_.end()) {
      try_claim(folder, false);
    } else {
      // This reload says what comes of it.
      entry->second.retry = false;
    }
  }
  arm_timers();
}

bool temp_dir_claims_t::held(const std::string& folder) const
{
  const auto entry = claims_.find(folder);
  // settle erases unusable claims, so an entry that no longer waits is held. That includes in_use
  // and shared, where only the removal of leftovers is skipped.
  return entry != claims_.end() && entry->second.claim.outcome() != outcome_t::waiting;
}

void temp_dir_claims_t::clear()
{
  drop_handlers();
  lock_retry_.cancel();
  claim_retry_.cancel();
  // The flags are reset here because a cancelled wait returns before clearing its own; left set,
  // they would keep a later claim() from arming the timers.
  lock_retry_armed_ = false;
  claim_retry_armed_ = false;
  wanted_.clear();
  claims_.clear();
}

void temp_dir_claims_t::try_claim(const std::string& folder, bool retry)
{
  // Both callers come only for folders without an entry, so this makes a new claim, whose outcome
  // can be read at once.
  const auto entry = claims_.try_emplace(folder, folder).first;
  entry->second.retry = retry;
  temp_dir_claim_t& claim = entry->second.claim;
  // With no wait allowed the claim is given up right here, and the outcome is tested again below
  // because giving up settles it.
  if (claim.outcome() == outcome_t::waiting && timing_.lock_wait.count() <= 0) claim.give_up(timing_.lock_wait);
  if (claim.outcome() == outcome_t::waiting) {
    entry->second.give_up_at = std::chrono::steady_clock::now() + timing_.lock_wait;
  } else {
    settle(entry);
  }
}

// May erase `entry`, so callers must not use the iterator afterwards.
void temp_dir_claims_t::settle(std::map<std::string, entry_t>::iterator entry)
{
  const temp_dir_claim_t& claim = entry->second.claim;
  const bool retry = entry->second.retry;
  const std::string quoted = "\"" + entry->first + "\"";
  if (retry && claim.outcome() != outcome_t::unusable) log(vx::util::log_notice, "using temporary folder " + quoted);
  switch (claim.outcome()) {
  case outcome_t::cleaned:
    // Nothing of this process was in the folder: what was there was left by
    // a daemon that was killed, copies of peers' files among it.
    if (claim.removed() != 0)
      log(vx::util::log_notice,
          "removed " + std::to_string(claim.removed()) + " leftover temporary files from " + quoted);
    break;
  case outcome_t::in_use:
    log(vx::util::log_warning,
        "temporary folder " + quoted + " is in use by another daemon; leftover temporary files are not removed");
    break;
  case outcome_t::shared:
    log(vx::util::log_warning, "leftover temporary files are not removed from " + quoted + ": " + claim.reason());
    break;
  case outcome_t::waiting:
    break;
  case outcome_t::unusable: {
    // Without the folder's lock another daemon could take our live files for
    // leftovers. Said once; the tries that follow fail quietly.
    const std::string reason = claim.reason();
    // `claim` refers into the entry, so the reason is copied before the erase. With the entry
    // gone, refused() is true and arm_timers schedules another try while the folder is wanted.
    claims_.erase(entry);
    log(retry ? vx::util::log_debug : vx::util::log_error,
        "Cannot use temporary folder " + quoted + ": " + reason +
            "; aux sessions and scans' temporary files are refused there until it can be claimed, tried every " +
            util::duration_text(timing_.claim_retry));
    break;
  }
  }
}

void temp_dir_claims_t::on_lock_retry()
{
  bool settled = false;
  const auto now = std::chrono::steady_clock::now();
  for (auto entry = claims_.begin(); entry != claims_.end();) {
    temp_dir_claim_t& claim = entry->second.claim;
    // Taken before settle can erase this entry; erasing from a map leaves other iterators valid.
    const auto next = std::next(entry);
    if (claim.outcome() == outcome_t::waiting) {
      // The lock is tried once more even past the deadline. With a wait of 5 s and tries every 2
      // s, those at 2 s and 4 s go on waiting and the one at 6 s takes the lock or gives up.
      if (claim.try_again() == outcome_t::waiting && now >= entry->second.give_up_at)
        claim.give_up(timing_.lock_wait);
      if (claim.outcome() != outcome_t::waiting) {
        settle(entry);
        // Set for a failure too, so the owner hears that the waiting is over either way.
        settled = true;
      }
    }
    entry = next;
  }
  // The timers are armed before the owner is called, as it may call claim() from there.
  arm_timers();
  if (settled) changed_();
}

void temp_dir_claims_t::on_claim_retry()
{
  const std::vector<std::string> wanted = wanted_;
  bool settled = false;
  for (const auto& folder : wanted) {
    if (!refused(folder)) continue;
    try_claim(folder, true);
    // A repeated failure does not call the owner, nor does a claim that now waits for the lock;
    // on_lock_retry reports that one later.
    settled = settled || held(folder);
  }
  arm_timers();
  if (settled) changed_();
}

bool temp_dir_claims_t::refused(const std::string& folder) const { return claims_.count(folder) == 0; }

void temp_dir_claims_t::arm_timers()
{
  const bool waiting = std::any_of(claims_.begin(), claims_.end(), [](const auto& entry) {
    return entry.second.claim.outcome() == outcome_t::waiting;
  });
  // A timer already running is left alone: setting its expiry again would cancel the pending wait,
  // and frequent claim() calls could put the try off indefinitely.
  if (waiting && !lock_retry_armed_) {
    lock_retry_armed_ = true;
    lock_retry_.expires_after(timing_.lock_retry);
    lock_retry_.async_wait(wrap([this](const boost::system::error_code& ec) {
      // A cancelled wait leaves the flag alone, since it may already belong to a newer wait.
      if (ec) return;
      lock_retry_armed_ = false;
      on_lock_retry();
    }));
  }
  // Looks at wanted folders only, so the retries end once each of them has an entry or is no
  // longer wanted.
  const bool any_refused = std::any_of(wanted_.begin(), wanted_.end(), [this](const auto& f) { return refused(f); });
  if (any_refused && !claim_retry_armed_) {
    claim_retry_armed_ = true;
    claim_retry_.expires_after(timing_.claim_retry);
    claim_retry_.async_wait(wrap([this](const boost::system::error_code& ec) {
      if (ec) return;
      claim_retry_armed_ = false;
      on_claim_retry();
    }));
  }
}

}  // namespace vx::channel::engine
