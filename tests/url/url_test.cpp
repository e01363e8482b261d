/*
 * Tests url_t in both directions: urls built from parts are rendered in three forms, and urls
 * parsed from text are compared part by part. The encoded form escapes the parts and turns a
 * Unicode host into its "xn--" spelling, while the two plain forms leave text readable and differ
 * only in how they treat the port. Most tests walk a table of rows and name the current row with
 * SCOPED_TRACE, so a failed check points to its input. The last test covers format_parameters,
 * which writes a parameter list without a url around it.
 */
#include "url/url.hpp"

#include <cstdint>
#include <string>

#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace {

using namespace vx::url;

// Reorders the constructor's arguments so that scheme, host and path come first and the rarely
// needed parts can be left out. A port left out is none, which the renderings treat differently
// from a port that is set.
url_t from_parts(std::string scheme, std::string host, std::string path, url_t::parameters_t parameters = {},
                 boost::optional<std::uint16_t> port = boost::none, std::string fragment = "", std::string user = "",
                 std::string password = "")
{
  return url_t(std::move(scheme), std::move(user), std::move(password), std::move(host), std::move(path),
               std::move(parameters), std::move(fragment), port);
}

TEST(Url, DefaultIsEmpty)
{
  // With neither a scheme nor a port to go by, plain_with_port falls back to port 0 and writes it
  // even after an empty host.
  const url_t url;
  EXPECT_EQ(url.str(url_t::encoded), "");
  EXPECT_EQ(url.str(url_t::plain), "");
  EXPECT_EQ(url.str(url_t::plain_with_port), ":0");
}

