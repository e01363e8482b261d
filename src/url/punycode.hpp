#pragma once

#include <cstdint>

namespace vx::url {

// Punycode (RFC 3492), with the interface, arithmetic and status values of the
// RFC's sample implementation. Code points and lengths are 32-bit unsigned.
enum punycode_status_t {
  punycode_success = 0,
  punycode_bad_input = 1,   // a character that fits nowhere, or input ending inside a number
  punycode_big_output = 2,  // the output does not fit the room given
  punycode_overflow = 3,    // a value would exceed 32 bits
};

// Encodes input_length code points. case_flags, when given, holds one flag per
// code point: set means upper case. *output_length is the room in bytes on
// entry and the length written on success; the output is not terminated. On
// any other status output and *output_length are undefined.
punycode_status_t punycode_encode(std::uint32_t input_length, const std::uint32_t input[],
                                  const unsigned char case_flags[], std::uint32_t* output_length, char output[]);

// Decodes input_length bytes. *output_length is the room in code points on
// entry and the count written on success. case_flags, when given, receives
// one flag per output code point. On any other status output, case_flags and
// *output_length are undefined.
punycode_status_t punycode_decode(std::uint32_t input_length, const char input[], std::uint32_t* output_length,
                                  std::uint32_t output[], unsigned char case_flags[]);

// The bias after a code point: delta is the value just coded, numpoints the
// count of code points handled so far, first_time true for the first one.
std::uint32_t punycode_adapt(std::uint32_t delta, std::uint32_t numpoints, bool first_time);

}  // namespace vx::url
