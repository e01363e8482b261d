/*
 * Declares the log that writes to the console, for the program's own lines and its children's.
 */
#pragma once

#include "cf/log.hpp"

// Writes "Level: text" lines to standard error.
class cf_console_log_t : public cf_log_t {
public:
  cf_console_log_t(hook_t line_hook, hook_t child_hook);

  void open() override;
  void write(int level, const std::string& text) override;
  // The line reads "name-pid: text", without a level.
  void write_child(const std::string& name, int pid, const std::string& text) override;
  void out_of_memory() override;
};
