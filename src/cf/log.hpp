#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The suite's logging library: one process-wide log, replaceable at any time.
// Lines written before the first log is installed are buffered and replayed;
// after exit has begun every line goes straight to standard error.

// A log: syslog, a file or standard error. Each line it writes is also handed
// to its line hook (the copy to COM_ZELTA_ADD_LOG_PIPE).
class cf_log_t {
public:
  using hook_t = std::function<void(const std::string&)>;

  // An empty hook becomes one that does nothing, so both are always callable.
  cf_log_t(hook_t line_hook, hook_t child_hook);
  virtual ~cf_log_t();
  cf_log_t(const cf_log_t&) = delete;
  cf_log_t& operator=(const cf_log_t&) = delete;

  virtual void open() = 0;
  virtual void write(int level, const std::string& text) = 0;
  virtual void write_child(const std::string& name, int pid, const std::string& text) = 0;
  // Must not allocate: it runs when memory is exhausted.
  virtual void out_of_memory() = 0;

  hook_t line_hook;
  hook_t child_hook;
};

// Lines below it are dropped when the buffer is replayed and after exit began.
extern int cf_log_threshold;

void cf_log_write(int level, const std::string& text);
void cf_log_write_child(const std::string& name, int pid, const std::string& text);
// `log` must not be empty.
void cf_log_install(std::shared_ptr<cf_log_t> log);
bool cf_log_installed();
void cf_log_out_of_memory();

// "Debug" … "Error", "Unknown" for any other level.
const char* cf_level_name(int level);

// Writes everything, repeating after EINTR; any other failure is ignored.
void cf_write_all(int fd, const char* data, std::size_t size);

// Serialises installation, the hooks and the console and file writes. Not
// recursive: nothing that runs under it may log through the library.
std::mutex& cf_log_mutex();
