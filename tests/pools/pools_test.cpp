/*
 * Checks the pool limits in the code against three things: the README's table, a set of share
 * decisions, and the most that one party alone may hold. The helpers turn each entry of the
 * `pools` list into a table row and read the matching rows back from the README, so the document
 * and the code are compared as plain text. The other two tests look a pool up by name, build a
 * rule from its limits and compare the rule's answers with figures written out by hand. All of
 * them take the limits at the same soft descriptor limit, so a change to a pool's limits usually
 * has to be matched in the README and in both hand-written lists.
 */
#include "pools/pools.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::pools {
namespace {

using share::amount_t;
using share::holdings_t;
using share::rule_t;
using share::verdict_t;

// The README's table is of the pools at this soft descriptor limit, the
// common default.
constexpr std::size_t table_descriptor_limit = 1024;

// Searches the list in order and returns a reference into it, not a copy. A name that matches
// nothing throws, so a renamed pool fails the test that asks for it instead of being passed over.
const pool_t& pool(const std::string& name) {
  for (const auto& p : pools)
    if (p.name == name) return p;
  throw std::runtime_error("no pool " + name);
}

// Looks for "bytes" anywhere in the unit's text, so the wording of a pool's unit decides whether
// its amounts are shown in KiB, MiB and GiB or as bare counts.
bool counts_bytes(const pool_t& p) { return std::string(p.unit).find("bytes") != std::string::npos; }

// Picks the largest binary unit that divides the amount exactly, so the text never rounds. 5267456
// bytes is not a whole number of MiB but is 5144 times 1024, so it gives "5144 KiB"; 1536 bytes
// gives "1536".
std::string amount_text(const pool_t& p, amount_t amount) {
  // Has to come first: the marker for no limit would otherwise be printed as if it were a real
  // number.
  if (amount == share::unbounded) return "-";
  constexpr amount_t mib = amount_t{1} << 20;
  if (counts_bytes(p) && amount >= mib && amount % mib == 0) {
    // Reached only for whole MiB, so an amount such as 6272 MiB, which is 6.125 GiB, stays in MiB.
    if (amount % (mib << 10) == 0) return std::to_string(amount / (mib << 10)) + " GiB";
    return std::to_string(amount / mib) + " MiB";
  }
  // The lower bound keeps zero out, since zero divides evenly by everything; it prints as "0".
  if (counts_bytes(p) && amount >= 1024 && amount % 1024 == 0) return std::to_string(amount / 1024) + " KiB";
  return std::to_string(amount);
}

// One row of the README's table: what a reader needs to know of the pool
// and of how the one rule reads for it.
std::string row(const pool_t& p) {
  const share::limits_t limits = p.limits(table_descriptor_limit);
  // The first flag wins: a pool with both set is described only as falling to an even part,
  // without mention of the reserve.
  const std::string guaranteed =
      amount_text(p, limits.guaranteed) + (limits.guaranteed_shrinks       ? ", or an even part"
                                           : limits.guaranteed_fits_reserve ? ", or an even part of the reserve"
                                                                            : "");
  const std::string past = limits.flat_past_guaranteed ? "any room above the reserve" : "less the more it holds";
  std::string full = "refuses";
  // This sets only a first wording for the last column; the checks of past_full below may still
  // replace it.
  if (limits.gives_way) {
    full = limits.keeps_whole_even_part ? "gives way to a party below its even part"
                                        : "gives way to a party below its even part, at most " +
                                              amount_text(p, limits.guaranteed);
  }
  // This and the two checks after it compare the same field, so at most one applies, and it
  // overwrites whatever gives_way chose above.
  if (p.past_full == past_full_t::window_checks)
    full = "refuses past its guaranteed part; a check that keeps its party within it is weighed by the bytes alone";
  if (p.past_full == past_full_t::holds_reading)
    full = "counts all it is given; a party at its even part has its connections read no more";
  if (p.past_full == past_full_t::window_bytes)
    full = "refuses past its guaranteed part; a check that keeps its party within it is given up to " +
           amount_text(p, limits.node + limits.reserve) + " in all";
  // The order of the cells must follow the header line in the README test, because nothing but
  // position ties a value to its column.
  return "| " + std::string(p.name) + " | " + p.unit + " | " + p.party + " | " + p.counted_until + " | " +
         amount_text(p, limits.node) + " | " + amount_text(p, limits.party) + " | " + guaranteed + " | " +
         amount_text(p, limits.reserve) + " | " + past + " | " + full + " |";
}

// The rows of the table below `heading` in the README, up to the first
// line that is not a row.
std::vector<std::string> readme_rows(const std::string& heading) {
  // If the README can't be opened, the first read fails and the result is empty, so the comparison
  // with the expected table fails too.
  std::ifstream readme(std::string(VX_SOURCE_DIR) + "/README.md");
  std::vector<std::string> rows;
  std::string line;
  bool in_table = false;
  while (std::getline(readme, line)) {
    if (!in_table) {
      // The whole line must equal the heading, so rewording it in the README, or even adding a
      // trailing space, leaves no rows to compare.
      in_table = line == heading;
      continue;
    }
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    if (line.rfind("|", 0) == 0) {
      rows.push_back(line);
    } else if (!rows.empty()) {
      // Lines between the heading and the table, such as a blank one, are skipped because no row
      // has been collected yet; after the first row, any other line ends the table.
      break;
    }
  }
  return rows;
}

// The README says what the code holds: every pool, its party and its
// limits, as one table made from the one list.
TEST(pools, the_readme_tables_every_pool_as_the_code_holds_it) {
  // The header and separator are part of the comparison, so they must match the README character
  // for character.
  std::vector<std::string> expected = {
      "| Pool | Unit | Party | Counted until | All parties | One party | Guaranteed | Reserve | Past its "
      "guaranteed part | A full pool |",
      "|---|---|---|---|---|---|---|---|---|---|"};
  // Rows follow the order of the list, so reordering the pools means reordering the README as
  // well.
  for (const auto& p : pools) expected.push_back(row(p));
  std::ostringstream table;
  for (const auto& line : expected) table << line << '\n';
  EXPECT_EQ(readme_rows("Every pool that peers or local clients share, at a soft descriptor limit of 1024:"), expected)
      << "The table the README should give:\n"
      << table.str();
}

// The one share decision over every pool's own limits: the answers the
// pools gave before they all read it, for a party alone, beside others at
// their bounds, and at a full pool.
TEST(pools, every_pool_answers_as_its_limits_say) {
  // `node` includes the party's own holding, which is why a party alone has the two equal, while
  // `other_parties` leaves the asking party out: 64 others make it the 65th. Fields a case doesn't
  // name keep their defaults.
  struct case_t {
    const char* pool;
    const char* what;
    holdings_t held;
    verdict_t expected;
  };
  // Each case gives what is held before asking for more, so a party at exactly its limit is
  // already refused. The bound outranks the share: a lone source with 8192 engine sessions is past
  // the 6176 it could reach alone, yet the answer is party_full, not over_share. Large amounts are
  // shifted as amount_t, since a shift like 8 << 30 doesn't fit a 32-bit int.
  const case_t cases[] = {
      {"handshakes under way", "a source at its bound", {.party = 32, .node = 32}, verdict_t::party_full},
      {"handshakes under way", "a new source in a full node",
       {.party = 0, .node = 1024, .most_of_another = 64, .other_parties = 20}, verdict_t::take_place},
      {"accepted links", "a source past its share of the room above the reserve", {.party = 392, .node = 392},
       verdict_t::over_share},
      {"accepted links", "a 65th source below its even part", {.party = 14, .node = 900, .other_parties = 64},
       verdict_t::admit},
      {"peers' descriptors", "a new source in a full part",
       {.party = 0, .node = 640, .most_of_another = 272, .other_parties = 5}, verdict_t::take_place},
      {"peers' descriptors", "a source at its share in a full part",
       {.party = 64, .node = 640, .most_of_another = 272, .other_parties = 5}, verdict_t::node_full},
      {"peers' channels", "a source alone past half the room above the reserve", {.party = 24704, .node = 24704},
       verdict_t::over_share},
      {"peers' channels", "a new source in a full node",
       {.party = 0, .node = 65536, .most_of_another = 24704, .other_parties = 71}, verdict_t::take_place},
      {"peers' channels", "a source at its guaranteed part in a full node",
       {.party = 256, .node = 65536, .most_of_another = 24704, .other_parties = 71}, verdict_t::node_full},
      {"peers' channels", "a 257th source below its even part", {.party = 254, .node = 56000, .other_parties = 256},
       verdict_t::admit},
      {"peers' message bytes", "a source alone at its bound",
       {.party = amount_t{256} << 20, .node = amount_t{256} << 20}, verdict_t::party_full},
      {"peers' message bytes", "a new source in a full node",
       {.party = 0, .node = amount_t{1} << 30, .most_of_another = amount_t{256} << 20, .other_parties = 5},
       verdict_t::take_place},
      {"peers' message bytes", "a source at its guaranteed part in a full reserve",
       {.party = amount_t{128} << 20, .node = (amount_t{7} << 27) + 1, .other_parties = 5}, verdict_t::over_share},
      {"engine sessions", "a new source in a full node",
       {.party = 0, .node = 16384, .most_of_another = 8192, .other_parties = 2}, verdict_t::node_full},
      {"engine sessions", "a source at its bound", {.party = 8192, .node = 8192}, verdict_t::party_full},
      {"engine sessions", "a source below its guaranteed part in the reserve", {.party = 63, .node = 16000},
       verdict_t::admit},
      {"aux sessions", "a new source finds them all held",
       {.party = 0, .node = 320, .most_of_another = 124, .other_parties = 9}, verdict_t::take_place},
      {"aux sessions", "a source at its guaranteed part in the reserve", {.party = 8, .node = 300},
       verdict_t::over_share},
      {"aux bytes", "a source's file past its bound",
       {.party = amount_t{8} << 30, .node = amount_t{8} << 30}, verdict_t::party_full},
      {"bytes for the local engine", "a source below its guaranteed part beside a full reserve",
       {.party = 0, .node = (amount_t{256} << 20) - 1}, verdict_t::admit},
      {"peers' URL checks", "a source alone past half the room above the reserve",
       {.party = amount_t{13} << 20, .node = amount_t{13} << 20}, verdict_t::over_share},
      {"URL checks in Lindle's hands", "a source with none there while others hold all but the reserve",
       {.party = 0, .node = 65536 - 8192}, verdict_t::admit},
      {"URL check bytes in Lindle's hands", "a source at its guaranteed bytes in the reserve",
       {.party = 48 * 1024, .node = 12 * 1024 * 1024}, verdict_t::over_share},
      {"URL checks waiting for the uplink", "a uid with nothing waiting in a nearly full room",
       {.party = 0, .node = (amount_t{64} << 20) - (amount_t{1} << 20)}, verdict_t::admit},
      {"URL checks at the uplink", "a uid with none there while others hold all but the reserve",
       {.party = 0, .node = 65536 - 8192}, verdict_t::admit},
      {"URL check bytes at the uplink", "a uid at its guaranteed bytes in the reserve",
       {.party = 27 * 1024, .node = 7 * 1024 * 1024}, verdict_t::over_share},
      {"files peers have scanned", "a source at its bound", {.party = 16384, .node = 16384}, verdict_t::party_full},
      {"files peers have scanned", "a source below its share in the share room", {.party = 10, .node = 40000},
       verdict_t::admit},
      {"files local clients have scanned", "a uid at its share in the last room", {.party = 32, .node = 60000},
       verdict_t::over_share},
      {"a local socket's client slots", "a lone uid at the reserve", {.party = 224, .node = 224},
       verdict_t::over_share},
      {"a local socket's client slots", "a second uid at a full socket",
       {.party = 0, .node = 256, .most_of_another = 256, .other_parties = 1}, verdict_t::take_place},
      {"local clients' descriptors", "a lone uid at the reserve", {.party = 112, .node = 112},
       verdict_t::over_share},
      {"local messages under way", "a uid's partial messages at its bound",
       {.party = amount_t{128} << 20, .node = amount_t{128} << 20}, verdict_t::party_full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pool) + ": " + c.what);
    // The rule is built afresh for each case and given the holdings directly, so no case depends
    // on the ones before it.
    EXPECT_EQ(rule_t(pool(c.pool).limits(table_descriptor_limit)).check(c.held), c.expected);
  }
}

