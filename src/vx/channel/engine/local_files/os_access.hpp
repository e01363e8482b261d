#pragma once

// Who may reach a file: its owner, permission bits and access ACL, carried
// from one open file to another.
namespace vx::channel::engine::os {

// Gives `to` the access ACL of `from`, or none when `from` has none. False
// when `from` has one that `to` cannot take.
bool copy_access_acl(int from, int to);

// Gives `to` the owner, permission bits and access ACL of `from`, but never
// set-user-ID or set-group-ID: those stay with what the owner wrote. The ACL
// too, since the group bits of a file with one are only the ACL's mask, and
// without it `to` would grant more; no step grants anyone but the owner more
// than the file does.
// False, with errno set, when a step fails.
bool copy_access(int from, int to);

// Gives `fd` back to the daemon's own user and group, with the permission
// bits of a new temporary file (0600) and no access ACL: what it took from
// another file grants nobody anything any more.
bool make_own(int fd);

}  // namespace vx::channel::engine::os
