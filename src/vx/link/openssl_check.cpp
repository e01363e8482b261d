#include "vx/link/openssl_check.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/err.h>

namespace vx::pki {

void openssl_check(bool ok, const std::string& function) {
  if (ok) return;
  // The SSL category takes an int; OpenSSL's codes are unsigned long.
  const auto code = static_cast<int>(ERR_get_error());
  ERR_clear_error();
  throw boost::system::system_error(code, boost::asio::error::get_ssl_category(), function);
}

}  // namespace vx::pki
