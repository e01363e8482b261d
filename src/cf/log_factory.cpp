/*
 * Builds the log object a configuration asks for and the hooks that copy its lines elsewhere. The
 * default hook takes its descriptor number from an environment variable and is used when the
 * caller gives no line hook, except on standard error. Reading the variable may itself log, so the
 * log mutex must not be held when a log is made.
 */
#include "cf/log_factory.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <syslog.h>

#include <boost/filesystem/exception.hpp>

#include "cf/console_log.hpp"
#include "cf/file_log.hpp"
#include "cf/syslog_log.hpp"

namespace {

// An optional sign, then digits only, within the range of int.
bool parse_int(const char* text, int& value) {
  const char* p = text;
  bool negative = false;
  // For "-5" the flag is set and p moves on to the digit; a sign with nothing after it is refused
  // by the next test.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '\0') return false;
  long long n = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
    // One more than INT_MAX is let through so that INT_MIN can be parsed; without a minus sign the
    // range check below refuses it. Stopping here also keeps n from overflowing on long input.
    if (n > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) n = -n;
  if (n < INT_MIN || n > INT_MAX) return false;
  value = static_cast<int>(n);
  return true;
}

int syslog_facility(zt::Log::LogFacility facility) {
  switch (facility) {
    case zt::Log::USER: return LOG_USER;
    case zt::Log::MAIL: return LOG_MAIL;
    case zt::Log::LOCAL0: return LOG_LOCAL0;
    case zt::Log::LOCAL1: return LOG_LOCAL1;
    case zt::Log::LOCAL2: return LOG_LOCAL2;
    case zt::Log::LOCAL3: return LOG_LOCAL3;
    case zt::Log::LOCAL4: return LOG_LOCAL4;
    case zt::Log::LOCAL5: return LOG_LOCAL5;
    case zt::Log::LOCAL6: return LOG_LOCAL6;
    case zt::Log::LOCAL7: return LOG_LOCAL7;
    // Facilities not listed above fall back to the daemon facility.
    default: return LOG_DAEMON;
  }
}

}  // namespace

cf_log_t::hook_t make_default_callback() {
  const char* value = std::getenv("COM_ZELTA_ADD_LOG_PIPE");
  if (value == nullptr) return [](const std::string&) {};
  int fd = 0;
  if (!parse_int(value, fd)) {
    if (cf_log_threshold <= 4)
      cf_log_write(4, "Log Factory: Wrong environment variable COM_ZELTA_ADD_LOG_PIPE");
    return [](const std::string&) {};
  }
  if (cf_log_threshold <= 0) cf_log_write(0, "Log Factory: Additional log - " + std::to_string(fd));
  // The hook keeps only the descriptor number and never closes it. Hook texts carry no line end,
  // so one is added; the library calls hooks under its mutex, which keeps the two writes together.
  return [fd](const std::string& text) {
    cf_write_all(fd, text.data(), text.size());
    cf_write_all(fd, "\n", 1);
  };
}

std::shared_ptr<cf_log_t> cf_make_log(const zt::Log& log, cf_log_t::hook_t line_hook,
                                      cf_log_t::hook_t child_hook) {
  bool made_line_hook = false;
  if (!line_hook) {
    line_hook = make_default_callback();
    made_line_hook = true;
  }
  // Done after the default is filled in, so child lines reach the same pipe when the caller gave
  // neither hook.
  if (!child_hook) child_hook = line_hook;

  switch (log.type()) {
    case zt::Log::FILE: {
      int fd = ::open(log.path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd < 0) {
        // The second open overwrites errno, so the first failure is kept and is the one reported.
        int first_errno = errno;
        // The retry without O_CREAT serves a file that already exists and can be appended to
        // although the creating open was refused.
        fd = ::open(log.path().c_str(), O_WRONLY | O_APPEND, 0600);
        if (fd < 0)
          throw boost::filesystem::filesystem_error(
              "Cannot create log", log.path(),
              boost::system::error_code(first_errno, boost::system::system_category()));
      }
      return std::make_shared<cf_file_log_t>(fd, true, std::move(line_hook), std::move(child_hook));
    }
    case zt::Log::STDERR:
      // A log on standard error never copies its lines to the pipe; only a
      // hook the caller gave is kept.
      if (made_line_hook) line_hook = nullptr;
      // Ownership is false so that destroying the log leaves descriptor 2 open. The child hook is
      // dropped even if the caller gave one.
      if (log.show_timestamp()) return std::make_shared<cf_file_log_t>(2, false, std::move(line_hook), nullptr);
      return std::make_shared<cf_console_log_t>(std::move(line_hook), nullptr);
    case zt::Log::SYSLOG:
      return std::make_shared<cf_syslog_log_t>(log.has_ident() ? log.ident().c_str() : nullptr,
                                               syslog_facility(log.facility()), std::move(line_hook),
                                               std::move(child_hook));
    default:
      return nullptr;
  }
}

std::shared_ptr<cf_log_t> cf_make_console_log() { return std::make_shared<cf_console_log_t>(nullptr, nullptr); }

// Configured levels 1 to 5 become library levels 0 to 4: 3 gives 2 (Notice), while 0 or 6 gives 4
// (Error).
int cf_log_level_of(zt::LogLevel level) {
  int v = static_cast<int>(level);
  return v >= 1 && v <= 5 ? v - 1 : 4;
}
