/*
 * Shapes handshake failures into exceptions that keep the original error code and carry readable
 * text.
 */
#include "vx/link/handshake_error.hpp"

#include <string>

#include <boost/asio/error.hpp>

#include "cf/exception.hpp"
#include "ssh/error.hpp"
#include "text/duration_text.hpp"

namespace vx::link {

std::exception_ptr make_handshake_error(const zt::ssh::exception_t& error) {
  // A description "Bad key usage" gives "SSH handshake: Bad key usage"; an empty one falls back to
  // what().
  const std::string& description = error.description();
  return util::make_exception_ptr(error.code(),
                                  "SSH handshake: " + (description.empty() ? std::string(error.what()) : description));
}

zt::ssh::exception_t key_material_error(const boost::system::system_error& error) {
  // The reader's text becomes the description, which make_handshake_error later prefers.
  return zt::ssh::exception_t(error.code(), zt::ssh::disconnect_key_exchange_failed, error.what());
}

std::exception_ptr make_handshake_timeout(std::chrono::steady_clock::duration deadline) {
  return util::make_exception_ptr(boost::asio::error::timed_out,
                                  "SSH handshake: Timed out after " + util::duration_text(deadline));
}

}  // namespace vx::link
