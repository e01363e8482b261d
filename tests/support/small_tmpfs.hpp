#pragma once

#include <cstdint>
#include <string>

namespace vx::test {

// A tmpfs of a few bytes on a folder of its own, for tests of a file system
// with little room. It is mounted in a mount namespace that this process
// enters first and nobody else sees, so that nothing outlives the process
// however a test ends; it is unmounted when the object goes. Mounting needs
// root (CAP_SYS_ADMIN): without it mounted() is false and error() says why.
// Its folder is a fresh one under /tmp, made and removed here: this header
// names no other test type, so that any test may include it.
class small_tmpfs_t {
public:
  explicit small_tmpfs_t(std::uint64_t size);
  ~small_tmpfs_t();
  small_tmpfs_t(const small_tmpfs_t&) = delete;
  small_tmpfs_t& operator=(const small_tmpfs_t&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The bytes still free to those without privileges.
  std::uint64_t free_bytes() const;

  // Fills the file system with one file until `left` bytes are free to
  // those without privileges, give or take a page.
  void fill_until(std::uint64_t left);

private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace vx::test
