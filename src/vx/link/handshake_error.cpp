#include "vx/link/handshake_error.hpp"

#include <string>

#include <boost/asio/error.hpp>

#include "cf/exception.hpp"
#include "ssh/error.hpp"

namespace vx::link {

std::exception_ptr make_handshake_error(const zt::ssh::exception_t& error) {
  const std::string& description = error.description();
  return util::make_exception_ptr(error.code(),
                                  "SSH handshake: " + (description.empty() ? std::string(error.what()) : description));
}

zt::ssh::exception_t key_material_error(const boost::system::system_error& error) {
  return zt::ssh::exception_t(error.code(), zt::ssh::disconnect_key_exchange_failed, error.what());
}

std::exception_ptr make_handshake_timeout(std::chrono::steady_clock::duration deadline) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::string limit = deadline % seconds(1) == deadline.zero()
                                ? std::to_string(duration_cast<seconds>(deadline).count()) + " s"
                                : std::to_string(duration_cast<milliseconds>(deadline).count()) + " ms";
  return util::make_exception_ptr(boost::asio::error::timed_out, "SSH handshake: Timed out after " + limit);
}

}  // namespace vx::link
