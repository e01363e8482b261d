/*
 * Converts between readable test text and DNS wire bytes, loads byte fixtures from disk, and
 * checks how decoding fails. Bytes from the text parser or a file go into the message decoder,
 * whose exceptions pass through to the caller. Wrapping such a call in the error check turns its
 * outcome into a gtest result.
 */
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "dns/bytes.hpp"
#include "dns/decoder.hpp"
#include "dns/message.hpp"
#include "dns/rcode.hpp"

namespace zt::dns::test {

// Wire bytes from hex pairs ("12 34 0a"); 'quoted' text is taken verbatim,
// so "02 'aa' 00" is a name.
inline bytes_t wire(std::string_view text) {
  bytes_t out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      for (std::size_t j = i + 1; j < end; ++j) out.push_back(static_cast<std::uint8_t>(text[j]));
      // Steps past the closing quote, which would otherwise open a new quoted run.
      i = end + 1;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      // Takes two characters as one byte: "0a" gives 10.
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

// Output can be fed back to wire() to get the same bytes.
inline std::string hex(const bytes_t& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A whole message from its wire bytes.
inline message_t decode(const bytes_t& bytes) {
  message_t m;
  decoder_t d(bytes);
  m.decode(d);
  return m;
}

inline bytes_t read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators keep whitespace bytes; a file that cannot be opened gives an empty
  // result.
  return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The format error of the library, and nothing else.
template <class F>
::testing::AssertionResult fails_bad_format(F&& fn) {
  try {
    fn();
  } catch (const boost::system::system_error& e) {
    // Caught ahead of std::exception, its base, so the code can be compared.
    if (e.code() == make_error_code(ERR_BAD_FORMAT)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wrong error: " << e.what();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "wrong exception: " << e.what();
  }
  return ::testing::AssertionFailure() << "no error";
}

}  // namespace zt::dns::test
