// Resolver-file text of any shape: the parser must neither fault nor depend
// on how the text is cut into pieces, and the record built from it must hold
// only addresses that print back.
#include "dns/config.hpp"
#include "dns/resolvconf_parser.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using vx::dns::resolvconf_parser_t;

class recorder_t final : public resolvconf_parser_t::callback_t {
public:
  std::vector<std::string> reports;

  void on_nameserver(std::string text) override { reports.push_back("n" + text); }
  void on_search(std::vector<std::string> words) override {
    if (words.empty()) std::abort(); // an empty list is never reported
    std::string line = "s";
    for (const auto& w : words) {
      if (w.empty()) std::abort();
      line += std::to_string(w.size()) + ":" + w;
    }
    reports.push_back(line);
  }
  void on_attempts(std::uint32_t v) override { reports.push_back("a" + std::to_string(v)); }
  void on_timeout(std::uint32_t v) override { reports.push_back("t" + std::to_string(v)); }
  void on_ndots(std::uint32_t v) override { reports.push_back("d" + std::to_string(v)); }
};

std::vector<std::string> parse(const char* data, std::size_t size, std::size_t piece) {
  recorder_t recorder;
  resolvconf_parser_t parser(recorder);
  for (std::size_t at = 0; at < size; at += piece) parser.feed(data + at, std::min(piece, size - at));
  parser.finish();
  return std::move(recorder.reports);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size; the rest is the text.
  const std::size_t piece = bytes[0] % 17 + 1;
  const char* data = reinterpret_cast<const char*>(bytes + 1);
  --size;

  const auto whole = parse(data, size, size ? size : 1);
  if (parse(data, size, 1) != whole) std::abort();
  if (parse(data, size, piece) != whole) std::abort();

  const vx::dns::config_t config = vx::dns::parse_config(std::string_view(data, size));
  for (const auto& a : config.nameservers)
    if (a.to_string().empty()) std::abort();
  return 0;
}
