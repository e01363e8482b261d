#include "ssh/cleanse.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace zt::ssh::util {
namespace {

bool zeros(const char* data, std::size_t size) {
  return std::all_of(data, data + size, [](char c) { return c == '\0'; });
}

TEST(cleanse, overwrites_the_whole_buffer_and_empties_the_string) {
  struct case_t {
    const char* name;
    std::string bytes;
  };
  const case_t cases[] = {{"empty", ""}, {"short", "k3y"}, {"long", std::string(1000, 'k')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string secret = c.bytes;
    secret.reserve(2 * secret.size());
    const char* buffer = secret.data();
    const std::size_t capacity = secret.capacity();
    cleanse(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), buffer) << "nothing reallocated";
    EXPECT_TRUE(zeros(buffer, capacity));
  }
}

// A move takes a long string's buffer along but copies a short one, leaving
// the bytes behind in the moved-from string's own buffer.
TEST(cleanse, reaches_what_a_move_left_behind) {
  std::string source = "8-byte iv";
  const char* own = source.data();
  const std::size_t capacity = source.capacity();
  std::string taken = std::move(source);
  EXPECT_EQ(taken, "8-byte iv");
  cleanse(source);
  EXPECT_TRUE(zeros(own, capacity));
}

}  // namespace
}  // namespace zt::ssh::util
