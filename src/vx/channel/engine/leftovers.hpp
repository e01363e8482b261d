#pragma once

#include <cstddef>
#include <string>

namespace vx::channel::engine {

// Whether a name is one this daemon gives its temporary files: "tmp-" (aux
// files of the serving side) or "vx-channel-engine-" (files the uplink's
// engine has the requesting side create), each followed by the six letters
// or digits that mkstemp puts in.
bool is_temp_file_name(const std::string& name);

// Removes from `folder` (the working directory when empty) what a daemon
// that was killed left there: entries of a temporary file's name that are
// regular files of this process's user. Nothing is followed: a symbolic link
// of such a name is left alone, and so is everything else. Gives the number
// removed; a folder that cannot be opened removes nothing.
std::size_t remove_leftovers(const std::string& folder);

}  // namespace vx::channel::engine
