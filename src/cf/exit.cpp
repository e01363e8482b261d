/*
 * Ends the process after logging why. Both routes first make sure a log is installed, so that the
 * last line is not left in the start-up buffer. The normal route uses std::exit and so runs
 * at-exit handlers, while the terminate handler leaves through _exit and skips them.
 */
#include "cf/exit.hpp"

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include <unistd.h>

#include "cf/error.hpp"
#include "cf/log.hpp"
#include "cf/log_factory.hpp"

namespace {

void install_console_log_unless_installed() {
  if (cf_log_installed()) return;
  // Set before the install, which replays buffered lines against it: waiting Debug (0) and Info
  // (1) lines are dropped, Notice (2) and above appear.
  cf_log_threshold = 2;
  cf_log_install(cf_make_console_log());
}

}  // namespace

void cf_exit_with_status(int status) {
  install_console_log_unless_installed();
  if (cf_log_threshold <= 2)
    cf_log_write(2, "Exit with status " + std::to_string(status) + " (" +
                        cf_error_code_text(static_cast<zt::ErrorCode>(status)) + ")");
  std::exit(status);
}

void cf_terminate_handler() {
  try {
    install_console_log_unless_installed();
    // Empty when std::terminate was called with no exception being handled.
    if (std::exception_ptr p = std::current_exception()) {
      try {
        std::rethrow_exception(p);
      } catch (const std::exception& e) {
        if (cf_log_threshold <= 4) cf_log_write(4, cf_what(e));
        ::_exit(cf_error_code(e));
      } catch (...) {
        // Reported below like a terminate without an exception.
      }
    }
    if (cf_log_threshold <= 4) cf_log_write(4, "Unexpected exception");
    ::_exit(zt::EC_UNEXPECTED_ERROR);
  } catch (const std::bad_alloc&) {
    // Memory ran out while reporting, so only a fixed text is written, which needs no string to be
    // built.
    cf_log_out_of_memory();
    ::_exit(zt::EC_NO_MEMORY);
  } catch (...) {
    ::_exit(zt::EC_UNEXPECTED_ERROR);
  }
}
