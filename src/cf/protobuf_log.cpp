#include "cf/protobuf_log.hpp"

#include <string_view>

#include "cf/log.hpp"
#include "text/printable.hpp"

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
  if (our_level < cf_log_threshold) return;
  // The runtime's texts may name every field of a received message: no
  // longer than any other line that shows what a peer sent.
  if (message.size() <= vx::util::max_logged_text) {
    cf_log_write(our_level, message);
    return;
  }
  std::string cut(message, 0, vx::util::max_logged_text);
  cut += vx::util::cut_note(message.size());
  cf_log_write(our_level, cut);
}
