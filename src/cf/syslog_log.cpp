/*
 * Passes log lines to the system log through a replaceable table of calls. The text travels as the
 * argument of a fixed "%s" format, because a percent sign in a logged line would otherwise be read
 * as a conversion.
 */
#include "cf/syslog_log.hpp"

#include <utility>

#include <syslog.h>

cf_syslog_api_t cf_syslog_api{::openlog, ::syslog, ::closelog};

// Level 0 gives 7 (debug) and level 4 gives 3 (error); -1 or 5 also gives 3, so a line of unknown
// level is not lost among debug output.
int cf_syslog_priority(int level) { return level >= 0 && level <= 4 ? 7 - level : 3; }

cf_syslog_log_t::cf_syslog_log_t(const char* ident, int facility, hook_t line_hook, hook_t child_hook)
    : cf_log_t(std::move(line_hook), std::move(child_hook)),
      ident(ident != nullptr ? ident : ""),
      facility(facility) {}

cf_syslog_log_t::~cf_syslog_log_t() { cf_syslog_api.closelog(); }

void cf_syslog_log_t::open() {
  // openlog() keeps the pointer, which stays valid as long as this log lives.
  cf_syslog_api.openlog(ident.empty() ? nullptr : ident.c_str(), LOG_PID, facility);
}

void cf_syslog_log_t::write(int level, const std::string& text) {
  cf_syslog_api.syslog(cf_syslog_priority(level), "%s", text.c_str());
}

void cf_syslog_log_t::write_child(const std::string& name, int pid, const std::string& text) {
  std::string line = name + "-" + std::to_string(pid) + ": " + text;
  cf_syslog_api.syslog(LOG_ERR, "%s", line.c_str());
}

void cf_syslog_log_t::out_of_memory() { cf_syslog_api.syslog(LOG_ERR, "%s", "Error: Not enough memory"); }
