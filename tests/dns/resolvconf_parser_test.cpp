/*
 * Checks resolvconf_parser_t against a table of inputs and the reports each must give, however the
 * input is cut into pieces. A recorder_t turns the parser's callbacks into lines of text, so a run
 * becomes one vector that is compared with the expected one, order included. The helpers feed the
 * pieces in order and then call finish, which brings out a value that the input ends on. Each
 * table row runs whole, byte by byte, and with one or two cuts; the tests at the end cover empty
 * feeds, very long values and many lines.
 */
#include "dns/resolvconf_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vx::dns::resolvconf_parser_t;
using reports_t = std::vector<std::string>;

// Writes every report as one line of text so that sequences compare as a whole.
class recorder_t final : public resolvconf_parser_t::callback_t {
public:
  reports_t reports;

  void on_nameserver(std::string text) override { reports.push_back("ns " + text); }
  // Puts each word in its own brackets so that word boundaries show: {"a", "b"} gives "search [a]
  // [b]", and a carriage return kept in a word stays visible inside its brackets. Values of domain
  // lines are expected here too, as a search list of one word.
  void on_search(std::vector<std::string> words) override {
    std::string line = "search";
    for (const auto& w : words) line += " [" + w + "]";
    reports.push_back(line);
  }
  void on_attempts(std::uint32_t v) override { reports.push_back("attempts " + std::to_string(v)); }
  void on_timeout(std::uint32_t v) override { reports.push_back("timeout " + std::to_string(v)); }
  void on_ndots(std::uint32_t v) override { reports.push_back("ndots " + std::to_string(v)); }
};

// Feeds input cut at the given offsets (ascending), then finishes.
reports_t parse_split(const std::string& input, const std::vector<std::size_t>& cuts) {
  recorder_t recorder;
  resolvconf_parser_t parser(recorder);
  // Start of the part not fed yet. The lengths are unsigned, so a cut below the one before it
  // would wrap to a huge length; equal cuts are fine and feed an empty piece. Cuts {2, 2} on six
  // bytes feed 2, 0 and 4 bytes.
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    parser.feed(input.data() + from, cut - from);
    from = cut;
  }
  // The tail after the last cut. With no cuts this is the whole input, and for a cut at the very
  // end it is an empty feed.
  parser.feed(input.data() + from, input.size() - from);
  parser.finish();
  return recorder.reports;
}

reports_t parse_whole(const std::string& input) { return parse_split(input, {}); }

// Cuts at 1 to size - 1, so n bytes arrive in n feeds. Inputs of zero or one byte get no cuts and
// go through as a single feed.
reports_t parse_bytewise(const std::string& input) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < input.size(); ++i) cuts.push_back(i);
  return parse_split(input, cuts);
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores. The input is a std::string rather than a C string so that
// a NUL byte does not end it.
struct case_t {
  const char* name;
  std::string input;
  reports_t expected;
};

// A literal with embedded NUL bytes, whole.
template <std::size_t N> std::string bytes(const char (&s)[N]) { return std::string(s, N - 1); }

