#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace vx::io {

// A read buffer at least this large, once released, has the C library hand
// the heap's free pages back to the system: otherwise glibc keeps what a
// large message and the objects parsed from it freed, scattered between
// what stays, and the daemon's resident size stays near its peak.
inline constexpr std::size_t heap_return_message_size = 1024 * 1024;

// The walk over the heap costs about half a millisecond for a heap of
// 200,000 small objects: it runs this long after the first large message
// that asks for it, once for all that come meanwhile.
inline constexpr std::chrono::milliseconds heap_return_delay{1000};

// Hands the free pages of the heap back to the system after
// heap_return_delay, unless that is already due.
void return_freed_heap_soon(const boost::asio::any_io_executor& executor);

}  // namespace vx::io
