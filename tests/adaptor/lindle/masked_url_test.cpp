#include "adaptor/lindle/masked_url.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vx::adaptor::lindle::masked_url;

TEST(LindleAdaptorMaskedUrl, PasswordsAreMaskedAndNothingElse)
{
  struct row_t {
    std::string url;
    std::string logged;
  };
  const std::vector<row_t> rows = {
      {"http://example.com/a?b#c", "http://example.com/a?b#c"},
      {"http://user@example.com/", "http://user@example.com/"},
      {"http://user:secret@example.com/", "http://user:***@example.com/"},
      {"ftp://user:se:cr:et@example.com:21/x", "ftp://user:***@example.com:21/x"},
      {"user:secret@example.com", "user:***@example.com"},
      {"http://user:@example.com/", "http://user:@example.com/"},
      {"http://example.com:8080/path", "http://example.com:8080/path"},
      // The URL value object reads user information up to the first "@",
      // path or not: what it would take for a password is hidden too.
      {"http://example.com/a:b@c", "http://example.com/a:***@c"},
      // Query and fragment are never user information.
      {"http://example.com/?u=a:b@c", "http://example.com/?u=a:b@c"},
      {"http://example.com/#a:b@c", "http://example.com/#a:b@c"},
      // An "@" inside the password: whichever reading takes the secret, it is hidden.
      {"http://u:p@ss@h/", "http://u:***@h/"},
      {"http://u:p:q@r@h/", "http://u:***@h/"},
      {"", ""},
      {"/x", "/x"},
  };
  for (const auto& row : rows) EXPECT_EQ(masked_url(row.url), row.logged) << row.url;
}

}  // namespace