const case_t cases[] = {
    // Values at end of input without a final line feed.
    {"ns_at_eof", "nameserver 10.0.0.1", {"ns 10.0.0.1"}},
    {"ns_with_lf", "nameserver 10.0.0.1\n", {"ns 10.0.0.1"}},
    {"search_at_eof", "search a.example b.example", {"search [a.example] [b.example]"}},
    {"attempts_at_eof", "options attempts:3", {"attempts 3"}},
    {"domain_at_eof", "domain x.example", {"search [x.example]"}},

    // Where an item line may begin.
    {"leading_space", " nameserver 10.0.0.1\n", {}},
    {"leading_tab", "\tnameserver 10.0.0.1\n", {}},
    {"upper_case", "NAMESERVER 10.0.0.1\n", {}},
    {"tabs_around_value", "nameserver\t\t10.0.0.1\t\n", {"ns 10.0.0.1"}},
    {"many_blanks", "nameserver \t \t 10.0.0.1   \n", {"ns 10.0.0.1"}},
    {"keyword_glued", "nameserver1.2.3.4\n", {}},
    {"keyword_then_lf", "nameserver\nsearch\ndomain\noptions\n", {}},
    {"keyword_then_blanks_lf", "nameserver \t\nsearch  \ndomain\t\noptions \n", {}},
    {"keyword_then_blanks_eof", "nameserver  ", {}},
    {"partial_keyword_eof", "namese", {}},
    {"other_keyword", "sortlist 10.0.0.0/8\nnameserver 10.0.0.1\n", {"ns 10.0.0.1"}},
    {"hash_comment", "# nameserver 10.0.0.1\n#nameserver 10.0.0.2\n", {}},
    {"semicolon_comment", "; nameserver 10.0.0.1\n;nameserver 10.0.0.2\n", {}},
    {"empty", "", {}},
    {"empty_lines", "\n\n\nnameserver 10.0.0.1\n\n", {"ns 10.0.0.1"}},
    {"bom_loses_first_line", "\xEF\xBB\xBFnameserver 10.0.0.1\nnameserver 10.0.0.2\n", {"ns 10.0.0.2"}},

    // nameserver values.
    {"second_value_ignored", "nameserver 10.0.0.1 10.0.0.2\n", {"ns 10.0.0.1"}},
    {"two_on_a_line", "nameserver 10.0.0.1 nameserver 10.0.0.2\n", {"ns 10.0.0.1", "ns 10.0.0.2"}},
    {"bad_first_char_skips_line", "nameserver #10.0.0.1 nameserver 10.0.0.2\n", {}},
    {"value_stops_at_letter", "nameserver 10.0.0.1x\n", {"ns 10.0.0.1"}},
    {"scope_cut_at_t", "nameserver fe80::1%eth0\n", {"ns fe80::1%e"}},
    {"brackets_and_port", "nameserver [::1]:53\n", {"ns [::1]:53"}},
    {"ipv6", "nameserver 2001:DB8::a\n", {"ns 2001:DB8::a"}},
    {"cr_ends_value", "nameserver 10.0.0.1\r\n", {"ns 10.0.0.1"}},
    {"leading_value_keeps_d", "nameserver 10.0.0.1domain x.example\n", {"ns 10.0.0.1d"}},
    {"glued_second_nameserver", "nameserver 10.0.0.1nameserver 10.0.0.2", {"ns 10.0.0.1", "ns 10.0.0.2"}},

    // search and domain.
    {"search_keeps_keywords", "search a b nameserver 10.0.0.9\n", {"search [a] [b] [nameserver] [10.0.0.9]"}},
    {"search_blank_only", "search a\nsearch  \t \n", {"search [a]"}},
    {"search_trailing_blanks_eof", "search a b \t ", {"search [a] [b]"}},
    {"search_tabs", "search\ta\t\tb\n", {"search [a] [b]"}},
    {"domain_one_word", "domain x.example y.example\n", {"search [x.example]"}},
    {"domain_keyword_as_value", "domain search x\n", {"search [search]"}},
    {"crlf_lines",
     "nameserver 10.0.0.1\r\nsearch a.example b.example\r\ndomain c.example\r\n",
     {"ns 10.0.0.1", "search [a.example] [b.example\r]", "search [c.example\r]"}},
    {"nul_and_high_bytes",
     bytes("nameserver 10.0.0.1\0x\nsearch a\0b \xff\n"),
     {"ns 10.0.0.1", bytes("search [a\0b] [\xff]")}},

    // options.
    {"ndots_wraps", "options ndots:4294967296\n", {"ndots 0"}},
    {"ndots_max", "options ndots:4294967295\n", {"ndots 4294967295"}},
    {"ndots_wraps_to_one", "options ndots:4294967297\n", {"ndots 1"}},
    {"leading_zeros", "options attempts:00012\n", {"attempts 12"}},
    {"timeout_zero", "options timeout:0\n", {"timeout 0"}},
    {"no_digits", "options ndots:\n", {}},
    {"no_digits_eof", "options ndots:", {}},
    {"blank_after_colon", "options ndots: 2\n", {}},
    {"digits_then_letter", "options ndots:3x\n", {"ndots 3"}},
    {"unknown_option_first", "options rotate timeout:1\n", {}},
    {"edns0_first", "options edns0 ndots:3\n", {}},
    {"partial_option_eof", "options ndo", {}},
    {"upper_option", "options NDOTS:2\n", {}},
    {"one_option_per_keyword", "options ndots:2 timeout:1\n", {"ndots 2"}},
    {"repeated_keyword", "options ndots:2 options timeout:1\n", {"ndots 2", "timeout 1"}},
    {"digits_glued_to_keyword", "options ndots:3nameserver 10.0.0.8\n", {"ndots 3", "ns 10.0.0.8"}},

    // Further items on a line.
    {"after_comment", "nameserver 10.0.0.1 # old nameserver 10.0.0.2\n", {"ns 10.0.0.1", "ns 10.0.0.2"}},
    {"after_other_text", "domain corp.example rotate nameserver 10.0.0.3\n",
     {"search [corp.example]", "ns 10.0.0.3"}},
    {"leading_value_not_scanned", "domain xnameserver 10.0.0.4\n", {"search [xnameserver]"}},
    {"further_value_scanned", "domain a.example domain xnameserver 10.0.0.4\n",
     {"search [a.example]", "ns 10.0.0.4"}},
    {"overlapping_keywords", "nameserver 10.0.0.1 xdomainameserver 10.0.0.2\n", {"ns 10.0.0.1", "ns 10.0.0.2"}},
    {"overlapping_options_search", "nameserver 10.0.0.1 optionsearch a b\n", {"ns 10.0.0.1", "search [a] [b]"}},
    {"keyword_at_line_end_not_an_item", "nameserver 10.0.0.1 nameserver\nnameserver 10.0.0.2",
     {"ns 10.0.0.1", "ns 10.0.0.2"}},
    {"further_items_of_every_kind", "nameserver 10.0.0.1 domain d.example options ndots:1 options timeout:2\n",
     {"ns 10.0.0.1", "search [d.example]", "ndots 1", "timeout 2"}},
    {"further_search_takes_rest", "nameserver 10.0.0.1 search s1 s2 nameserver 10.0.0.9\n",
     {"ns 10.0.0.1", "search [s1] [s2] [nameserver] [10.0.0.9]"}},
    {"further_domain_at_lf", "nameserver 10.0.0.1 domain y\n", {"ns 10.0.0.1", "search [y]"}},
    {"further_domain_at_eof", "nameserver 10.0.0.1 domain y", {"ns 10.0.0.1", "search [y]"}},
    {"further_failed_ns_scan_goes_on", "domain z nameserver #1 nameserver 10.0.0.7\n",
     {"search [z]", "ns 10.0.0.7"}},
    {"further_unknown_option_scan_goes_on", "domain z options rotate nameserver 10.0.0.5\n",
     {"search [z]", "ns 10.0.0.5"}},
    {"further_option_name_scanned", "domain z options nameserver 10.0.0.6\n", {"search [z]", "ns 10.0.0.6"}},
    {"further_option_no_digits", "domain z options ndots: nameserver 10.0.0.6\n", {"search [z]", "ns 10.0.0.6"}},
    {"further_option_at_eof", "domain z options timeout:5", {"search [z]", "timeout 5"}},
    {"further_option_glued_keyword", "domain z options ndots:3nameserver 10.0.0.8\n",
     {"search [z]", "ndots 3", "ns 10.0.0.8"}},
    // A further nameserver value directly followed by the first letter of a
    // keyword is still counted, as it is at the start of a line.
    {"further_ns_glued_keyword", "domain z nameserver 10.0.0.1nameserver 10.0.0.2\n",
     {"search [z]", "ns 10.0.0.1", "ns 10.0.0.2"}},
    {"further_ns_glued_search", "domain z nameserver 10.0.0.1search q\n",
     {"search [z]", "ns 10.0.0.1", "search [q]"}},
    // ... except when "domain " begins at the value's own last byte.
    {"further_ns_holds_domain", "domain z # nameserver 10.0.0.1domain q\n", {"search [z]", "search [q]"}},
    {"further_ns_not_domain", "domain z # nameserver 10.0.0.1dox\n", {"search [z]", "ns 10.0.0.1d"}},
    {"further_ns_domain_glued", "domain z # nameserver 10.0.0.1domainx\n", {"search [z]", "ns 10.0.0.1d"}},
    {"further_ns_domain_at_lf", "domain z # nameserver 10.0.0.1domain\nnameserver 10.0.0.2\n",
     {"search [z]", "ns 10.0.0.1d", "ns 10.0.0.2"}},
    {"further_ns_domain_at_eof", "domain z # nameserver 10.0.0.1do", {"search [z]", "ns 10.0.0.1d"}},
    {"further_ns_domain_then_other_keyword", "domain z # nameserver 10.0.0.1donameserver 10.0.0.2\n",
     {"search [z]", "ns 10.0.0.1d", "ns 10.0.0.2"}},

    // Several lines: order of reports follows the ends of values.
    {"whole_file",
     "# generated\n"
     "search corp.example lab.example\n"
     "nameserver 192.0.2.53\n"
     "nameserver 2001:db8::53\n"
     "options timeout:2\n"
     "options attempts:4\n"
     "options rotate\n",
     {"search [corp.example] [lab.example]", "ns 192.0.2.53", "ns 2001:db8::53", "timeout 2", "attempts 4"}},
};

