#pragma once

#include <cstdint>
#include <string>

#include "remote_engine.pb.h"
#include "vx/channel/engine/local_files/os_checked_act.hpp"
#include "vx/channel/engine/local_files/os_filesystem.hpp"
#include "vx/channel/engine/local_files/os_temp_file.hpp"

// The local file operations of the ENGINE channel outside the engine's own
// callbacks: opening a file to scan, its status, and truncating, removing or
// renaming it only while its name still names the file that was opened. Each
// throws boost::system::system_error with the failing call's name.
namespace vx::channel::engine::os {

// A file opened for a scan; read-write when the scan may cure it. Only
// regular files are scanned: anything else could block the daemon's reads.
file_t open_for_scan(const std::string& path, bool writable);
zt::InodeInfo get_inode_info(const file_t& file);
void truncate(const file_t& file, std::uint64_t size);
// Removes `path` when it still names `file`; ENOENT when it names another,
// also when the name is swapped for another file while it is removed.
void remove_if_same(const file_t& file, const std::string& path, const act_hooks_t& hooks = {});
// Renames `old_path` to `new_path` when it still names `file`, with the same
// guard. The new name must lie in the same folder, and an existing file
// there is not replaced.
void rename_if_same(const file_t& file, const std::string& old_path, const std::string& new_path,
                    const act_hooks_t& hooks = {});

}  // namespace vx::channel::engine::os
