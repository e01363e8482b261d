#include "ssh/log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zt::ssh {
namespace {

class log_test : public ::testing::Test {
 protected:
  void SetUp() override {
    set_all_log_levels(0);
    set_log_handler([this](const std::string& line) { lines.push_back(line); });
  }
  void TearDown() override {
    set_log_handler(nullptr);
    set_all_log_levels(0);
  }
  std::vector<std::string> lines;
};

// Counts how often the line was built.
struct counted_t {
  int* formatted;
  operator std::string_view() const {
    ++*formatted;
    return "counted";
  }
};

TEST_F(log_test, line_is_formatted_from_its_parts) {
  set_log_level(log_io, 3);
  log(log_io, 2, "IO: ", "read ", std::size_t{42}, " bytes, ", -7, ' ', std::string("x"), std::uint32_t{4294967295u});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "IO: read 42 bytes, -7 x4294967295");
}

TEST(printable, escapes_whatever_could_break_or_forge_a_line) {
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain", "SSH-2.0-OpenSSH_9.2 Debian", "SSH-2.0-OpenSSH_9.2 Debian"},
      {"empty", "", ""},
      {"line breaks", "a\r\nb", "a\\x0D\\x0Ab"},
      {"terminal control", "\x1b[31mred", "\\x1B[31mred"},
      {"nul and delete", std::string("x\0y\x7f", 4), "x\\x00y\\x7F"},
      {"backslash, so that an escape cannot be faked", "\\x0A", "\\x5Cx0A"},
      {"beyond ASCII", "\xc3\xa9", "\\xC3\\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.bytes), c.text);
  }
}

TEST_F(log_test, a_peers_text_is_escaped_in_the_line) {
  set_log_level(log_auth, 1);
  log(log_auth, 1, "user=", peer("kolbe\nforged line"), ", done");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "user=kolbe\\x0Aforged line, done");
}

TEST_F(log_test, verbosity_above_the_level_is_dropped) {
  set_log_level(log_kex, 1);
  log(log_kex, 1, "Kex: one");
  log(log_kex, 2, "Kex: two");
  log(log_kex, 3, "Kex: three");
  log(log_io, 1, "IO: other category");
  EXPECT_EQ(lines, std::vector<std::string>{"Kex: one"});
}

TEST_F(log_test, all_levels_zero_produces_nothing) {
  for (int category = 0; category < log_category_count; ++category) log(category, 1, "x");
  EXPECT_TRUE(lines.empty());
}

TEST_F(log_test, set_all_log_levels_sets_every_category) {
  set_all_log_levels(3);
  for (int category = 0; category < log_category_count; ++category) log(category, 3, category);
  EXPECT_EQ(lines.size(), 8u);
}

TEST_F(log_test, without_a_sink_nothing_is_formatted) {
  set_all_log_levels(3);
  set_log_handler(nullptr);
  int formatted = 0;
  log(log_general, 1, counted_t{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_FALSE(log_enabled(log_general, 1));
}

TEST_F(log_test, with_all_levels_zero_nothing_is_formatted) {
  int formatted = 0;
  log(log_channel, 1, counted_t{&formatted});
  EXPECT_EQ(formatted, 0);
  set_log_level(log_channel, 1);
  log(log_channel, 1, counted_t{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"counted"});
}

TEST_F(log_test, replacing_the_handler_destroys_the_old_one) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  set_log_handler([token](const std::string&) {});
  token.reset();
  EXPECT_FALSE(watch.expired());
  set_log_handler([](const std::string&) {});
  EXPECT_TRUE(watch.expired());
}

TEST_F(log_test, handler_may_replace_itself_later) {
  std::vector<std::string> second;
  set_log_level(log_general, 1);
  log(log_general, 1, "first");
  set_log_handler([&](const std::string& line) { second.push_back(line); });
  log(log_general, 1, "second");
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
  EXPECT_EQ(second, std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace zt::ssh
