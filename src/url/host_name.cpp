/*
 * Converts host names between Unicode and their ASCII "xn--" form, label by label. Both directions
 * share the splitting at dots and differ only in the function applied to each label. A label that
 * cannot be converted becomes empty, and the other labels are still converted.
 */
#include "url/host_name.hpp"

#include <cstdint>
#include <functional>
#include <iterator>
#include <vector>

#include <boost/locale/utf.hpp>

#include "url/punycode.hpp"

namespace vx::url {

const std::string ace_prefix = "xn--";

namespace {

namespace utf = boost::locale::utf;

// A label of more bytes than this is not converted at all.
constexpr std::size_t max_label_bytes = 63;
// Room for the Punycode characters alone; the prefix is added afterwards.
constexpr std::uint32_t encode_room = 256;
// Counts the prefix, so at most 256 characters are left to decode, the same as encode_room.
constexpr std::size_t max_ace_label_bytes = 260;
// Counts code points, not bytes.
constexpr std::uint32_t decode_room = 63;

bool is_ldh(std::string_view label)
{
  for (const char c : label) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string convert_labels(std::string_view host, const std::function<std::string(std::string_view)>& convert)
{
  std::string result;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    // After a trailing dot start equals the size, which substr allows; the last label is then
    // empty and the dot is kept.
    const auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const std::string converted = convert(label);
    if (!result.empty()) result += '.';
    result += converted;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return result;
}

std::string encode_label(std::string_view label)
{
  // Letters, digits and hyphens need no conversion, so an "xn--" label passes through unchanged
  // and is not encoded twice.
  if (is_ldh(label)) return std::string(label);
  if (label.size() > max_label_bytes) return {};

  std::vector<std::uint32_t> code_points;
  for (auto p = label.begin(); p != label.end();) {
    const utf::code_point cp = utf::utf_traits<char>::decode(p, label.end());
    if (cp == utf::illegal || cp == utf::incomplete) continue;
    code_points.push_back(cp);
  }

  char out[encode_room];
  // Holds the capacity on the way in and the length written on the way out. For "bücher" that is
  // 9, "bcher-kva", and the label becomes "xn--bcher-kva".
  std::uint32_t out_length = encode_room;
  if (punycode_encode(static_cast<std::uint32_t>(code_points.size()), code_points.data(), nullptr, &out_length, out) !=
      punycode_success)
    return {};
  return ace_prefix + std::string(out, out_length);
}

std::string decode_label(std::string_view label)
{
  if (label.substr(0, ace_prefix.size()) != ace_prefix) return std::string(label);
  if (label.size() > max_ace_label_bytes) return {};

  const auto body = label.substr(ace_prefix.size());
  std::uint32_t code_points[decode_room];
  // Also capacity in and count out: "bcher-kva" gives 6 code points, which are then written as
  // UTF-8.
  std::uint32_t count = decode_room;
  if (punycode_decode(static_cast<std::uint32_t>(body.size()), body.data(), &count, code_points, nullptr) !=
      punycode_success)
    return {};

  std::string result;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Values that are not valid code points are left out, as they have no UTF-8 form.
    if (!utf::is_valid_codepoint(code_points[i])) continue;
    utf::utf_traits<char>::encode(code_points[i], std::back_inserter(result));
  }
  return result;
}

}  // namespace

std::string encode_host(std::string_view host) { return convert_labels(host, encode_label); }

std::string decode_host(std::string_view host) { return convert_labels(host, decode_label); }

}  // namespace vx::url
