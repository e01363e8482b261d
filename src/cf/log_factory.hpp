#pragma once

#include <memory>

#include "cf/log.hpp"
#include "log.pb.h"

// The log that `log` asks for, or an empty pointer for AUTO and unknown types.
// An empty line hook becomes make_default_callback(); an empty child hook a
// copy of the line hook. FILE raises boost::filesystem::filesystem_error
// "Cannot create log" when the file can be neither created nor opened.
std::shared_ptr<cf_log_t> cf_make_log(const zt::Log& log, cf_log_t::hook_t line_hook,
                                      cf_log_t::hook_t child_hook);

// The copy of every line to the descriptor named by COM_ZELTA_ADD_LOG_PIPE, or
// a hook that does nothing.
cf_log_t::hook_t make_default_callback();

// A console log whose hooks do nothing.
std::shared_ptr<cf_log_t> cf_make_console_log();

// The library level of a configured zt::LogLevel; Error for unknown values.
int cf_log_level_of(zt::LogLevel level);
