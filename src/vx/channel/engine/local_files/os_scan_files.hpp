#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "vx/channel/engine/local_files/os_checked_act.hpp"
#include "vx/channel/engine/local_files/os_descriptor.hpp"
#include "vx/channel/engine/local_files/os_filesystem.hpp"

namespace vx::channel::engine::os {

// The local files that a remote engine may act on by name during a scan: the
// scanned file while its name still names it, and the temporary files made
// for the session. Any other name is refused before anything is opened,
// created, renamed, removed or examined.
//
// Only a scan that may cure changes the scanned file: it may write, empty or
// remove it, rename it to a new name in its own folder, or have a temporary
// file no larger than the scanned file was replace it under its own name.
// Nothing else ever gets a new name outside the temporary folder. A scan
// that may not cure reads the scanned file and nothing more.
//
// Names are looked up byte for byte and acted on relative to a descriptor of
// their folder, never following a final symbolic link, and each file is
// checked against the device and inode it must have: a name that now refers
// to another file or to a link is refused. A file keeps its identity when the
// engine renames it, so it may be acted on under its new name. Removing or
// replacing a file that has another link is refused: its bytes would stay.
// An act succeeds only when the daemon's own step did it (see
// checked_act_t). A file that an act could not put back is known under the
// name it was left at; one that another process moved on from there, or
// whose bytes a link made meanwhile keeps, is known by no name.
class scan_files_t {
public:
  struct opened_t {
    descriptor_t descriptor;
    struct stat status;
  };

  // What the acts of this scan did to the scanned file.
  struct scanned_fate_t {
    // An act's own unlinkat took its last link.
    bool removed = false;
    // A copy took its place, and an act's own unlinkat took its last link.
    bool replaced = false;
    // Its bytes remain under a name that no act gave them: a link made
    // meanwhile, or a name another process moved it to from where an act had
    // it.
    bool bytes_elsewhere = false;
    // The errno value of an act that moved it and did not end as meant; 0
    // when none did.
    int act_error = 0;
  };

  explicit scan_files_t(bool writable, act_hooks_t hooks = {}) : writable_(writable), acts_(std::move(hooks)) {}
  void set_act_hooks(act_hooks_t hooks) { acts_ = checked_act_t(std::move(hooks)); }

  // The scanned file: `identity` when the file it must name is known,
  // otherwise the first check of the name fixes it; `size` is the size it may
  // not outgrow, else its size at that check; `folder` the folder that holds
  // it, else the first check fixes that too. Replaces the file set before;
  // temporary files stay.
  void set_scanned(const std::string& path, std::optional<file_identity_t> identity,
                   std::optional<std::uint64_t> size = std::nullopt,
                   std::optional<file_identity_t> folder = std::nullopt);
  // A temporary file created for the session.
  void add_temp(const std::string& path, file_identity_t identity);
  bool allows(const std::string& path) const { return files_.count(path) != 0; }

  // Opens a file of the scan with the access mode given (O_RDONLY, O_WRONLY
  // or O_RDWR), non-blocking.
  std::optional<opened_t> open(const std::string& path, int access);
  // Opens a file of the scan read-write, non-blocking, for the caller to
  // empty. Creates it only when the scanned name is missing and no identity
  // is fixed yet.
  std::optional<opened_t> create(const std::string& path);
  // The scanned file by a checked act; a temporary file straight, while its
  // name names it.
  bool remove(const std::string& path);
  bool rename(const std::string& src, const std::string& dest);
  // Type and permission bits of a file of the scan.
  std::optional<mode_t> mode_of(const std::string& path);
  // Removes every temporary file of the session still under its name.
  void remove_temps();

  bool writable() const { return writable_; }
  // Whether a file is the scanned one, under whatever name, or a temporary
  // file that replaced it.
  bool is_scanned(file_identity_t identity) const;
  // The size the scanned file may not outgrow, once known.
  std::optional<std::uint64_t> size_limit() const { return size_limit_; }

  // The verdict's acts on the scanned file under its current name; each
  // returns 0 or an errno value. Removing a file already removed succeeds.
  int remove_scanned();
  // To the last component of `new_path`, whose folder must be the file's.
  int rename_scanned(const std::string& new_path);
  // What became of the scanned file, and its current name: empty when it has
  // none that the scan knows.
  const scanned_fate_t& scanned_fate() const { return fate_; }
  const std::string& scanned_path() const { return scanned_; }

private:
  using files_t = std::map<std::string, std::optional<file_identity_t>>;

  // A name of the scan with its folder opened; `present` when the name exists
  // and refers to the file it must (or, with no identity fixed, to a file
  // that is not a symbolic link).
  struct located_t {
    files_t::iterator entry;
    descriptor_t folder;
    std::string name;
    bool present = false;
    struct stat status {};
  };

  std::optional<located_t> locate(const std::string& path);
  // Fixes the identity of an unchecked name from what it now refers to.
  void confirm(located_t& located, const struct stat& status);
  bool matches(const located_t& located, const struct stat& status) const;
  std::optional<opened_t> open_in(located_t& located, int flags);
  // The scanned file's folder, opened and checked to be the one that held it.
  descriptor_t open_scanned_folder();
  bool check_scanned_folder(int folder);
  // The scanned file, found at `located`, takes the name `to_name` in its
  // folder, known as `to_path` from then on.
  act_outcome_t rename_scanned_to(located_t& located, const std::string& to_path, const std::string& to_name);
  // The temporary file `from` takes the place of the scanned file `to`, with
  // its owner, permission bits and access ACL; its own name goes.
  bool replace(located_t& from, located_t& to);
  // Notes where an act left the file of `entry`: a file at another name is
  // known by that name from now on, one the act can no longer name by none.
  void note_act(files_t::iterator entry, const act_outcome_t& outcome);
  // The scanned file is known by `path` from now on.
  void rename_entry(files_t::iterator entry, const std::string& path);

  bool writable_;
  checked_act_t acts_;
  files_t files_;
  // The files that are or were the scanned file.
  std::vector<file_identity_t> scanned_identities_;
  std::optional<std::uint64_t> size_limit_;
  // The scanned file's current name, empty when it has none.
  std::string scanned_;
  // Its folder as named when it was set, and which folder that was, once seen.
  std::string folder_;
  std::optional<file_identity_t> folder_identity_;
  scanned_fate_t fate_;
};

}  // namespace vx::channel::engine::os
