/*
 * Cuts a URL text into unescaped parts and joins parts into text again. Delimiters are sought in
 * the raw text and the pieces unescaped afterwards, so an escaped delimiter stays part of its
 * piece. str hands out the renderings: render_encoded escapes the parts, render_plain leaves them
 * as they are, and both use format_parameters for the query. The result is kept in the mutable
 * rendered_, which has no lock, so threads sharing an object must take turns calling str.
 */
#include "url/url.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "url/escape.hpp"
#include "url/host_name.hpp"

namespace vx::url {

namespace {

using std::string_view;

string_view view(boost::string_ref text) { return string_view(text.data(), text.size()); }

boost::optional<std::uint16_t> default_port(const std::string& scheme)
{
  if (boost::algorithm::iequals(scheme, "http")) return std::uint16_t{80};
  if (boost::algorithm::iequals(scheme, "https")) return std::uint16_t{443};
  return boost::none;
}

// ASCII only: the classic locale, whatever the process's global one is.
std::string ascii_lower(std::string text)
{
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// As boost::lexical_cast<std::uint16_t> reads a port: an optional sign, then
// decimal digits up to 65535, "-" negating modulo 65536. Done by hand because
// the cast's own digit loop overflows a signed int on some inputs.
boost::optional<std::uint16_t> parse_port(string_view text)
{
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return boost::none;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return boost::none;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value is at most 65535 * 10 + 9 before the test and cannot
    // overflow.
    if (value > 0xFFFF) return boost::none;
  }
  // "-1" gives 65535; "-0" gives 0x10000, which the cast turns into 0.
  return static_cast<std::uint16_t>(negative ? 0x10000 - value : value);
}

// "a=1&b&&c=" gives a with "1", b with no value, an empty name with no value, and c with no value.
// A piece is cut at its first "=", so a value may contain more of them.
url_t::parameters_t parse_query(string_view query)
{
  url_t::parameters_t parameters;
  // The text after a final "&" is no piece: the loop ends on it.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq == string_view::npos)
      parameters.emplace_back(unescape_or_keep(piece), std::string());
    else
      parameters.emplace_back(unescape_or_keep(piece.substr(0, eq)), unescape_or_keep(piece.substr(eq + 1)));
    if (amp == string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return parameters;
}

}  // namespace

// Takes the parts as given: nothing is unescaped, the host keeps its case and the path gets no
// leading "/".
url_t::url_t(std::string scheme, std::string user, std::string password, std::string host, std::string path,
             parameters_t parameters, std::string fragment, boost::optional<std::uint16_t> port)
    : scheme_(std::move(scheme)),
      user_(std::move(user)),
      password_(std::move(password)),
      host_(std::move(host)),
      path_(std::move(path)),
      parameters_(std::move(parameters)),
      fragment_(std::move(fragment)),
      port_(port)
{
}

// Cut from the outside in: scheme, fragment, query, user information, then
// host, port and path from what is left.
url_t::url_t(boost::string_ref text_ref)
{
  string_view rest = view(text_ref);

  if (!rest.empty() && rest.front() != '/' && rest.front() != '?') {
    const auto sep = rest.find("://");
    if (sep != string_view::npos) {
      scheme_ = std::string(rest.substr(0, sep));
      rest = rest.substr(sep + 3);
    }
  }

  string_view fragment;
  // The fragment goes before the query is sought, so a "?" inside it does not start one.
  if (const auto hash = rest.rfind('#'); hash != string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }

  string_view query;
  if (const auto question = rest.rfind('?'); question != string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (const auto at = rest.find('@'); at != string_view::npos) {
    const auto user_info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // Split before unescaping: a "%3A" in the user or password is not taken for the separator.
    const auto colon = user_info.rfind(':');
    if (colon == string_view::npos) {
      user_ = unescape_or_keep(user_info);
    } else {
      user_ = unescape_or_keep(user_info.substr(0, colon));
      password_ = unescape_or_keep(user_info.substr(colon + 1));
    }
  }

  string_view host;
  string_view port_text;
  string_view path;
  // What is left starts with either the path or a host: "a.b:81/c" gives host "a.b", port "81" and
  // path "/c", while "/c" leaves the host empty.
  if (rest.empty() || rest.front() == '/') {
    path = rest;
  } else {
    const auto slash = rest.find('/');
    host = rest.substr(0, slash);
    if (slash != string_view::npos) path = rest.substr(slash);
    if (const auto colon = host.rfind(':'); colon != string_view::npos) {
      port_text = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    while (!host.empty() && host.front() == '.') host.remove_prefix(1);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  }

  // Lowered after decoding, so ASCII capitals that come out of the Punycode are lowered too.
  host_ = ascii_lower(decode_host(host));
  path_ = unescape_or_keep(path);
  fragment_ = unescape_or_keep(fragment);

  if (!port_text.empty()) port_ = parse_port(port_text);

  if (!path_.empty() && path_.front() != '/') path_.insert(0, 1, '/');
  parameters_ = parse_query(query);
}

const std::string& url_t::str(form_t form) const
{
  std::string& cache = rendered_[form];
  // The form is the index into rendered_, so a new form needs a larger array. An empty rendering
  // counts as not computed and is simply made again.
  if (cache.empty()) cache = form == encoded ? render_encoded() : render_plain(form == plain_with_port);
  return cache;
}

std::string url_t::render_encoded() const
{
  std::string text;
  if (!scheme_.empty()) text += scheme_ + "://";
  // A password without a user gives ":password@", which the constructor splits back into the same
  // two parts.
  if (!user_.empty() || !password_.empty()) {
    text += escape(user_);
    if (!password_.empty()) text += ":" + escape(password_);
    text += '@';
  }
  if (!host_.empty()) text += encode_host(host_);
  // Written whenever one is set, even the scheme's default, unlike in render_plain.
  if (port_) text += ":" + std::to_string(*port_);
  // Nothing goes between host and path: a path without "/" joins the host.
  if (!path_.empty()) text += escape(path_, '/');
  if (!parameters_.empty()) text += "?" + format_parameters(parameters_, encoded);
  if (!fragment_.empty()) text += "#" + escape(fragment_);
  return text;
}

std::string url_t::render_plain(bool with_port) const
{
  const auto default_port_ = default_port(scheme_);
  std::string text;
  if (!scheme_.empty()) text += scheme_ + "://";
  if (!user_.empty() || !password_.empty()) {
    text += user_;
    if (!password_.empty()) text += ":" + password_;
    text += '@';
  }
  text += host_;
  if (with_port) {
    text += ":" + std::to_string(port_ ? *port_ : default_port_ ? *default_port_ : 0);
  } else if (port_ && (!default_port_ || *port_ != *default_port_)) {
    // Port 80 is dropped after "http" but written after "https"; a scheme without a default keeps
    // whatever port is set.
    text += ":" + std::to_string(*port_);
  }
  if (!path_.empty()) {
    // The "/" goes only when nothing follows it: "a/" is cut to "a", but "a/?b" keeps it.
    if (path_ == "/" && parameters_.empty() && fragment_.empty()) return text;
    text += path_;
  }
  if (!parameters_.empty()) text += "?" + format_parameters(parameters_, plain);
  if (!fragment_.empty()) text += "#" + fragment_;
  return text;
}

std::string format_parameters(const url_t::parameters_t& parameters, url_t::form_t form)
{
  const bool encode = form == url_t::encoded;
  std::string text;
  for (const auto& [name, value] : parameters) {
    if (!text.empty()) text += '&';
    text += encode ? escape(name) : name;
    // "b=" and "b" parse to the same pair, so both come out as "b".
    if (!value.empty()) text += "=" + (encode ? escape(value) : value);
  }
  return text;
}

}  // namespace vx::url
