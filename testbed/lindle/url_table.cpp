/*
 * Turns the text form of the URL table into a map and looks answers up in it. read() loads a file
 * and hands it to parse(), which goes line by line and adds one entry for each URL. The first
 * mistake throws, so a caller gets a whole table or none.
 */
#include "lindle/url_table.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vx::testbed {

namespace {

int number(const std::string& text, const std::string& where)
{
  try {
    std::size_t used = 0;
    // stoi stops at the first character that does not fit: "12x" gives 12 with used at 2, not 3,
    // and is refused. Its own exceptions, overflow included, end in the same error below.
    const int value = std::stoi(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  throw std::runtime_error(where + ": not a number: " + text);
}

}  // namespace

url_table_t url_table_t::parse(const std::string& text)
{
  url_table_t table;
  std::istringstream lines(text);
  std::string line;
  for (int line_number = 1; std::getline(lines, line); ++line_number) {
    const std::string where = "line " + std::to_string(line_number);
    std::istringstream words(line);
    std::string url, categories;
    // Blank lines are skipped too. A "#" after the URL does not start a comment.
    if (!(words >> url) || url[0] == '#') continue;
    if (!(words >> categories)) throw std::runtime_error(where + ": no categories (\"-\" for none)");

    url_entry_t entry;
    if (categories != "-") {
      std::istringstream list(categories);
      // "1,,3" fails on its empty item, while "1," passes as just 1.
      for (std::string item; std::getline(list, item, ',');) entry.categories.push_back(number(item, where));
    }
    for (std::string extra; words >> extra;) {
      if (extra.rfind("legal=", 0) == 0) {
        entry.legal_url = extra.substr(6);
      } else if (extra.rfind("error=", 0) == 0) {
        const int code = number(extra.substr(6), where);
        if (!zt::ErrorCode_IsValid(code)) throw std::runtime_error(where + ": no such error code: " + extra.substr(6));
        entry.error = static_cast<zt::ErrorCode>(code);
      } else {
        throw std::runtime_error(where + ": unknown field: " + extra);
      }
    }
    table.add(url, std::move(entry));
  }
  return table;
}

url_table_t url_table_t::read(const std::string& path)
{
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return parse(text.str());
  } catch (const std::exception& e) {
    // Puts the path before the line number that parse() reported.
    throw std::runtime_error(path + ": " + e.what());
  }
}

// A URL added again replaces its earlier entry, so the last line wins.
void url_table_t::add(std::string url, url_entry_t entry) { entries_[std::move(url)] = std::move(entry); }

url_entry_t url_table_t::lookup(const std::string& url) const
{
  const auto found = entries_.find(url);
  return found == entries_.end() ? url_entry_t{} : found->second;
}

}  // namespace vx::testbed
