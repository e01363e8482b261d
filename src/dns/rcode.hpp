#pragma once

#include <type_traits>

#include <boost/system/error_code.hpp>

namespace zt::dns {

// DNS response codes. Held in an int: any 12-bit value may travel in a
// message, and values without a name here are valid codes too.
enum rcode_t : int {
  ERR_OK = 0,
  ERR_BAD_FORMAT = 1,
  ERR_SERVER_FAILURE = 2,
  ERR_NOT_EXIST = 3,
  ERR_NOT_IMPLEMENTED = 4,
  ERR_REFUSED = 5,
  ERR_EXIST = 6,
  ERR_EXIST_SET = 7,
  ERR_NOT_EXIST_SET = 8,
  ERR_NOT_AUTH = 9,
  ERR_NOT_ZONE = 10,
  ERR_EX_BAD_VER_OR_SIG = 16,
  ERR_EX_BAD_KEY = 17,
  ERR_EX_BAD_TIME = 18,
  ERR_EX_BAD_MODE = 19,
  ERR_EX_BAD_NAME = 20,
  ERR_EX_BAD_ALGO = 21,
  ERR_EX_BAD_TRUNC = 22,
  ERR_EX_BAD_COOKIE = 23,
};

// The category "zt::dns::rcode_t": every decoding failure of the library and
// every failing response code the client reports is an error of it.
const boost::system::error_category& error_category();

boost::system::error_code make_error_code(rcode_t rcode);
inline boost::system::error_code make_error_code(int rcode) {
  return make_error_code(static_cast<rcode_t>(rcode));
}

// What every malformed or short input raises.
[[noreturn]] void throw_bad_format();

}  // namespace zt::dns

namespace boost::system {
template <>
struct is_error_code_enum<zt::dns::rcode_t> : std::true_type {};
}  // namespace boost::system
