/*
 * Supplies tests with scratch directories, whole-file reads and a group to hand files to.
 * test_group() goes from the most to the least useful choice: a well-known group when running as
 * root, then a supplementary group, then the effective group, where a change of group would not
 * show.
 */
#include "temp_dir.hpp"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vx::test {

temp_dir_t::temp_dir_t() {
  char pattern[] = "/tmp/vx-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir_t::~temp_dir_t() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir_t::file(const std::string& name) const { return path_ + "/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

bool group_name(gid_t gid, std::string& name) {
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer(65536);
  // A gid without an entry returns 0 and leaves found null, so both are checked. The entry's
  // strings live in buffer, hence the copy into name.
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  name = found->gr_name;
  return true;
}

}  // namespace

test_group_t test_group() {
  const gid_t primary = ::getegid();
  std::vector<gid_t> candidates;
  if (::geteuid() == 0) {
    // Root may choose any group; take a small well-known one.
    for (const char* name : {"daemon", "bin", "sys", "adm", "nogroup"}) {
      if (const struct group* g = ::getgrnam(name); g != nullptr && g->gr_gid != primary) return {name, g->gr_gid};
    }
  }
  // A size of 0 asks for the count alone; the second call fills the list, which is then cut to
  // what it returned.
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    candidates.resize(static_cast<std::size_t>(count));
    candidates.resize(static_cast<std::size_t>(::getgroups(count, candidates.data())));
  }
  std::string name;
  for (gid_t gid : candidates) {
    // The supplementary list may repeat the effective group, which is passed over here.
    if (gid != primary && group_name(gid, name)) return {name, gid};
  }
  if (!group_name(primary, name)) throw std::runtime_error("the test process's group has no name");
  return {name, primary};
}

}  // namespace vx::test