TEST(Url, EncodedRendering)
{
  struct case_t {
    const char* name;
    url_t url;
    std::string encoded;
  };
  const case_t cases[] = {
      {"decoded request", from_parts("", "h1.h2", "/a b", {{"q", "x&y"}, {"flag", ""}}), "h1.h2/a%20b?q=x%26y&flag"},
      {"one parameter", from_parts("", "h1.h2", "/a b", {{"q", "x&y"}}), "h1.h2/a%20b?q=x%26y"},
      {"unicode host", from_parts("", "b\xC3\xBC" "cher.x1", "/"), "xn--bcher-kva.x1/"},
      {"path joins the host", from_parts("", "h", "x"), "hx"},
      {"no host", from_parts("", "", "/x"), "/x"},
      {"every part", from_parts("s", "h", "/p", {{"a b", "c/d"}}, 8080, "f g", "u:1", "p@2"),
       "s://u%3A1:p%402@h:8080/p?a%20b=c%2Fd#f%20g"},
      {"password alone", from_parts("", "h", "", {}, boost::none, "", "", "pw"), ":pw@h"},
      {"scheme case kept", from_parts("HTTP", "h", "/", {}, 80), "HTTP://h:80/"},
      // Empty pairs write nothing, but not the "&" a pair after text gets.
      {"empty pairs", from_parts("", "h", "", {{"", ""}, {"a", ""}, {"", ""}, {"", "v"}}), "h?a&&=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.url.str(url_t::encoded), c.encoded);
  }
}

TEST(Url, PlainRenderings)
{
  struct case_t {
    const char* name;
    url_t url;
    std::string plain;
    std::string plain_with_port;
  };
  // The scheme is matched without regard to case, but written as given. Plain drops port 80 for
  // http and 443 for https and keeps other set ports, so ftp shows its 21. With no port set,
  // plain_with_port fills in 80, 443 or, for another scheme, 0. Both forms drop a path that is
  // just "/", unless a query or fragment follows it.
  const case_t cases[] = {
      {"http default port", from_parts("HTTP", "h", "/", {}, 80), "HTTP://h", "HTTP://h:80"},
      {"https default port", from_parts("hTTpS", "h", "/", {}, 443), "hTTpS://h", "hTTpS://h:443"},
      {"http other port", from_parts("http", "h", "/", {}, 8080), "http://h:8080", "http://h:8080"},
      {"http no port", from_parts("http", "h", "/x"), "http://h/x", "http://h:80/x"},
      {"https no port", from_parts("https", "h", ""), "https://h", "https://h:443"},
      {"other scheme no port", from_parts("ftp", "h", "/x"), "ftp://h/x", "ftp://h:0/x"},
      {"other scheme with port", from_parts("ftp", "h", "/", {}, 21), "ftp://h:21", "ftp://h:21"},
      {"slash kept before query", from_parts("http", "h", "/", {{"a b", "c"}}), "http://h/?a b=c",
       "http://h:80/?a b=c"},
      {"slash kept before fragment", from_parts("http", "h", "/", {}, boost::none, "f"), "http://h/#f",
       "http://h:80/#f"},
      {"unicode host as it is", from_parts("", "b\xC3\xBC" "cher", "/a b"), "b\xC3\xBC" "cher/a b",
       "b\xC3\xBC" "cher:0/a b"},
      {"user information", from_parts("http", "h", "/x", {}, boost::none, "", "u", "p"), "http://u:p@h/x",
       "http://u:p@h:80/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.url.str(url_t::plain), c.plain);
    EXPECT_EQ(c.url.str(url_t::plain_with_port), c.plain_with_port);
  }
}

TEST(Url, RenderingsAreCached)
{
  const auto url = from_parts("http", "h", "/x");
  // Compares addresses, not text: asking twice for one form must return the same stored string,
  // and another form must have a string of its own, so that rendering it does not overwrite the
  // first.
  const std::string& first = url.str(url_t::encoded);
  EXPECT_EQ(&first, &url.str(url_t::encoded));
  EXPECT_NE(&first, &url.str(url_t::plain));
}

// The parts expected from one parsed text. The port is none both when the text has no port and
// when the port cannot be read, as in "h:abc/x".
struct parsed_t {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  boost::optional<std::uint16_t> port;
  std::string path;
  url_t::parameters_t parameters;
  std::string fragment;
};

// Uses EXPECT, not ASSERT, so that one bad row reports each part that differs. The caller's
// SCOPED_TRACE supplies the text that was parsed.
void expect_parts(const url_t& url, const parsed_t& p)
{
  EXPECT_EQ(url.scheme(), p.scheme);
  EXPECT_EQ(url.user(), p.user);
  EXPECT_EQ(url.password(), p.password);
  EXPECT_EQ(url.host(), p.host);
  EXPECT_EQ(url.port(), p.port);
  EXPECT_EQ(url.path(), p.path);
  EXPECT_EQ(url.parameters(), p.parameters);
  EXPECT_EQ(url.fragment(), p.fragment);
}

TEST(Url, Parsing)
{
  struct case_t {
    std::string text;
    parsed_t parts;
  };
  // A parameter splits at its first "=", so "a=b=c" gives "a" and "b=c", and "+" in a query reads
  // as a space. In "a&&b=&" the pieces are "a", an empty one and "b="; only the nothing after the
  // last "&" is left out. A port that cannot be read, such as 65536, does not spoil the host or
  // the path.
  const case_t cases[] = {
      {"x://H1:8080/a%20b?x=1&y#frag", {"x", "", "", "h1", 8080, "/a b", {{"x", "1"}, {"y", ""}}, "frag"}},
      // User information splits at the last ":" before the first "@".
      {"s://us%20er:pa:ss@h/p", {"s", "us er:pa", "ss", "h", boost::none, "/p", {}, ""}},
      {"s://user:p%41ss@h/p", {"s", "user", "pAss", "h", boost::none, "/p", {}, ""}},
      {"s://user@h", {"s", "user", "", "h", boost::none, "", {}, ""}},
      // The first "://" anywhere, even inside the query.
      {"h1/p?next=x://h2", {"h1/p?next=x", "", "", "h2", boost::none, "", {}, ""}},
      {"h:abc/x", {"", "", "", "h", boost::none, "/x", {}, ""}},
      {"/only/path?q", {"", "", "", "", boost::none, "/only/path", {{"q", ""}}, ""}},
      {"?q=1", {"", "", "", "", boost::none, "", {{"q", "1"}}, ""}},
      {"", {"", "", "", "", boost::none, "", {}, ""}},
      // Dots around the host go; the host is decoded and lower-cased.
      {"..Xn--bcher-kva.X1..:80", {"", "", "", "xn--bcher-kva.x1", 80, "", {}, ""}},
      {"xn--bcher-kva.X1", {"", "", "", "b\xC3\xBC" "cher.x1", boost::none, "", {}, ""}},
      // Ports as a lexical cast reads them.
      {"h:+81", {"", "", "", "h", 81, "", {}, ""}},
      {"h:-1", {"", "", "", "h", 65535, "", {}, ""}},
      {"h:65535", {"", "", "", "h", 65535, "", {}, ""}},
      {"h:65536", {"", "", "", "h", boost::none, "", {}, ""}},
      {"h:", {"", "", "", "h", boost::none, "", {}, ""}},
      {"[::1]:443/x", {"", "", "", "[::1]", 443, "/x", {}, ""}},
      // The last "#" and the last "?" cut.
      {"h/a#b#c", {"", "", "", "h", boost::none, "/a#b", {}, "c"}},
      {"h/a?b?c", {"", "", "", "h", boost::none, "/a?b", {{"c", ""}}, ""}},
      // Every piece is a parameter but the text after a final "&".
      {"h?a&&b=&", {"", "", "", "h", boost::none, "", {{"a", ""}, {"", ""}, {"b", ""}}, ""}},
      {"h?&", {"", "", "", "h", boost::none, "", {{"", ""}}, ""}},
      {"h?a=b=c&%zz=50%", {"", "", "", "h", boost::none, "", {{"a", "b=c"}, {"%zz", "50%"}}, ""}},
      {"h?a+b=c+d", {"", "", "", "h", boost::none, "", {{"a b", "c d"}}, ""}},
      // Undecodable parts are kept.
      {"h/100%#%g1", {"", "", "", "h", boost::none, "/100%", {}, "%g1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_parts(url_t(c.text), c.parts);
  }
}

TEST(Url, PortsReadAsALexicalCastReadsThem)
{
  // The expected port comes from Boost's own conversion, not from a written table. For an unsigned
  // target it takes a minus sign and wraps: "-1" gives 65535 and "-65535" gives 1, while "-65536"
  // is out of range.
  for (const std::string text : {"80", "+81", "-1", "-0", "0", "0080", "65535", "65536", "-65535", "-65536", "99999",
                                 "+", "-", "--1", "+-1", "8a", " 80", "80 ", "0x50", "1e2"}) {
    SCOPED_TRACE(text);
    // Stays none when the conversion fails, which must match a url without a port; "0" in contrast
    // must give a port that is set to 0.
    boost::optional<std::uint16_t> expected;
    std::uint16_t value = 0;
    if (boost::conversion::try_lexical_convert(text, value)) expected = value;
    EXPECT_EQ(url_t("h:" + text).port(), expected);
  }
}

TEST(Url, ParsedRenderings)
{
  // Parsing lower-cases the host but not the scheme. The encoded form still has the port and the
  // "/" that plain drops, so both survive parsing.
  const url_t url("HTTP://Host:80/");
  EXPECT_EQ(url.str(url_t::plain), "HTTP://host");
  EXPECT_EQ(url.str(url_t::plain_with_port), "HTTP://host:80");
  EXPECT_EQ(url.str(url_t::encoded), "HTTP://host:80/");
  // Raw spaces and UTF-8 bytes are accepted as input and escaped only on rendering.
  EXPECT_EQ(url_t("b\xC3\xBC" "cher.x1/a b?q=x y").str(url_t::encoded), "xn--bcher-kva.x1/a%20b?q=x%20y");
}

TEST(FormatParameters, Forms)
{
  // A pair with an empty value is written without "=", one with an empty name keeps it. There is
  // no port in a parameter list, so both plain forms agree.
  const url_t::parameters_t parameters = {{"a b", "c&d"}, {"e", ""}, {"", "f"}};
  EXPECT_EQ(format_parameters(parameters, url_t::encoded), "a%20b=c%26d&e&=f");
  EXPECT_EQ(format_parameters(parameters, url_t::plain), "a b=c&d&e&=f");
  EXPECT_EQ(format_parameters(parameters, url_t::plain_with_port), "a b=c&d&e&=f");
  EXPECT_EQ(format_parameters({}, url_t::encoded), "");
  // The "&" depends on text already written, not on the pair's position: the empty first pair
  // leaves nothing behind, so the result is "a" and not "&a".
  EXPECT_EQ(format_parameters({{"", ""}, {"a", ""}}, url_t::encoded), "a");
}

}  // namespace
