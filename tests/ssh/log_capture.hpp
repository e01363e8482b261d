#pragma once

// Collects the SSH library's log lines for the life of the object.

#include <algorithm>
#include <string>
#include <vector>

#include "ssh/log.hpp"

namespace zt::ssh::test {

class log_capture_t {
public:
  explicit log_capture_t(int category = log_kex, int level = 3) {
    set_log_level(category, level);
    set_log_handler([this](const std::string& line) { lines.push_back(line); });
  }
  ~log_capture_t() {
    set_log_handler({});
    set_all_log_levels(0);
  }
  log_capture_t(const log_capture_t&) = delete;
  log_capture_t& operator=(const log_capture_t&) = delete;

  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  std::vector<std::string> lines;
};

}  // namespace zt::ssh::test
