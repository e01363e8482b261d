#pragma once

#include <optional>
#include <string>

#include "lindle_client_ipc.pb.h"

namespace vx::adaptor::lindle {

// What a local client's request becomes on the URL channel.

// The network-order bytes of an address text: 16 for IPv6 text (a "%" and a
// scope at its end are dropped), else 4 for IPv4 dotted decimal; nothing for
// any other text.
std::optional<std::string> address_bytes(const std::string& text);

// The URL text of a request given as parts: the host in its "xn--" form, the
// path percent-encoded with "/" kept and joined to the host as it is, then
// "?" and the encoded parameters when there are any.
std::string decoded_url_text(const lq::DecodedUrl& url);

}  // namespace vx::adaptor::lindle
