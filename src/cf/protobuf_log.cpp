#include "cf/protobuf_log.hpp"

#include <string_view>

#include "cf/log.hpp"

void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                             const std::string& message) {
  static constexpr std::string_view large_message_warning = "Reading dangerously large protocol message.";
  int our_level = 4;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      our_level = 1;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      if (std::string_view(message).starts_with(large_message_warning)) return;
      our_level = 3;
      break;
    default:
      break;
  }
  if (our_level >= cf_log_threshold) cf_log_write(our_level, message);
}
