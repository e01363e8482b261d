#pragma once

#include <string>
#include <string_view>

namespace vx::adaptor::lindle {

// The URL for a log line: any password of its user information replaced by
// "***". A password is what the URL value object takes for one (the text
// after the last ":" of what precedes the first "@", once scheme, fragment
// and query are cut off) and what a browser takes for one (the text after
// the first ":" of what precedes the last "@" of the authority); both are
// masked when they differ.
std::string masked_url(std::string_view url);

}  // namespace vx::adaptor::lindle
