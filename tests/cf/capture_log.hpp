/*
 * Gives tests a log that turns calls into strings in a vector owned by the caller, and a helper
 * that flattens the vector for comparison or for printing from a child process.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cf/log.hpp"

// A log that records what reaches it, one entry per call, as "<level> <text>".
class capture_log_t : public cf_log_t {
public:
  // Only a reference to the vector is kept, so it must live as long as the log may be called.
  explicit capture_log_t(std::vector<std::string>& lines, hook_t line_hook = nullptr, hook_t child_hook = nullptr)
      : cf_log_t(std::move(line_hook), std::move(child_hook)), lines_(lines) {}

  void open() override { lines_.push_back("open"); }
  void write(int level, const std::string& text) override { lines_.push_back(std::to_string(level) + " " + text); }
  void write_child(const std::string& name, int pid, const std::string& text) override {
    lines_.push_back("child " + name + " " + std::to_string(pid) + " " + text);
  }
  void out_of_memory() override { lines_.push_back("out of memory"); }

private:
  std::vector<std::string>& lines_;
};

// An empty vector gives an empty string; "open" and "2 x" give "open\n2 x\n".
inline std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}
