/*
 * Checks the builders and parsers of the user authentication messages as plain functions on byte
 * strings, with no transport or io_context. Valid messages are compared with exact bytes or read
 * back, and malformed ones must throw the library's exception with a set description and
 * disconnect reason.
 */
#include "ssh/userauth_messages.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ssh/exception.hpp"

namespace zt::ssh::userauth {
namespace {

// Splitting gives a set, so duplicates collapse and order is lost: "b,a,b" becomes a and b. An
// empty text has no names, but a lone comma has two empty ones, which merge into one.
TEST(userauth_messages, name_lists) {
  struct case_t {
    std::string text;
    std::set<std::string> names;
  };
  const std::vector<case_t> cases = {
      {"", {}},
      {"publickey", {"publickey"}},
      {"publickey,none", {"none", "publickey"}},
      {"b,a,b", {"a", "b"}},
      {"a,,b", {"", "a", "b"}},
      {",", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_name_list(c.text), c.names);
  }
  // Joining a vector keeps its order and duplicates, while a set comes out sorted.
  EXPECT_EQ(join_names(std::vector<std::string>{"publickey", "publickey", "x"}), "publickey,publickey,x");
  EXPECT_EQ(join_names(std::set<std::string>{"publickey", "none"}), "none,publickey");
  EXPECT_EQ(join_names(std::vector<std::string>{}), "");
}

TEST(userauth_messages, failure_round_trip) {
  const std::string payload = build_failure({"publickey", "none"}, true);
  // Counts as 1 type byte (0x33 is 51), 4 length bytes, 14 bytes of names (9 + 1 + 4) and 1 flag
  // byte, 20 in all.
  EXPECT_EQ(payload, std::string("\x33\0\0\0\x0epublickey,none\x01", 20));
  const failure_t failure = parse_failure(payload.data(), payload.size());
  EXPECT_EQ(failure.can_continue, (std::set<std::string>{"none", "publickey"}));
  EXPECT_TRUE(failure.partial_success);
}

TEST(userauth_messages, malformed_messages) {
  struct case_t {
    std::string payload;
    int kind;  // 0 failure, 1 success, 2 banner
    std::string description;
  };
  // Surplus bytes fail the message's own format check; missing ones fail in the payload reader,
  // whose text has no prefix. The last row holds a complete "hi" but lacks the language tag that
  // must follow it.
  const std::vector<case_t> cases = {
      {build_failure({"a"}, false) + "x", 0, "ssh-userauth: Invalid message format"},
      {std::string("\x33\0\0\0\x01", 5), 0, "Unexpected end of packet"},
      {build_success() + "x", 1, "ssh-userauth: Invalid message format"},
      {build_banner("hi") + "x", 2, "ssh-userauth: Invalid message format"},
      {std::string("\x35\0\0\0\x02hi", 7), 2, "Unexpected end of packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    try {
      if (c.kind == 0) parse_failure(c.payload.data(), c.payload.size());
      if (c.kind == 1) parse_success(c.payload.data(), c.payload.size());
      if (c.kind == 2) parse_banner(c.payload.data(), c.payload.size());
      // Reached only when the parser accepted the bad payload.
      ADD_FAILURE() << "no exception";
    } catch (const exception_t& error) {
      EXPECT_EQ(error.description(), c.description);
      EXPECT_EQ(error.disconnect_reason(), 2u);
    }
  }
}

TEST(userauth_messages, banner_and_pk_ok) {
  const std::string banner = build_banner("Welcome");
  EXPECT_EQ(parse_banner(banner.data(), banner.size()), "Welcome");
  // The explicit length 20 is needed because the text contains zero bytes: 1 + (4 + 7) + (4 + 4).
  EXPECT_EQ(build_pk_ok("ssh-rsa", "blob"), std::string("\x3c\0\0\0\x07ssh-rsa\0\0\0\x04" "blob", 20));
}

// Client and server must build these bytes identically or no signature verifies. The session id
// comes first as a length-prefixed string, then the request itself from byte 0x32 (50) on, with
// the flag true and without the signature.
TEST(userauth_messages, signed_data_layout) {
  const std::string data = publickey_signed_data("SID", "u", "s", "alg", "KEY");
  const std::string expected = std::string("\0\0\0\x03SID\x32\0\0\0\x01u\0\0\0\x01s\0\0\0\x09publickey\x01", 32) +
                               std::string("\0\0\0\x03" "alg\0\0\0\x03KEY", 14);
  EXPECT_EQ(data, expected);
}

}  // namespace
}  // namespace zt::ssh::userauth
