#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cf/log_sink.hpp"

namespace vx::test {

// Catches every line of the daemon's log sink as "<level> <text>" while it
// lives, at every level; the sink and threshold before it come back after.
class captured_log_t {
public:
  captured_log_t() : saved_sink_(util::log_sink), saved_threshold_(util::log_threshold)
  {
    util::log_sink = [this](util::log_level_t level, const std::string& text) {
      lines.push_back(std::to_string(level) + " " + text);
    };
    util::log_threshold = 0;
  }
  ~captured_log_t()
  {
    util::log_sink = saved_sink_;
    util::log_threshold = saved_threshold_;
  }

  captured_log_t(const captured_log_t&) = delete;
  captured_log_t& operator=(const captured_log_t&) = delete;

  // The lines that contain `text`.
  std::vector<std::string> with(const std::string& text) const
  {
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::vector<std::string> lines;

private:
  std::function<void(util::log_level_t, const std::string&)> saved_sink_;
  int saved_threshold_;
};

}  // namespace vx::test
