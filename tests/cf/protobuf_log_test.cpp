/*
 * Passes messages of the protobuf levels to cf_protobuf_log_handler and checks the line that
 * reaches a capturing log: its level, the effect of cf_log_threshold, one warning that is dropped,
 * and the cut of long texts. A captured line is the level digit, a space and the text, so the
 * message begins at its third byte. The last test goes through the protobuf runtime itself, with
 * the handler set by SetLogHandler.
 */
#include "cf/protobuf_log.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/capture_log.hpp"
#include "cf/child_process.hpp"
#include "cf/log.hpp"
#include "text/printable.hpp"

namespace {

// Each test installs a log of its own, which it leaves behind: so each runs
// alone (ran_alone), and no test that runs after it in this process meets
// that log.

TEST(protobuf_log, levels_threshold_and_the_dropped_warning) {
  if (ran_alone()) return;
  using google::protobuf::LogLevel;
  const std::string large = "Reading dangerously large protocol message.";
  struct case_t {
    LogLevel level;
    std::string message;
    int threshold;
    std::string logged;
  };
  // INFO becomes 1, WARNING 3, and both ERROR and FATAL 4. The `large` text is dropped only as a
  // warning, and also when more text follows it. It has 43 bytes, so its first 42 lack just the
  // full stop, and that is enough for the warning to be logged.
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
    // On the first pass this also removes the "open" entry left by the installation.
    lines.clear();
    cf_log_threshold = c.threshold;
    cf_protobuf_log_handler(c.level, "file.cc", 12, c.message);
    EXPECT_EQ(joined(lines), c.logged.empty() ? "" : c.logged + "\n") << c.level << " " << c.message;
  }
  cf_log_threshold = 0;
}

TEST(protobuf_log, long_texts_are_cut_to_the_logged_length) {
  if (ran_alone()) return;
  using vx::util::max_logged_text;
  const std::string head(max_logged_text, 'a');
  struct case_t {
    std::string message;
    // Empty here does not mean that nothing is logged, as it does in the test above. It means that
    // the line is checked only by its length, beginning and ending.
    std::string logged;
  };
  const std::vector<case_t> cases = {
      {head, "4 " + head},
      {head + "b", "4 " + head + "...(4097 bytes)"},
      // What the runtime says of a frame of 70,000 entries without their
      // required field: every missing field by its path.
      {"Can't parse message of type \"zt.ScanReport\" because it is missing required fields: " +
           [] {
             std::string fields;
             for (int i = 0; i < 70000; ++i) fields += "item[" + std::to_string(i) + "].object, ";
             return fields;
           }(),
       ""},
  };
  std::vector<std::string> lines;
  cf_log_install(std::make_shared<capture_log_t>(lines));
  cf_log_threshold = 0;
  for (const case_t& c : cases) {
    lines.clear();
    cf_protobuf_log_handler(google::protobuf::LOGLEVEL_ERROR, "file.cc", 12, c.message);
    ASSERT_EQ(lines.size(), 1u);
    // Two bytes of level and space, the shown text, then the note. For 4097 bytes that is 2 + 4096
    // + 15 = 4113. A message that fits has no note and stays below this limit.
    EXPECT_LE(lines[0].size(), 2 + max_logged_text + vx::util::cut_note(c.message.size()).size());
    EXPECT_EQ(lines[0].substr(0, 2 + max_logged_text), "4 " + c.message.substr(0, max_logged_text));
    if (!c.logged.empty()) {
      EXPECT_EQ(lines[0], c.logged);
    }
    if (c.message.size() > max_logged_text) {
      EXPECT_TRUE(lines[0].ends_with(vx::util::cut_note(c.message.size())));
    }
  }
}

TEST(protobuf_log, installed_as_the_runtime_handler) {
  if (ran_alone()) return;
  std::vector<std::string> lines;
  cf_log_install(std::make_shared<capture_log_t>(lines));
  // Drops the "open" entry, so that only the runtime's line is compared.
  lines.clear();
  // SetLogHandler returns the handler it replaces, which is put back right after the one message,
  // before anything else is logged.
  auto* previous = google::protobuf::SetLogHandler(cf_protobuf_log_handler);
  GOOGLE_LOG(WARNING) << "from the runtime";
  google::protobuf::SetLogHandler(previous);
  EXPECT_EQ(joined(lines), "3 from the runtime\n");
}

}  // namespace
