#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cf/log_sink.hpp"

namespace vx::test {

// Points the daemon's log sink at a list of lines, each the level's name,
// ": " and the text, with every level admitted; puts the old sink and
// threshold back when it goes.
class log_lines_t {
public:
  log_lines_t() : saved_sink_(util::log_sink), saved_threshold_(util::log_threshold)
  {
    util::log_threshold = util::log_debug;
    util::log_sink = [this](util::log_level_t level, const std::string& text) {
      static const char* const names[] = {"Debug", "Info", "Notice", "Warning", "Error"};
      lines.push_back(std::string(names[level]) + ": " + text);
    };
  }
  ~log_lines_t()
  {
    util::log_sink = std::move(saved_sink_);
    util::log_threshold = saved_threshold_;
  }
  log_lines_t(const log_lines_t&) = delete;
  log_lines_t& operator=(const log_lines_t&) = delete;

  std::size_t count(const std::string& line) const
  {
    std::size_t n = 0;
    for (const auto& l : lines)
      if (l == line) ++n;
    return n;
  }
  bool has(const std::string& line) const { return count(line) > 0; }
  // Lines that begin with `prefix`.
  std::vector<std::string> starting_with(const std::string& prefix) const
  {
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    return found;
  }

  // Lines that hold `text` anywhere.
  std::vector<std::string> containing(const std::string& text) const
  {
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) found.push_back(l);
    return found;
  }

  std::vector<std::string> lines;

private:
  std::function<void(util::log_level_t, const std::string&)> saved_sink_;
  int saved_threshold_;
};

}  // namespace vx::test
