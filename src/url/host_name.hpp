#pragma once

#include <string>
#include <string_view>

namespace vx::url {

// The prefix of a host label whose body is Punycode.
extern const std::string ace_prefix;

// Host names are converted label by label, the labels split at every "." and
// joined again with "." only once something has been written: an empty label
// at the front, or a first label that fails to convert, leaves no trace.

// Labels of ASCII letters, digits and "-" stay as they are; any other label
// of at most 63 bytes becomes ace_prefix and the Punycode of its code points
// (malformed UTF-8 skipped, no case mapping or normalisation), and a label
// that is longer or does not fit 256 bytes of Punycode becomes empty.
std::string encode_host(std::string_view host);

// Labels that begin with ace_prefix (exactly, lower case) are decoded to
// UTF-8: at most 260 bytes and 63 code points, else empty; code points beyond
// U+10FFFF and surrogates are dropped. Other labels stay as they are.
std::string decode_host(std::string_view host);

}  // namespace vx::url
