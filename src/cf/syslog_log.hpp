#pragma once

#include <string>

#include "cf/log.hpp"

// The system calls the syslog log makes; tests point them elsewhere.
struct cf_syslog_api_t {
  void (*openlog)(const char* ident, int option, int facility);
  void (*syslog)(int priority, const char* format, ...);
  void (*closelog)();
};
extern cf_syslog_api_t cf_syslog_api;

// Priority 7 minus the level for the five levels, 3 (error) for any other.
int cf_syslog_priority(int level);

class cf_syslog_log_t : public cf_log_t {
public:
  // A null ident lets the system use the program's name.
  cf_syslog_log_t(const char* ident, int facility, hook_t line_hook, hook_t child_hook);
  ~cf_syslog_log_t() override;

  void open() override;
  void write(int level, const std::string& text) override;
  void write_child(const std::string& name, int pid, const std::string& text) override;
  void out_of_memory() override;

  std::string ident;
  int facility;
};