// Carries no state of its own; it only ties the three parameterized tests below to the rows of the
// table.
class dns_resolvconf_parser_cases : public testing::TestWithParam<case_t> {};

TEST_P(dns_resolvconf_parser_cases, whole) { EXPECT_EQ(parse_whole(GetParam().input), GetParam().expected); }

// Makes the parser carry its state across each byte boundary, so keywords, numbers and words are
// all interrupted in the middle.
TEST_P(dns_resolvconf_parser_cases, one_byte_at_a_time) {
  EXPECT_EQ(parse_bytewise(GetParam().input), GetParam().expected);
}

TEST_P(dns_resolvconf_parser_cases, every_split_in_two_and_three) {
  const auto& input = GetParam().input;
  // Both ends are included, so the first or the last piece may be empty. A failure here does not
  // stop the loop, so the messages list each single cut that goes wrong.
  for (std::size_t i = 0; i <= input.size(); ++i) {
    EXPECT_EQ(parse_split(input, {i}), GetParam().expected) << "cut at " << i;
    // The second cut starts at the first one and moves in steps of 3, giving middle pieces of 0,
    // 3, 6 and more bytes. Moving the first cut by one each time shifts these pieces over the
    // whole input. The assertion ends the row at its first bad pair, which keeps a broken row from
    // flooding the output.
    for (std::size_t j = i; j <= input.size(); j += 3)
      ASSERT_EQ(parse_split(input, {i, j}), GetParam().expected) << "cuts at " << i << ", " << j;
  }
}

