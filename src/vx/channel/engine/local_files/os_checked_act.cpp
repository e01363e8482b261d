#include "vx/channel/engine/local_files/os_checked_act.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "cf/log_sink.hpp"
#include "vx/channel/engine/local_files/os_access.hpp"

namespace vx::channel::engine::os {

namespace {

void run(const std::function<void()>& hook) {
  if (hook) hook();
}

// The path a folder descriptor stands for now, for the log.
std::string folder_path(int folder) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return "(folder " + std::to_string(folder) + ")";
  return std::string(path, static_cast<std::size_t>(n));
}

std::string path_of(int folder, const std::string& name) { return folder_path(folder) + "/" + name; }

void log_left(int folder, const std::string& name, int at_folder, const std::string& at, int error) {
  if (!util::log_enabled(util::log_warning)) return;
  util::log_parts(util::log_warning, "Remote scan: a file moved from ", util::outside(path_of(folder, name)),
                  " could not go back (", std::strerror(error), "); it is left at ",
                  util::outside(path_of(at_folder, at)));
}

void log_moved_on(int folder, const std::string& name, int at_folder, const std::string& at) {
  if (!util::log_enabled(util::log_warning)) return;
  util::log_parts(util::log_warning, "Remote scan: a file moved from ", util::outside(path_of(folder, name)),
                  " was moved on by another process; the daemon last had it at ",
                  util::outside(path_of(at_folder, at)));
}

void log_kept_by_link(int folder, const std::string& at) {
  if (!util::log_enabled(util::log_warning)) return;
  util::log_parts(util::log_warning, "Remote scan: the file removed at ", util::outside(path_of(folder, at)),
                  " has another link, so its bytes remain under that name");
}

// What a name of the folder holds, as an act sees it.
enum class holds_k { file, other, nothing };

holds_k what_is_at(int folder, const std::string& name, file_identity_t identity) {
  struct stat status {};
  if (!status_in(folder, name, status)) return errno == ENOENT ? holds_k::nothing : holds_k::other;
  return !S_ISLNK(status.st_mode) && identity_of(status) == identity ? holds_k::file : holds_k::other;
}

// Nothing moved: the file is at the name unless the first check found
// another file there.
act_outcome_t untouched(int error, bool at_name = true) {
  if (at_name) return {name_holds_k::file, file_at_k::name, {}, error};
  return {name_holds_k::other, file_at_k::elsewhere, {}, error};
}

// Checks made before anything moves: the name is the file, and one with
// other links is refused.
act_outcome_t check_before(int folder, const std::string& name, file_identity_t identity, bool only_link) {
  struct stat status {};
  if (!status_in(folder, name, status)) return untouched(errno, false);
  if (S_ISLNK(status.st_mode) || identity_of(status) != identity) return untouched(ENOENT, false);
  return untouched(only_link && status.st_nlink > 1 ? EMLINK : 0);
}

// How removing the last link of a file at a private name went.
enum class unlink_k {
  // The daemon's unlinkat took the file's last link.
  removed,
  // The name is gone, but a link made since the check keeps the bytes, and
  // the file could not get the name back.
  kept,
  // Nothing of the file was removed, or it got the name back: `error` says why.
  refused,
};

struct unlinked_t {
  unlink_k result;
  int error = 0;
};

// Removes `at` while it names the file `identity` and no other name does.
// The check holds the file by a descriptor, which tells afterwards whether
// its bytes went with the name: a link made, or another file put at `at`,
// after the check leaves them, and the file then gets `at` back when that is
// free, so that the act is refused as a link found before would refuse it.
unlinked_t unlink_last_link(int folder, const std::string& at, file_identity_t identity, const act_hooks_t& hooks) {
  const descriptor_t held(::openat(folder, at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!held || !status_of(held.get(), status)) return {unlink_k::refused, errno};
  if (S_ISLNK(status.st_mode) || identity_of(status) != identity) return {unlink_k::refused, ENOENT};
  if (status.st_nlink != 1) return {unlink_k::refused, EMLINK};
  run(hooks.before_unlink);
  if (::unlinkat(folder, at.c_str(), 0) != 0) return {unlink_k::refused, errno};
  run(hooks.after_unlink);
  if (status_of(held.get(), status) && status.st_nlink == 0) return {unlink_k::removed};
  const std::string source = "/proc/self/fd/" + std::to_string(held.get());
  if (::linkat(AT_FDCWD, source.c_str(), folder, at.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return {unlink_k::refused, EMLINK};
  log_kept_by_link(folder, at);
  return {unlink_k::kept, EMLINK};
}

// Drops the copy's private name once the copy is not wanted there; what
// stands there instead was taken from `name` and stays, logged.
void drop_private_copy(int folder, const std::string& linked, file_identity_t copy, const std::string& name) {
  switch (what_is_at(folder, linked, copy)) {
    case holds_k::file: ::unlinkat(folder, linked.c_str(), 0); return;
    case holds_k::other: log_left(folder, name, folder, linked, EEXIST); return;
    case holds_k::nothing: return;
  }
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The copy loses its temporary name before it takes the file's access, and
// must then have no name but its private one.
int hide_copy(const act_copy_t& copy) {
  if (what_is_at(copy.folder, copy.name, copy.identity) == holds_k::file &&
      ::unlinkat(copy.folder, copy.name.c_str(), 0) != 0)
    return errno;
  struct stat status {};
  if (!status_of(copy.fd, status)) return errno;
  return status.st_nlink == 1 ? 0 : EMLINK;
}

// A copy that does not stay in is the daemon's own again before it gets its
// temporary name back, when that name is free.
void give_back(const act_copy_t& copy) {
  make_own(copy.fd);
  if (what_is_at(copy.folder, copy.name, copy.identity) != holds_k::nothing) return;
  ::linkat(AT_FDCWD, descriptor_path(copy.fd).c_str(), copy.folder, copy.name.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

act_outcome_t checked_act_t::remove(int folder, const std::string& name, file_identity_t identity) const {
  if (const auto checked = check_before(folder, name, identity, true); !checked.done()) return checked;
  run(hooks_.before_move);
  // The file leaves its name for a private one and is checked there.
  const private_name_t parked = take_private_name([&](const std::string& candidate) {
    return ::renameat2(folder, name.c_str(), folder, candidate.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  });
  if (parked.name.empty()) return untouched(parked.error);
  run(hooks_.after_move);
  const unlinked_t unlinked = unlink_last_link(folder, parked.name, identity, hooks_);
  switch (unlinked.result) {
    case unlink_k::removed: return {name_holds_k::other, file_at_k::removed, {}, 0};
    case unlink_k::kept: return {name_holds_k::other, file_at_k::other_link, parked.name, EMLINK};
    case unlink_k::refused: break;
  }
  return move_back(folder, parked.name, folder, name, identity, unlinked.error);
}

act_outcome_t checked_act_t::rename(int folder, const std::string& name, file_identity_t identity, int to_folder,
                                    const std::string& to_name) const {
  if (const auto checked = check_before(folder, name, identity, false); !checked.done()) return checked;
  run(hooks_.before_move);
  // No private name: the file goes straight to a name that must be free,
  // and is checked there.
  if (::renameat2(folder, name.c_str(), to_folder, to_name.c_str(), RENAME_NOREPLACE) != 0) return untouched(errno);
  run(hooks_.after_move);
  if (what_is_at(to_folder, to_name, identity) == holds_k::file)
    return {name_holds_k::other, file_at_k::new_name, to_name, 0};
  return move_back(to_folder, to_name, folder, name, identity, ENOENT);
}

act_outcome_t checked_act_t::move_back(int at_folder, const std::string& at, int folder, const std::string& name,
                                       file_identity_t identity, int why) const {
  const holds_k held = what_is_at(at_folder, at, identity);
  if (held == holds_k::nothing) {
    log_moved_on(folder, name, at_folder, at);
    return {name_holds_k::other, file_at_k::elsewhere, at, ENOENT};
  }
  // What the act moved there goes back, also when it is another file that
  // took the name just before the act moved it.
  const bool ours = held == holds_k::file;
  if (::renameat2(at_folder, at.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
    if (ours) return {name_holds_k::file, file_at_k::name, {}, why};
    return {name_holds_k::other, file_at_k::elsewhere, {}, ENOENT};
  }
  log_left(folder, name, at_folder, at, errno);
  if (ours) return {name_holds_k::other, file_at_k::private_name, at, why};
  return {name_holds_k::other, file_at_k::elsewhere, {}, ENOENT};
}

act_outcome_t checked_act_t::replace(int folder, const std::string& name, file_identity_t identity, int file,
                                     const act_copy_t& copy) const {
  if (const auto checked = check_before(folder, name, identity, true); !checked.done()) return checked;
  // The copy comes in under a private name and trades places with the file
  // in one step: the name never stands free for another file to take.
  const std::string source = descriptor_path(copy.fd);
  const private_name_t linked = take_private_name([&](const std::string& candidate) {
    return ::linkat(AT_FDCWD, source.c_str(), folder, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  });
  if (linked.name.empty()) return untouched(linked.error);
  run(hooks_.before_move);
  int error = hide_copy(copy);
  if (error == 0 && !copy_access(file, copy.fd)) error = errno;
  if (error == 0 && ::renameat2(folder, linked.name.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) error = errno;
  if (error != 0) {
    give_back(copy);
    drop_private_copy(folder, linked.name, copy.identity, name);
    return untouched(error);
  }
  run(hooks_.after_move);
  return settle_trade(folder, name, linked.name, identity, copy);
}

act_outcome_t checked_act_t::settle_trade(int folder, const std::string& name, const std::string& out,
                                          file_identity_t identity, const act_copy_t& copy) const {
  if (what_is_at(folder, name, copy.identity) != holds_k::file || what_is_at(folder, out, identity) != holds_k::file)
    return trade_back(folder, name, out, identity, copy, ENOENT);
  const unlinked_t unlinked = unlink_last_link(folder, out, identity, hooks_);
  switch (unlinked.result) {
    case unlink_k::removed: return {name_holds_k::copy, file_at_k::removed, {}, 0};
    case unlink_k::kept: return {name_holds_k::copy, file_at_k::other_link, out, EMLINK};
    case unlink_k::refused: break;
  }
  return trade_back(folder, name, out, identity, copy, unlinked.error);
}

act_outcome_t checked_act_t::trade_back(int folder, const std::string& name, const std::string& out,
                                        file_identity_t identity, const act_copy_t& copy, int why) const {
  if (what_is_at(folder, name, copy.identity) != holds_k::file) {
    // The copy left the name meanwhile: it is the daemon's own again, and
    // what the trade took out goes back while the name is free, as after a
    // removal. The act keeps its own reason (a link made after the last
    // check stays EMLINK); a name taken since is what the Warning says.
    give_back(copy);
    return move_back(folder, out, folder, name, identity, why);
  }
  const holds_k held = what_is_at(folder, out, identity);
  if (held == holds_k::nothing) {
    log_moved_on(folder, name, folder, out);
    return {name_holds_k::copy, file_at_k::elsewhere, out, ENOENT};
  }
  const bool ours = held == holds_k::file;
  // Both go back: what left the name returns to it, the copy to its private
  // name, which then goes.
  if (::renameat2(folder, out.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
    give_back(copy);
    drop_private_copy(folder, out, copy.identity, name);
    if (ours) return {name_holds_k::file, file_at_k::name, {}, why};
    return {name_holds_k::other, file_at_k::elsewhere, {}, ENOENT};
  }
  log_left(folder, name, folder, out, errno);
  if (ours) return {name_holds_k::copy, file_at_k::private_name, out, why};
  return {name_holds_k::copy, file_at_k::elsewhere, {}, ENOENT};
}

}  // namespace vx::channel::engine::os