// What one party alone holds of each pool, however many links, channels or
// connections it opens: the figures the README gives.
TEST(pools, one_party_alone_holds_what_the_readme_says) {
  // Many of these figures also appear as refused holdings in the cases above, such as 392 accepted
  // links or 24704 channels, so a changed limit tends to need both lists updated. The shifts with
  // odd factors give values between round ones: 49 << 19 is 24.5 MiB.
  const struct {
    const char* pool;
    amount_t most;
  } cases[] = {
      {"handshakes under way", 32},
      {"accepted links", 392},
      {"peers' descriptors", 272},
      {"peers' channels", 24704},
      {"peers' message bytes", amount_t{256} << 20},
      {"peers' output bytes", amount_t{16} << 20},
      {"engine sessions", 6176},
      {"aux sessions", 124},
      {"aux bytes", amount_t{49} << 27},
      {"bytes for the local engine", amount_t{98} << 20},
      {"peers' URL checks", amount_t{13} << 20},
      {"URL checks in Lindle's hands", 28704},
      {"URL check bytes in Lindle's hands", 5267456},
      {"URL checks waiting for the uplink", amount_t{49} << 19},
      {"URL checks at the uplink", 28704},
      {"URL check bytes at the uplink", 2962944},
      {"files peers have scanned", 16384},
      {"files local clients have scanned", 16384},
      {"a local socket's client slots", 224},
      {"local clients' descriptors", 112},
      {"local messages under way", amount_t{128} << 20},
  };
  // Compares only the counts, so each pool must be listed once. A mismatch stops the test here,
  // before the figures and the check of even shares below.
  ASSERT_EQ(std::size(cases), pools.size()) << "a pool without its figure";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    EXPECT_EQ(rule_t(pool(c.pool).limits(table_descriptor_limit)).most_one_party_holds(), c.most);
  }
  // Where a full pool gives way, the even shares of every number of parties
  // fit it, so one below its share always finds another above it.
  for (const auto& p : pools) {
    const rule_t rule(p.limits(table_descriptor_limit));
    // Pools that don't give way are left out, as they never rely on finding another party above
    // its share.
    if (rule.limits().gives_way) {
      EXPECT_TRUE(rule.shares_fit_the_node()) << p.name;
    }
  }
}

}  // namespace
}  // namespace vx::pools
