#pragma once

// Logs "Exit with status N (text)" at Notice, installing a console log first
// when none is installed, and exits with `status`.
[[noreturn]] void cf_exit_with_status(int status);

// For std::set_terminate: logs the active exception (or "Unexpected
// exception") at Error and ends the process with its mapped code, without
// running at-exit handlers.
[[noreturn]] void cf_terminate_handler();
