/*
 * Formats log lines with local time, process or child id and text, and appends them to a
 * descriptor. Each line is composed first and then written under cf_log_mutex, so lines from
 * several threads do not mix. Callers must not hold that mutex.
 */
#include "cf/file_log.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include <unistd.h>

// The month table keeps names independent of the locale. tm_year counts from 1900 and tm_mon from
// 0, so 124, 0 and 5 give "2024-Jan-05".
std::string cf_time_stamp(std::time_t t) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr)
    throw std::runtime_error("could not convert calendar time to local time");
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

cf_file_log_t::cf_file_log_t(int fd, bool owns, hook_t line_hook, hook_t child_hook)
    : cf_log_t(std::move(line_hook), std::move(child_hook)), fd(fd), owns(owns), pid(::getpid()) {}

cf_file_log_t::~cf_file_log_t() {
  // A borrowed descriptor, such as standard error, stays open for the rest of the process.
  if (owns && fd >= 0) ::close(fd);
}

// Nothing to do: the descriptor is already open when the constructor receives it.
void cf_file_log_t::open() {}

void cf_file_log_t::write(int level, const std::string& text) {
  std::string line = cf_time_stamp(std::time(nullptr));
  line += " [";
  line += std::to_string(pid);
  line += "] ";
  line += cf_level_name(level);
  line += ": ";
  line += text;
  line += '\n';
  std::lock_guard lock(cf_log_mutex());
  cf_write_all(fd, line.data(), line.size());
}

void cf_file_log_t::write_child(const std::string& name, int child_pid, const std::string& text) {
  std::string line = cf_time_stamp(std::time(nullptr)) + " [" + name + "-" +
                     std::to_string(child_pid) + "] " + text + "\n";
  std::lock_guard lock(cf_log_mutex());
  cf_write_all(fd, line.data(), line.size());
}

// Leaves out the time stamp because that would build a string, and takes no lock; the size
// excludes the terminating zero.
void cf_file_log_t::out_of_memory() {
  static const char text[] = "Error: Not enough memory\n";
  cf_write_all(fd, text, sizeof text - 1);
}
