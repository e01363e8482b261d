#pragma once

#include <string>

#include <google/protobuf/stubs/logging.h>

// For google::protobuf::SetLogHandler: protobuf's messages as Info, Warning or
// Error lines, without the known warning about large messages, each cut to
// vx::util::max_logged_text bytes and the cut note.
void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char* filename, int line,
                             const std::string& message);
