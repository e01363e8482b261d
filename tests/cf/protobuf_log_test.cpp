#include "cf/protobuf_log.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/capture_log.hpp"
#include "cf/log.hpp"

namespace {

TEST(protobuf_log, levels_threshold_and_the_dropped_warning) {
  using google::protobuf::LogLevel;
  const std::string large = "Reading dangerously large protocol message.";
  struct case_t {
    LogLevel level;
    std::string message;
    int threshold;
    std::string logged;
  };
  const std::vector<case_t> cases = {
      {google::protobuf::LOGLEVEL_INFO, "i", 0, "1 i"},
      {google::protobuf::LOGLEVEL_INFO, "i", 2, ""},
      {google::protobuf::LOGLEVEL_WARNING, "w", 3, "3 w"},
      {google::protobuf::LOGLEVEL_WARNING, "w", 4, ""},
      {google::protobuf::LOGLEVEL_ERROR, "e", 4, "4 e"},
      {google::protobuf::LOGLEVEL_ERROR, "e", 5, ""},
      {google::protobuf::LOGLEVEL_FATAL, "f", 4, "4 f"},
      {google::protobuf::LOGLEVEL_WARNING, large, 0, ""},
      {google::protobuf::LOGLEVEL_WARNING, large + " If the message turns out to be larger...", 0, ""},
      {google::protobuf::LOGLEVEL_WARNING, large.substr(0, 42), 0, "3 " + large.substr(0, 42)},
      {google::protobuf::LOGLEVEL_INFO, large, 0, "1 " + large},
      {google::protobuf::LOGLEVEL_ERROR, large, 0, "4 " + large},
  };
  std::vector<std::string> lines;
  cf_log_install(std::make_shared<capture_log_t>(lines));
  for (const case_t& c : cases) {
    lines.clear();
    cf_log_threshold = c.threshold;
    cf_protobuf_log_handler(c.level, "file.cc", 12, c.message);
    EXPECT_EQ(joined(lines), c.logged.empty() ? "" : c.logged + "\n") << c.level << " " << c.message;
  }
  cf_log_threshold = 0;
}

TEST(protobuf_log, installed_as_the_runtime_handler) {
  std::vector<std::string> lines;
  cf_log_install(std::make_shared<capture_log_t>(lines));
  lines.clear();
  auto* previous = google::protobuf::SetLogHandler(cf_protobuf_log_handler);
  GOOGLE_LOG(WARNING) << "from the runtime";
  google::protobuf::SetLogHandler(previous);
  EXPECT_EQ(joined(lines), "3 from the runtime\n");
}

}  // namespace
