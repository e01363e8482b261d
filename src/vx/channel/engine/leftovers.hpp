#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "vx/channel/engine/os_descriptor.hpp"

namespace vx::channel::engine {

// Whether a name is one this daemon gives its temporary files: one of the
// prefixes of temp_file_names.hpp followed by the six letters or digits that
// mkstemp puts in.
bool is_temp_file_name(const std::string& name);

// Whether leftovers may be removed from a folder, from its owner and mode and
// this process's user: only from a folder of that user that nobody else may
// write in (no group or world write permission, no sticky bit), so that a
// file of one of our names there can only be a daemon's of ours.
enum class temp_dir_kind_t { own, not_owned, others_may_write };
temp_dir_kind_t check_temp_dir(uid_t owner, mode_t mode, uid_t self);

// How long a claim waits for its shared lock while another daemon holds the
// lock alone, which it does only while it lists the folder's leftovers; past
// it the folder is unusable.
inline constexpr std::chrono::milliseconds temp_dir_lock_wait{1000};
// How often a daemon that could not claim a folder its ENGINE channel needs
// tries again, without waiting for the lock; meanwhile the folder is not
// used and the channel's work that needs it fails.
inline constexpr std::chrono::seconds temp_dir_claim_retry{5};

// A daemon's claim on its temporary folder while the ENGINE channel is on: a
// shared lock on the folder's lock file, held as long as the claim. A daemon
// that finds no other holding it takes the lock alone, lists what a killed
// daemon left (entries of a temporary file's name that are regular files of
// this user; nothing is followed), then shares the lock and removes those; a
// daemon that finds it held removes nothing and shares it once the other
// has done listing, so that no later claim removes its live files either. A
// folder that is not set, cannot be opened or others may write in is never
// cleaned.
class temp_dir_claim_t {
public:
  enum class outcome_t {
    cleaned,   // nobody else held the folder: removed() files removed
    in_use,    // another daemon holds the folder: nothing removed
    shared,    // others may write in the folder: nothing removed, its lock
               // shared when the lock file is ours and free to share
    unusable,  // not set, the folder or its lock file cannot be opened, or
               // its shared lock cannot be held: not to be used
  };

  // Waits at most `lock_wait` for the shared lock.
  explicit temp_dir_claim_t(const std::string& folder, std::chrono::milliseconds lock_wait = temp_dir_lock_wait);

  outcome_t outcome() const { return outcome_; }
  std::size_t removed() const { return removed_; }
  // Why the folder is unusable or shared.
  const std::string& reason() const { return reason_; }

private:
  void take(int folder, std::chrono::milliseconds lock_wait);
  void share_if_possible(int folder);

  os::descriptor_t lock_;
  outcome_t outcome_ = outcome_t::unusable;
  std::size_t removed_ = 0;
  std::string reason_;
};

}  // namespace vx::channel::engine
