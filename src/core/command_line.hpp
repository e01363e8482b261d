#pragma once

// The command line of a run without OrsaD: help, version and the hidden
// dump-app-info. Ends the process; a parse failure leaves as an exception of
// Boost.Program_Options.
[[noreturn]] void cf_command_line(const char* program_name, const char* version, int argc, char** argv);
