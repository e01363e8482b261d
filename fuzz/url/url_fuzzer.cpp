// URL text of any shape: parsing and every rendering must neither fault nor
// loop, and a host name of valid UTF-8 labels that convert survives the trip
// to its "xn--" form and back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/locale/utf.hpp>

#include "url/escape.hpp"
#include "url/host_name.hpp"
#include "url/url.hpp"

namespace {

using namespace vx::url;

std::vector<std::string_view> labels_of(std::string_view host)
{
  std::vector<std::string_view> labels;
  for (;;) {
    const auto dot = host.find('.');
    labels.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) return labels;
    host.remove_prefix(dot + 1);
  }
}

bool valid_utf8(std::string_view text)
{
  namespace utf = boost::locale::utf;
  for (auto p = text.begin(); p != text.end();) {
    const auto cp = utf::utf_traits<char>::decode(p, text.end());
    if (cp == utf::illegal || cp == utf::incomplete) return false;
  }
  return true;
}

// Every label non-empty, valid UTF-8, at most 63 bytes, and none already in
// the "xn--" form (which decoding would change).
bool round_trips(std::string_view host)
{
  if (!valid_utf8(host)) return false;
  for (const auto label : labels_of(host))
    if (label.empty() || label.size() > 63 || label.substr(0, 4) == ace_prefix) return false;
  return true;
}

void check_host(std::string_view host)
{
  const std::string encoded = encode_host(host);
  const std::string decoded = decode_host(host);
  if (round_trips(host) && decode_host(encoded) != host) std::abort();
  // Every label of the encoded form is plain ASCII.
  for (const char c : encoded)
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  (void)decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const url_t url{boost::string_ref(text)};
  const std::string& encoded = url.str(url_t::encoded);
  url.str(url_t::plain);
  url.str(url_t::plain_with_port);
  // The encoded form escapes every byte it must: after the scheme, which
  // it leaves as it is, nothing above ASCII remains.
  const std::size_t after_scheme = url.scheme().empty() ? 0 : url.scheme().size() + 3;
  for (std::size_t i = after_scheme; i < encoded.size(); ++i)
    if (static_cast<unsigned char>(encoded[i]) >= 0x80) std::abort();
  // Parsed host names are lower case.
  for (const char c : url.host())
    if (c >= 'A' && c <= 'Z') std::abort();

  const url_t rebuilt(url.scheme(), url.user(), url.password(), url.host(), url.path(), url.parameters(),
                      url.fragment(), url.port());
  if (rebuilt.str(url_t::encoded) != encoded) std::abort();

  check_host(text);
  unescape_or_keep(text);
  if (unescape(escape(text)) != text && text.find('+') == std::string::npos) std::abort();
  return 0;
}
