#pragma once

#include <string>

#include <sys/types.h>

namespace vx::test {

// A fresh directory under /tmp, removed with everything in it at destruction.
class temp_dir_t {
public:
  temp_dir_t();
  ~temp_dir_t();
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

private:
  std::string path_;
};

// A group this process may give its files to, preferably one that new files
// do not get anyway, so that a change of group is visible.
struct test_group_t {
  std::string name;
  gid_t gid;
};
test_group_t test_group();

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace vx::test
