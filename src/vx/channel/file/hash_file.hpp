#pragma once

#include <istream>
#include <string>

namespace vx::channel::file {

// The 20-byte SHA-1 of the whole stream, read from its start in 4096-byte
// blocks. Throws boost::system::system_error with errno: "cannot seek file"
// or "cannot read file". Leaves the stream at its end, its state cleared.
std::string hash_file(std::istream& file);

// Throws boost::system::system_error with errno and `text`; errno 0 (a read
// that stopped short without a system error) becomes EIO.
[[noreturn]] void throw_file_error(const char* text);

}  // namespace vx::channel::file
