#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/utility/string_ref.hpp>

namespace vx::url {

// An immutable URL: its parts unencoded (the host in its Unicode form), and
// three renderings computed on first use.
class url_t {
public:
  // Query parameters in order; an empty value means the parameter has none.
  using parameters_t = std::vector<std::pair<std::string, std::string>>;

  enum form_t {
    // Percent-encoded parts, the host in its "xn--" form: the text to send.
    encoded = 0,
    // The parts as they are; a default port and a lone "/" path are left out.
    plain = 1,
    // As plain, but always with a port: the given one, else the scheme's
    // default, else 0.
    plain_with_port = 2,
  };

  url_t() = default;
  url_t(std::string scheme, std::string user, std::string password, std::string host, std::string path,
        parameters_t parameters, std::string fragment, boost::optional<std::uint16_t> port);
  // Never fails: what does not parse is kept as it is or left out.
  explicit url_t(boost::string_ref text);

  const std::string& scheme() const { return scheme_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }
  const parameters_t& parameters() const { return parameters_; }
  const std::string& fragment() const { return fragment_; }
  const boost::optional<std::uint16_t>& port() const { return port_; }

  // Valid as long as the object.
  const std::string& str(form_t form = encoded) const;

private:
  std::string render_encoded() const;
  std::string render_plain(bool with_port) const;

  std::string scheme_;
  std::string user_;
  std::string password_;
  std::string host_;
  std::string path_;
  parameters_t parameters_;
  std::string fragment_;
  boost::optional<std::uint16_t> port_;
  // One per form; empty means not computed yet.
  mutable std::string rendered_[3];
};

// The query text without its "?": pairs joined by "&", each its name and,
// when the value is not empty, "=" and the value; percent-encoded in the
// encoded form, as they are in the plain ones.
std::string format_parameters(const url_t::parameters_t& parameters, url_t::form_t form);

}  // namespace vx::url
