#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "vx/channel/engine/local_files/os_descriptor.hpp"

namespace vx::channel::engine {

// Whether a name is one this daemon gives its temporary files: one of the
// prefixes of temp_file_names.hpp followed by the six letters or digits that
// mkstemp puts in.
bool is_temp_file_name(const std::string& name);

// Whether leftovers may be removed from a folder, from its owner and mode and
// this process's user: only from a folder of that user that nobody else may
// write in (no group or world write permission, no sticky bit), so that a
// file of one of our names there can only be a daemon's of ours, whatever its
// owner: a cured copy takes its original's owner before it is put back.
enum class temp_dir_kind_t { own, not_owned, others_may_write };
temp_dir_kind_t check_temp_dir(uid_t owner, mode_t mode, uid_t self);

// How long a claim tries to share its lock while another daemon holds the
// lock alone, which it does only while it lists the folder's leftovers; past
// it the folder is unusable.
inline constexpr std::chrono::milliseconds temp_dir_lock_wait{1000};
// How often a claim tries to share the lock meanwhile: by a timer of the
// event loop, which is never held while a claim waits.
inline constexpr std::chrono::milliseconds temp_dir_lock_retry{5};
// How often a daemon that could not claim a folder its ENGINE channel needs
// tries again; meanwhile the folder is not used and the channel's work that
// needs it fails.
inline constexpr std::chrono::seconds temp_dir_claim_retry{5};

// A daemon's claim on its temporary folder while the ENGINE channel is on: a
// shared lock on the folder's lock file, held as long as the claim. A daemon
// that finds no other holding it takes the lock alone, lists what a killed
// daemon left (entries of a temporary file's name that are regular files;
// nothing is followed), then shares the lock and removes those; a daemon
// that finds it held removes nothing and shares it once the other has done
// listing, so that no later claim removes its live files either. A folder
// that is not set, cannot be opened or others may write in is never cleaned.
// No call waits: a claim that finds the lock held alone is `waiting` until a
// later try_again() shares it or give_up() ends it.
class temp_dir_claim_t {
public:
  enum class outcome_t {
    cleaned,   // nobody else held the folder: removed() files removed
    in_use,    // another daemon holds the folder: nothing removed
    shared,    // others may write in the folder: nothing removed, its lock
               // shared when the lock file is ours and free to share
    unusable,  // not set, the folder or its lock file cannot be opened, or
               // its shared lock cannot be held: not to be used
    waiting,   // another process holds the lock alone: not to be used yet
  };

  // Tries once.
  explicit temp_dir_claim_t(const std::string& folder);

  // While waiting: tries once more to share the lock; a claim that shares it
  // removes what it listed as leftovers.
  outcome_t try_again();
  // While waiting: ends the claim as unusable, after `waited`.
  void give_up(std::chrono::milliseconds waited);

  outcome_t outcome() const { return outcome_; }
  std::size_t removed() const { return removed_; }
  // Why the folder is unusable or shared.
  const std::string& reason() const { return reason_; }

  // A leftover as it was listed: a file may be removed only while its name
  // still names that file.
  struct leftover_t {
    std::string name;
    ino_t inode;
  };

private:
  void take(os::descriptor_t folder);
  void share_if_possible(int folder);

  // Kept while waiting: the folder, where the listed leftovers go once the
  // lock is shared, and whether they were listed alone.
  os::descriptor_t folder_;
  std::vector<leftover_t> leftovers_;
  outcome_t listed_ = outcome_t::in_use;
  os::descriptor_t lock_;
  outcome_t outcome_ = outcome_t::unusable;
  std::size_t removed_ = 0;
  std::string reason_;
};

}  // namespace vx::channel::engine
