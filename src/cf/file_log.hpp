#pragma once

#include <ctime>

#include "cf/log.hpp"

// Writes time-stamped lines with the process id to a descriptor.
class cf_file_log_t : public cf_log_t {
public:
  cf_file_log_t(int fd, bool owns, hook_t line_hook, hook_t child_hook);
  ~cf_file_log_t() override;

  void open() override;
  void write(int level, const std::string& text) override;
  void write_child(const std::string& name, int pid, const std::string& text) override;
  void out_of_memory() override;

  int fd;
  bool owns;
  int pid;
};

// Local time as "2024-Jan-05 13:45:12"; std::runtime_error when the local time
// cannot be determined.
std::string cf_time_stamp(std::time_t t);
