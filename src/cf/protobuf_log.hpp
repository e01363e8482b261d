#pragma once

#include <string>

#include <google/protobuf/stubs/logging.h>

// For google::protobuf::SetLogHandler: protobuf's messages as Info, Warning or
// Error lines, without the known warning about large messages.
void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char* filename, int line,
                             const std::string& message);
