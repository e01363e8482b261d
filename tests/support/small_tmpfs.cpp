/*
 * Gives a test a tmpfs of limited size on a folder of its own. The constructor makes the folder,
 * enters the private mount namespace and then mounts; a failed folder throws, while later failures
 * are kept as text in error_. The other methods work through the folder's path, so they describe
 * the tmpfs while mounted() holds and the file system under /tmp otherwise.
 */
#include "small_tmpfs.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace vx::test {

namespace {

// Moves this process into a mount namespace of its own, once; mounts made
// there reach no other namespace. Empty on success, else why it failed.
const std::string& enter_private_mounts() {
  // A static local runs this once and keeps the outcome, failure included: later objects get the
  // same text with no second attempt.
  static const std::string error = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // A new namespace inherits shared propagation, so without this step a mount made here could
    // still spread to the namespace it was copied from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    return std::string();
  }();
  return error;
}

std::uint64_t available_bytes(const std::string& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) throw std::runtime_error("statvfs " + path + ": " + std::strerror(errno));
  // Free blocks are counted in units of f_frsize; widening first keeps the product in 64 bits.
  return std::uint64_t{status.f_bavail} * status.f_frsize;
}

std::string make_folder() {
  std::string pattern = "/tmp/vx-tmpfs-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  return buffer.data();
}

}  // namespace

small_tmpfs_t::small_tmpfs_t(std::uint64_t size) : path_(make_folder()) {
  error_ = enter_private_mounts();
  if (!error_.empty()) return;
  const std::string options = "size=" + std::to_string(size) + ",mode=0700";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0) {
    error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

small_tmpfs_t::~small_tmpfs_t() {
  // Detached: a descriptor a failed test left open does not keep it.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  // After the unmount this finds the bare folder; the error_code overload keeps the destructor
  // from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::uint64_t small_tmpfs_t::free_bytes() const { return available_bytes(path_); }

void small_tmpfs_t::fill_until(std::uint64_t left) {
  std::ofstream filler(file("filler"), std::ios::binary | std::ios::app);
  const std::string page(4096, 'f');
  // With 1048576 bytes free and left = 10000, 253 pages are written and 12288 bytes stay free,
  // under 10000 + 4096, so the loop ends. Free space is measured again each round, and the
  // condition keeps free - left from wrapping.
  for (std::uint64_t free = free_bytes(); free > left + page.size(); free = free_bytes()) {
    for (std::uint64_t n = (free - left) / page.size(); n > 0 && filler; --n) filler.write(page.data(), page.size());
    filler.flush();
    if (!filler) throw std::runtime_error("cannot fill " + path());
  }
}

}  // namespace vx::test
