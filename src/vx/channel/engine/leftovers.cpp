#include "vx/channel/engine/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "vx/channel/engine/os_descriptor.hpp"

namespace vx::channel::engine {
namespace {

bool is_mkstemp_suffix(const std::string& name, std::size_t from) {
  if (name.size() != from + 6) return false;
  for (std::size_t i = from; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool has_prefix(const std::string& name, const std::string& prefix) { return name.compare(0, prefix.size(), prefix) == 0; }

// The names in the folder that look like temporary files, read before any is
// removed.
std::vector<std::string> candidates(int folder) {
  std::vector<std::string> names;
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
  if (!dir) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir.get()))
    if (is_temp_file_name(entry->d_name)) names.emplace_back(entry->d_name);
  return names;
}

}  // namespace

bool is_temp_file_name(const std::string& name) {
  static const std::string aux = "tmp-";
  static const std::string requesting = "vx-channel-engine-";
  if (has_prefix(name, aux)) return is_mkstemp_suffix(name, aux.size());
  if (has_prefix(name, requesting)) return is_mkstemp_suffix(name, requesting.size());
  return false;
}

std::size_t remove_leftovers(const std::string& folder) {
  const os::descriptor_t dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  const uid_t self = ::geteuid();
  std::size_t removed = 0;
  for (const auto& name : candidates(dir.get())) {
    // By name within the opened folder, never following a link; unlinkat
    // removes the entry itself whatever it is, so it is checked first.
    struct stat status {};
    if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != self) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace vx::channel::engine
