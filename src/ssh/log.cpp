/*
 * Holds the process-wide log state: one handler, a level per category, and a flag that lets
 * log_enabled() decide without touching the handler. log_write() calls the handler unchecked, so
 * it must come after that test.
 */
#include "ssh/log.hpp"

#include <utility>

#include "text/printable.hpp"

namespace zt::ssh {
namespace detail {

bool log_sink_set = false;
int log_levels[log_category_count] = {};

namespace {
// A function-local static is built on first use, so logging during static initialization finds it
// ready.
log_handler_t& sink() {
  static log_handler_t instance;
  return instance;
}
}  // namespace

void log_write(const std::string& line) { sink()(line); }

void log_append(std::string& line, peer_text_t text) { vx::util::append_printable(line, text.text); }

}  // namespace detail

std::string printable(std::string_view bytes) { return vx::util::printable(bytes); }

void set_log_level(int category, int level) { detail::log_levels[category] = level; }

void set_all_log_levels(int level) {
  for (int& value : detail::log_levels) value = level;
}

void set_log_handler(log_handler_t handler) {
  detail::sink().swap(handler);
  detail::log_sink_set = static_cast<bool>(detail::sink());
  // The previous handler goes with `handler` here, after the switch is consistent.
}

}  // namespace zt::ssh
