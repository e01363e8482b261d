/*
 * Sorts failures of a remote scan into a few numbers. An exception is unwrapped to its error code,
 * which is compared with portable conditions, so codes of different categories match when they
 * mean the same.
 */
#include "vx/channel/engine/requesting/scan_error.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace vx::channel::engine {

std::uint32_t scan_error_of_code(const boost::system::error_code& code) {
  namespace errc = boost::system::errc;
  if (code == errc::filename_too_long) return 5;
  if (code == errc::no_such_file_or_directory) return 2;
  if (code == errc::not_a_directory) return 2;
  if (code == errc::permission_denied) return 6;
  if (code == errc::operation_not_permitted) return 6;
  return 100;
}

std::uint32_t scan_error_of(std::exception_ptr error) {
  try {
    // Rethrowing a null pointer is not allowed; an empty error falls through to 100.
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return scan_error_of_code(e.code());
  } catch (...) {
  }
  return 100;
}

}  // namespace vx::channel::engine
