#pragma once

#include <string>

namespace vx::pki {

// Nothing when ok; otherwise throws boost::system::system_error with OpenSSL's
// first queued error in Boost.Asio's SSL category, what() being
// "function: <error text>". The rest of the queue is dropped so that it cannot
// be blamed on a later call.
void openssl_check(bool ok, const std::string& function);

}  // namespace vx::pki
