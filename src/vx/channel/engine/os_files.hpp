#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <boost/beast/core/file_posix.hpp>

#include "remote_engine.pb.h"
#include "vx/channel/engine/os_descriptor.hpp"

// The local file operations of the ENGINE channel outside the engine's own
// callbacks: opening a file to scan, its status, and truncating, removing or
// renaming it only while its name still names the file that was opened. Each
// throws boost::system::system_error with the failing call's name.
namespace vx::channel::engine::os {

using file_t = boost::beast::file_posix;

// Which file a name refers to, whatever the name.
struct file_identity_t {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const file_identity_t&, const file_identity_t&) = default;
};

file_identity_t identity_of(const struct stat& status);

// A created temporary file, open for reading and writing.
struct temp_file_t {
  file_t file;
  std::string path;
};

// A file opened for a scan; read-write when the scan may cure it. Only
// regular files are scanned: anything else could block the daemon's reads.
file_t open_for_scan(const std::string& path, bool writable);
zt::InodeInfo get_inode_info(const file_t& file);
void truncate(const file_t& file, std::uint64_t size);
// Removes `path` when it still names `file`; ENOENT when it names another,
// also when the name is swapped for another file while it is removed.
void remove_if_same(const file_t& file, const std::string& path);
// Renames `old_path` to `new_path` when it still names `file`, with the same
// guard. The new name must lie in the same folder, and an existing file
// there is not replaced.
void rename_if_same(const file_t& file, const std::string& old_path, const std::string& new_path);
// "tmp-XXXXXX" in `dir`.
temp_file_t make_temp_file(const std::string& dir);

// The building blocks the callbacks share with the operations above.

// A path split into its folder ("." for a bare name) and its last component.
struct split_path_t {
  std::string folder;
  std::string name;
};
// Empty when the path ends without a name (empty, "/", "x/", "x/..", ".").
std::optional<split_path_t> split_path(const std::string& path);
// Whether two folders of split paths are the same path, element by element.
bool same_folder(const std::string& a, const std::string& b);

// Opens a folder to act relative to it; none when it cannot be opened.
descriptor_t open_folder(const std::string& folder);
// Status of a name in a folder, not following a final symbolic link.
bool status_in(int folder, const std::string& name, struct stat& status);
bool status_of(int fd, struct stat& status);
// Clears O_NONBLOCK on a descriptor opened non-blocking to learn its type.
bool make_blocking(int fd);
// Whether the file holds `buf` at `pos` already.
bool holds_bytes(int fd, std::uint64_t pos, const std::string& buf);

// Acts on a name of a folder only while it names the file `identity`, also
// when another process may rename in that folder. Every move is checked by
// identity once made; what turns out to be another file goes back, and never
// over a file that took its name meanwhile.
//
// What a checked act did.
struct act_result_t {
  // The act took place: the name is gone, renamed, or holds the copy.
  bool done = false;
  // An errno value: why the act failed, or what failed once it took place.
  int error = 0;
  // Where the file `identity` was left, a name in the act's folder, when it
  // could neither end where the act meant it to nor go back to its name. The
  // act has logged both paths.
  std::string left_at;
};
// How the private names begin that a removal moves a file to, to check it
// there, and that a copy comes in under. A daemon stopped in the middle of
// an act may leave a file under such a name.
inline constexpr std::string_view private_name_prefix = ".vx-engine-act-";
// Removes the name. A file with another link is refused (EMLINK): its bytes
// would stay under that other name.
act_result_t remove_checked(int folder, const std::string& name, file_identity_t identity);
// Renames within the folder or to `to_folder`; never replaces a file there.
act_result_t rename_checked(int folder, const std::string& name, file_identity_t identity, int to_folder,
                            const std::string& to_name);
// Puts the file open at `copy`, which is `copy_identity`, in place of the
// name, whose file then goes; a file with another link is refused (EMLINK).
// The copy is taken from its descriptor: no name can stand in for it. It
// must be on the folder's file system.
act_result_t replace_checked(int folder, const std::string& name, file_identity_t identity, int copy,
                             file_identity_t copy_identity);
// Run just before a checked act moves the name, and once it has moved it,
// before it checks what moved: tests change names there.
extern std::function<void()> before_checked_act;
extern std::function<void()> within_checked_act;
// Run once a removal has checked the file for the last time, just before it
// removes the name.
extern std::function<void()> before_checked_unlink;
// Run once a removal has removed the name, before it looks whether the
// file's bytes went with it.
extern std::function<void()> after_checked_unlink;

// Gives `to` the access ACL of `from`, or none when `from` has none. False
// when `from` has one that `to` cannot take.
bool copy_access_acl(int from, int to);

}  // namespace vx::channel::engine::os
