/*
 * Checks that url_size_refusal gives no text up to and including max_url_size, and from one byte
 * more a message naming both sizes.
 */
#include "vx/channel/url/url_size.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using vx::channel::url::max_url_size;
using vx::channel::url::url_size_refusal;

TEST(UrlSize, RefusesOnlyPastTheBound)
{
  // The expected messages below spell the bound out as 262144, so a changed bound shows here
  // first.
  EXPECT_EQ(max_url_size, 262144u);
  struct case_t {
    std::size_t size;
    std::optional<std::string> refusal;
  };
  const case_t cases[] = {
      {0, std::nullopt},
      {1, std::nullopt},
      {max_url_size, std::nullopt},
      {max_url_size + 1, "URL of 262145 bytes is longer than the 262144 a check may have"},
      {64 * 1024 * 1024, "URL of 67108864 bytes is longer than the 262144 a check may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(url_size_refusal(c.size), c.refusal);
  }
}

}  // namespace
