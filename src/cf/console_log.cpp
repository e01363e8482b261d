/*
 * Builds each log line whole, then writes it to standard error under the shared log mutex, so
 * lines of different threads do not mix.
 */
#include "cf/console_log.hpp"

#include <utility>

cf_console_log_t::cf_console_log_t(hook_t line_hook, hook_t child_hook)
    : cf_log_t(std::move(line_hook), std::move(child_hook)) {}

void cf_console_log_t::open() {}

void cf_console_log_t::write(int level, const std::string& text) {
  std::string line = cf_level_name(level);
  line += ": ";
  line += text;
  line += '\n';
  std::lock_guard lock(cf_log_mutex());
  cf_write_all(2, line.data(), line.size());
}

void cf_console_log_t::write_child(const std::string& name, int pid, const std::string& text) {
  std::string line = name + "-" + std::to_string(pid) + ": " + text + "\n";
  std::lock_guard lock(cf_log_mutex());
  cf_write_all(2, line.data(), line.size());
}

// Allocates nothing and takes no lock: the text is static, and its final NUL is left out.
void cf_console_log_t::out_of_memory() {
  static const char text[] = "Error: Not enough memory\n";
  cf_write_all(2, text, sizeof text - 1);
}
