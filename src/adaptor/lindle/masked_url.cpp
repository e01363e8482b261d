/*
 * Marks the password bytes of a URL in one flag per byte, under two readings that can disagree,
 * then copies the text with each marked run replaced by the mask.
 */
#include "adaptor/lindle/masked_url.hpp"

#include <vector>

namespace vx::adaptor::lindle {

namespace {

using std::string_view;

constexpr string_view mask = "***";

}  // namespace

std::string masked_url(string_view url)
{
  std::size_t begin = 0;
  if (!url.empty() && url.front() != '/' && url.front() != '?') {
    if (const auto sep = url.find("://"); sep != string_view::npos) begin = sep + 3;
  }
  std::vector<bool> secret(url.size(), false);
  const auto hide = [&](std::size_t from, std::size_t to) {
    for (auto i = from; i < to; ++i) secret[i] = true;
  };

  // The URL value object's reading.
  {
    auto end = url.size();
    if (const auto hash = url.rfind('#'); hash != string_view::npos && hash >= begin) end = hash;
    if (const auto question = url.substr(0, end).rfind('?'); question != string_view::npos && question >= begin)
      end = question;
    const auto rest = url.substr(begin, end - begin);
    if (const auto at = rest.find('@'); at != string_view::npos) {
      if (const auto colon = rest.substr(0, at).rfind(':'); colon != string_view::npos)
        hide(begin + colon + 1, begin + at);
    }
  }
  // The authority's reading.
  {
    auto end = url.find_first_of("/?#", begin);
    if (end == string_view::npos) end = url.size();
    const auto authority = url.substr(begin, end - begin);
    if (const auto at = authority.rfind('@'); at != string_view::npos) {
      if (const auto colon = authority.substr(0, at).find(':'); colon != string_view::npos)
        hide(begin + colon + 1, begin + at);
    }
  }

  std::string text;
  text.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (!secret[i]) {
      text += url[i];
    } else if (i == 0 || !secret[i - 1]) {
      // Only the first byte of a run writes the mask, which hides the password's length; an empty
      // password marks nothing.
      text += mask;
    }
  }
  return text;
}

}  // namespace vx::adaptor::lindle
