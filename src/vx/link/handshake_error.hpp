#pragma once

#include <chrono>
#include <exception>

#include <boost/system/system_error.hpp>

#include "ssh/exception.hpp"

namespace vx::link {

// What both handshakes report for a failure of the SSH transport: the SSH
// library's code, and "SSH handshake: " followed by the description (its
// what() text when the description is empty).
std::exception_ptr make_handshake_error(const zt::ssh::exception_t& error);

// A key, certificate or trust-store reader failed inside a key exchange. The
// SSH library keeps only its own exception type intact and reports anything
// else as a protocol error, so the reader's code travels in that type: the
// connection ends with the reader's code and text and nothing else is touched.
zt::ssh::exception_t key_material_error(const boost::system::system_error& error);

// The handshake deadline ran out: a system error "timed out", with the text
// "SSH handshake: Timed out after " and the deadline.
std::exception_ptr make_handshake_timeout(std::chrono::steady_clock::duration deadline);

}  // namespace vx::link
