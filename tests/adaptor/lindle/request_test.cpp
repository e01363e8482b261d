#include "adaptor/lindle/request.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vx::adaptor::lindle::address_bytes;
using vx::adaptor::lindle::decoded_url_text;

TEST(LindleAdaptorRequest, AddressTable)
{
  struct row_t {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::string v6_db8_1("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  const std::vector<row_t> rows = {
      {"192.0.2.1", std::string("\xc0\x00\x02\x01", 4)},
      {"0.0.0.0", std::string(4, '\0')},
      {"255.255.255.255", std::string(4, '\xff')},
      {"2001:db8::1", v6_db8_1},
      {"2001:db8::1%1", v6_db8_1},
      {"::", std::string(16, '\0')},
      {"::ffff:192.0.2.1", std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x01", 16)},
      {"bad", std::nullopt},
      {"", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"192.0.2", std::nullopt},
      {"192.0.2.1 ", std::nullopt},
      {"2001:db8:::1", std::nullopt},
      {std::string("192.0.2.1\0junk", 14), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(address_bytes(row.text), row.bytes) << row.text;
}

lq::DecodedUrl decoded(const std::string& host, const std::string& path,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& parameters = {})
{
  lq::DecodedUrl url;
  if (!host.empty()) url.set_host(host);
  url.set_path(path);
  for (const auto& [name, value] : parameters) {
    auto* parameter = url.add_parameters();
    parameter->set_name(name);
    if (value) parameter->set_value(*value);
  }
  return url;
}

TEST(LindleAdaptorRequest, DecodedUrlTable)
{
  struct row_t {
    lq::DecodedUrl url;
    std::string text;
  };
  const std::vector<row_t> rows = {
      {decoded("h1.h2", "/a b", {{"q", "x&y"}}), "h1.h2/a%20b?q=x%26y"},
      {decoded("", "/x"), "/x"},
      {decoded("h", "x"), "hx"},
      {decoded("h", ""), "h"},
      {decoded("bücher.example", "/"), "xn--bcher-kva.example/"},
      {decoded("h", "/p", {{"a", std::nullopt}, {"b", ""}, {"c", "1"}}), "h/p?a&b&c=1"},
      {decoded("h", "/a/b", {{"n m", "v=w"}}), "h/a/b?n%20m=v%3Dw"},
  };
  for (const auto& row : rows) EXPECT_EQ(decoded_url_text(row.url), row.text) << row.url.ShortDebugString();
}

}  // namespace
