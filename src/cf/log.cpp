/*
 * Holds the process-wide log and routes each line by state: into a buffer before the first
 * install, then to the installed log, and to standard error once exit has begun. Installing
 * replays the buffer, and the exit handler flushes what no install took over. One mutex guards the
 * state, the log pointer and the buffer. It is released before a log's write runs, since the file
 * log locks the same mutex.
 */
#include "cf/log.hpp"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <utility>

#include <unistd.h>

namespace {

enum class state_t { buffering, installed, final };

struct library_t {
  std::mutex mutex;
  state_t state = state_t::buffering;
  std::shared_ptr<cf_log_t> log;
  std::deque<std::pair<int, std::string>> buffer;
};

// Never destroyed: lines logged by destructors of other static objects, after
// exit has begun, must still find the library.
library_t& library() {
  // Created on first use, so initialisers of other static objects can log regardless of the order
  // in which they run.
  static library_t* lib = new library_t;
  return *lib;
}

const char not_enough_memory[] = "Error: Not enough memory\n";

void write_to_stderr(int level, const std::string& text) {
  std::string line = cf_level_name(level);
  line += ": ";
  line += text;
  line += '\n';
  cf_write_all(2, line.data(), line.size());
}

void at_exit() {
  library_t& lib = library();
  std::deque<std::pair<int, std::string>> pending;
  {
    std::lock_guard lock(lib.mutex);
    // The state changes before the flush; otherwise cf_log_write would put the lines back into the
    // buffer.
    lib.state = state_t::final;
    pending.swap(lib.buffer);
  }
  // Lines remain only when no install completed. They pass through cf_log_write, which applies the
  // threshold and writes them to standard error.
  if (!pending.empty()) {
    cf_log_write(0, "Flushing log...");
    for (const auto& [level, text] : pending) cf_log_write(level, text);
  }
  // Declared outside the locked block so that, if this is the last reference, the log is destroyed
  // after the mutex is released.
  std::shared_ptr<cf_log_t> released;
  {
    std::lock_guard lock(lib.mutex);
    released.swap(lib.log);
  }
}

// Registered while the library initialises, before main runs.
[[maybe_unused]] const int registered = (library(), std::atexit(at_exit));

}  // namespace

int cf_log_threshold = 0;

cf_log_t::cf_log_t(hook_t line, hook_t child)
    : line_hook(std::move(line)), child_hook(std::move(child)) {
  if (!line_hook) line_hook = [](const std::string&) {};
  if (!child_hook) child_hook = [](const std::string&) {};
}

cf_log_t::~cf_log_t() = default;

std::mutex& cf_log_mutex() { return library().mutex; }

const char* cf_level_name(int level) {
  switch (level) {
    case 0: return "Debug";
    case 1: return "Info";
    case 2: return "Notice";
    case 3: return "Warning";
    case 4: return "Error";
    default: return "Unknown";
  }
}

void cf_write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may accept only part of the data: if 4 of 10 bytes go out, the next round starts at
    // the fifth byte with 6 left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void cf_log_write(int level, const std::string& text) {
  library_t& lib = library();
  // The copy of the pointer keeps the log alive while it is used outside the lock, even if another
  // thread installs a new one meanwhile.
  std::shared_ptr<cf_log_t> log;
  {
    std::lock_guard lock(lib.mutex);
    switch (lib.state) {
      case state_t::buffering:
        lib.buffer.emplace_back(level, text);
        return;
      // The local pointer stays empty even while the library still holds its log, which sends the
      // line to standard error.
      case state_t::final:
        break;
      case state_t::installed:
        log = lib.log;
        break;
    }
  }
  if (!log) {
    if (level >= cf_log_threshold) write_to_stderr(level, text);
    return;
  }
  // The installed state applies no threshold: the callers tested theirs.
  log->write(level, text);
  // The hook receives level and text, as in "Notice: started", without time stamp or line end.
  std::string copy = cf_level_name(level);
  copy += ": ";
  copy += text;
  std::lock_guard lock(lib.mutex);
  log->line_hook(copy);
}

void cf_log_write_child(const std::string& name, int pid, const std::string& text) {
  library_t& lib = library();
  std::shared_ptr<cf_log_t> log;
  {
    std::lock_guard lock(lib.mutex);
    if (lib.state == state_t::installed) log = lib.log;
  }
  if (!log) {
    // Without an installed log the child's line becomes an ordinary Error line, so it is buffered
    // or sent to standard error like any other.
    cf_log_write(4, name + "-" + std::to_string(pid) + ": " + text);
    return;
  }
  log->write_child(name, pid, text);
  std::string copy = "[" + name + "-" + std::to_string(pid) + "] " + text;
  std::lock_guard lock(lib.mutex);
  log->child_hook(copy);
}

void cf_log_install(std::shared_ptr<cf_log_t> log) {
  library_t& lib = library();
  std::deque<std::pair<int, std::string>> pending;
  {
    std::lock_guard lock(lib.mutex);
    // The previous log is released before the new one opens: closelog() of an
    // old syslog log must not cut the new one's connection.
    lib.log = log;
    log->open();
    // Only the buffering state advances. An install after exit has begun stores the log but leaves
    // lines going to standard error.
    if (lib.state == state_t::buffering) lib.state = state_t::installed;
    // The lines are taken out under the lock and replayed after it, because cf_log_write locks the
    // mutex itself. New lines from other threads may therefore appear among the replayed ones.
    pending.swap(lib.buffer);
  }
  for (const auto& [level, text] : pending)
    if (level >= cf_log_threshold) cf_log_write(level, text);
}

// Becomes false again once exit has begun, even if a log was installed before.
bool cf_log_installed() {
  library_t& lib = library();
  std::lock_guard lock(lib.mutex);
  return lib.state == state_t::installed;
}

// Copying the shared pointer allocates nothing, so this path works with memory exhausted as long
// as the log's own out_of_memory keeps to that rule.
void cf_log_out_of_memory() {
  library_t& lib = library();
  std::shared_ptr<cf_log_t> log;
  {
    std::lock_guard lock(lib.mutex);
    if (lib.state == state_t::installed) log = lib.log;
  }
  if (log)
    log->out_of_memory();
  else
    cf_write_all(2, not_enough_memory, sizeof not_enough_memory - 1);
}
