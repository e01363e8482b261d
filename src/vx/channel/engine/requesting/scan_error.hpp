#pragma once

#include <cstdint>
#include <exception>

#include <boost/system/error_code.hpp>

namespace vx::channel::engine {

// The scan error number (zt::ScanError) a failure of a remote scan stands
// for: a name too long 5, a missing file or folder 2, no access 6, anything
// else 100.
std::uint32_t scan_error_of_code(const boost::system::error_code& code);
// System errors by their code; every other exception is 100.
std::uint32_t scan_error_of(std::exception_ptr error);

}  // namespace vx::channel::engine
