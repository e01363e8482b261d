/*
 * Turns text settings, given one key at a time or as lines of text, into typed fields of
 * quillon_settings_t. Two name tables, one for faults and one for cures, serve every lookup in
 * both directions, so parsing, printing and listing names cannot drift apart. apply_settings_text
 * splits each line into key and value and hands them to apply_setting, which checks the value and
 * stores it. Bad input surfaces as std::runtime_error, with the line number put in front when it
 * came from text.
 */
#include "quillon/settings.hpp"

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vx::testbed {
namespace {

// A fault without a row here cannot be chosen by name and prints as "?". Row order is also the
// order of quillon_fault_names(). The table is built on first call, so it is ready even for
// callers that run during static initialization.
const std::vector<std::pair<std::string, quillon_fault_t>>& faults() {
  static const std::vector<std::pair<std::string, quillon_fault_t>> table{
      {"none", quillon_fault_t::none},
      {"unexpected-tag", quillon_fault_t::unexpected_tag},
      {"garbage", quillon_fault_t::garbage},
      {"no-engine-message", quillon_fault_t::no_engine_message},
      {"no-session-id", quillon_fault_t::no_session_id},
      {"alarm", quillon_fault_t::alarm},
      {"silence", quillon_fault_t::silence},
      {"close", quillon_fault_t::close},
      {"undeclared-callback", quillon_fault_t::undeclared_callback},
      {"stray-part", quillon_fault_t::stray_part},
      {"foreign-file", quillon_fault_t::foreign_file},
  };
  return table;
}

// The text "delete" maps to remove because delete is a C++ keyword and cannot name an enumerator.
const std::vector<std::pair<std::string, quillon_cure_t>>& cures() {
  static const std::vector<std::pair<std::string, quillon_cure_t>> table{
      {"none", quillon_cure_t::none},         {"delete", quillon_cure_t::remove},
      {"rename", quillon_cure_t::rename},     {"truncate", quillon_cure_t::truncate},
      {"update", quillon_cure_t::update},
  };
  return table;
}

template <class Value>
std::optional<Value> find(const std::vector<std::pair<std::string, Value>>& table, const std::string& name) {
  for (const auto& [text, value] : table)
    if (text == name) return value;
  return std::nullopt;
}

template <class Value>
std::string name_in(const std::vector<std::pair<std::string, Value>>& table, Value value) {
  for (const auto& [text, v] : table)
    if (v == value) return text;
  return "?";
}

// Accepts 1 to max, with the whole value consumed: "12k" stops after 2 of 3 characters and is
// refused. The minus sign needs its own test because stoull wraps negatives instead of failing. If
// stoull throws, n stays 0 and the range test refuses the value.
std::uint64_t number(const std::string& key, const std::string& value, std::uint64_t max) {
  std::size_t used = 0;
  std::uint64_t n = 0;
  try {
    n = std::stoull(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (value.empty() || used != value.size() || value[0] == '-' || n == 0 || n > max)
    throw std::runtime_error(key + ": not a number from 1 to " + std::to_string(max) + ": " + value);
  return n;
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<quillon_fault_t> quillon_fault_from_name(const std::string& name) { return find(faults(), name); }
std::optional<quillon_cure_t> quillon_cure_from_name(const std::string& name) { return find(cures(), name); }

std::optional<quillon_read_t> quillon_read_from_name(const std::string& name) {
  if (name == "regions") return quillon_read_t::regions;
  if (name == "callbacks") return quillon_read_t::callbacks;
  return std::nullopt;
}

std::string name_of(quillon_fault_t fault) { return name_in(faults(), fault); }
std::string name_of(quillon_cure_t cure) { return name_in(cures(), cure); }

std::vector<std::string> quillon_fault_names() {
  std::vector<std::string> names;
  for (const auto& entry : faults()) names.push_back(entry.first);
  return names;
}

std::vector<std::string> quillon_cure_names() {
  std::vector<std::string> names;
  for (const auto& entry : cures()) names.push_back(entry.first);
  return names;
}

// Each value is checked before its field is assigned, so a throw leaves the settings as they were.
// A repeated key overwrites the earlier value.
void apply_setting(quillon_settings_t& settings, const std::string& key, const std::string& value) {
  if (key == "socket") {
    settings.socket_path = value;
  } else if (key == "marker") {
    if (value.empty()) throw std::runtime_error("marker: empty");
    settings.marker = value;
  } else if (key == "cure") {
    const auto cure = quillon_cure_from_name(value);
    if (!cure) throw std::runtime_error("cure: unknown cure " + value);
    settings.cure = *cure;
  } else if (key == "read") {
    const auto read = quillon_read_from_name(value);
    if (!read) throw std::runtime_error("read: regions or callbacks, not " + value);
    settings.read = *read;
  } else if (key == "fault-chunk") {
    settings.fault_chunk = number(key, value, 1ull << 32);
  } else if (key == "read-chunk") {
    // The limit of 2^24 fits in 32 bits, so the cast loses nothing.
    settings.read_chunk = static_cast<std::uint32_t>(number(key, value, 1u << 24));
  } else if (key == "fault") {
    const auto fault = quillon_fault_from_name(value);
    if (!fault) throw std::runtime_error("fault: unknown fault " + value);
    settings.fault = *fault;
  } else if (key == "progress") {
    if (value != "true" && value != "false") throw std::runtime_error("progress: true or false, not " + value);
    settings.progress = value == "true";
  } else if (key == "hold-copy") {
    if (value != "true" && value != "false") throw std::runtime_error("hold-copy: true or false, not " + value);
    settings.hold_copy = value == "true";
  } else if (key == "stall-reading") {
    if (value != "true" && value != "false") throw std::runtime_error("stall-reading: true or false, not " + value);
    settings.stall_reading = value == "true";
  } else {
    throw std::runtime_error("unknown setting " + key);
  }
}

// Lines before a failing one stay applied.
void apply_settings_text(quillon_settings_t& settings, const std::string& text) {
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines count too, so the reported number matches the text.
  for (int number = 1; std::getline(in, line); ++number) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // "cure = delete" splits at index 4 into "cure" and "= delete"; one leading '=' is then
    // dropped, leaving "delete". A second '=' would stay in the value, as would a later '#'. With
    // no separator the whole line is the key and the value is empty.
    std::size_t split = line.find_first_of(" \t=");
    std::string key = line.substr(0, split);
    std::string value = split == std::string::npos ? std::string() : trim(line.substr(split));
    if (!value.empty() && value[0] == '=') value = trim(value.substr(1));
    try {
      apply_setting(settings, key, value);
    } catch (const std::exception& e) {
      throw std::runtime_error("line " + std::to_string(number) + ": " + e.what());
    }
  }
}

}  // namespace vx::testbed
