#pragma once

// Everything a test tree holds, to tell whether a refused request left it
// exactly as it was: every entry by path with its type, inode, permission
// bits, size, and the bytes of files or the target of links.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace vx::channel::engine::test {

inline std::map<std::string, std::string> tree_snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) continue;
    std::ostringstream text;
    text << std::oct << status.st_mode << std::dec << " inode " << status.st_ino << " size " << status.st_size;
    if (S_ISREG(status.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      text << " bytes " << std::string(std::istreambuf_iterator<char>(in), {});
    } else if (S_ISLNK(status.st_mode)) {
      text << " -> " << std::filesystem::read_symlink(entry.path()).string();
    }
    entries[path.substr(root.size())] = text.str();
  }
  return entries;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vx::channel::engine::test