// The row's own name replaces the default numeric suffix, so a failure reads as, for example,
// whole/ns_at_eof and can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(table, dns_resolvconf_parser_cases, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<case_t>& info) { return std::string(info.param.name); });

TEST(dns_resolvconf_parser, empty_feeds_change_nothing) {
  recorder_t recorder;
  resolvconf_parser_t parser(recorder);
  const std::string text = "nameserver 10.0.0.1";
  for (char c : text) {
    parser.feed(nullptr, 0);
    // The byte lives in the loop variable, which is gone after the iteration. The value reported
    // by finish must therefore come from what the parser stored itself, not from a pointer into
    // the fed data.
    parser.feed(&c, 1);
  }
  parser.feed(text.data(), 0);
  EXPECT_TRUE(recorder.reports.empty());
  parser.finish();
  EXPECT_EQ(recorder.reports, reports_t{"ns 10.0.0.1"});
}

// Guards against any fixed limit on a value or a line. The comment line hides a nameserver item
// behind 200000 bytes; a parser that lost track of being in a comment would report it and give a
// third entry.
TEST(dns_resolvconf_parser, overlong_values_kept_whole) {
  const std::string address(100000, 'a');
  std::string words;
  // Each word brings its own leading blank, so the list can be put directly after "search" below.
  for (int i = 0; i < 5000; ++i) words += " w" + std::to_string(i);
  const std::string comment = "#" + std::string(200000, 'x') + " nameserver 10.0.0.1\n";
  const std::string input = comment + "nameserver " + address + "\nsearch" + words + "\n";

  const reports_t got = parse_bytewise(input);
  // Stops the test here on a wrong count, since the next checks index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "ns " + address);
  std::string expected_search = "search";
  for (int i = 0; i < 5000; ++i) expected_search += " [w" + std::to_string(i) + "]";
  EXPECT_EQ(got[1], expected_search);
  // The bytewise result has been checked in full above, so it serves as the expected value for the
  // single feed.
  EXPECT_EQ(parse_whole(input), got);
}

TEST(dns_resolvconf_parser, many_nameservers_in_order) {
  std::string input;
  reports_t expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string a = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    input += "nameserver " + a + "\n";
    expected.push_back("ns " + a);
  }
  EXPECT_EQ(parse_whole(input), expected);
}

} // namespace
