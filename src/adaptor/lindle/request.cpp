/*
 * Stateless conversions from what a client sends to what the URL channel carries: address text to
 * raw bytes, URL parts to one encoded text.
 */
#include "adaptor/lindle/request.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "url/url.hpp"

namespace vx::adaptor::lindle {

std::optional<std::string> address_bytes(const std::string& text)
{
  // The parsers read a C string: a NUL would hide whatever follows it.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto v6 = boost::asio::ip::make_address_v6(text, ec);
  if (!ec) {
    const auto bytes = v6.to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto v4 = boost::asio::ip::make_address_v4(text, ec);
  if (!ec) {
    const auto bytes = v4.to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  return std::nullopt;
}

std::string decoded_url_text(const lq::DecodedUrl& url)
{
  url::url_t::parameters_t parameters;
  parameters.reserve(static_cast<std::size_t>(url.parameters_size()));
  for (const auto& parameter : url.parameters()) parameters.emplace_back(parameter.name(), parameter.value());
  // Only host, path and parameters are filled in; the text is built by the same value object that
  // encodes them.
  const url::url_t parts("", "", "", url.host(), url.path(), std::move(parameters), "", boost::none);
  return parts.str(url::url_t::encoded);
}

}  // namespace vx::adaptor::lindle
