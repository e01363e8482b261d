/*
 * Turns DNS response codes into Boost error codes with readable text. An rcode_t becomes an
 * error_code holding the same number and a reference to one shared category object, whose
 * message() supplies the text when a caller prints the error. Malformed input takes the same path,
 * thrown as a system_error that carries ERR_BAD_FORMAT.
 */
#include "dns/rcode.hpp"

#include <cstdio>
#include <string>

#include <boost/system/system_error.hpp>

namespace zt::dns {

namespace {

class rcode_category_t final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "zt::dns::rcode_t"; }

  // Codes without a name are valid too, so they leave the switch and are printed in hexadecimal.
  std::string message(int value) const override {
    switch (value) {
      case ERR_OK: return "No Error (ERR_OK, NoError)";
      case ERR_BAD_FORMAT: return "Format Error (ERR_BAD_FORMAT, FormErr)";
      case ERR_SERVER_FAILURE: return "Server Failure (ERR_SERVER_FAILURE, ServFail)";
      case ERR_NOT_EXIST: return "Non-Existent Domain (ERR_NOT_EXIST, NXDomain)";
      case ERR_NOT_IMPLEMENTED: return "Not Implemented (ERR_NOT_IMPLEMENTED, NotImp)";
      case ERR_REFUSED: return "Query Refused (ERR_REFUSED, Refused)";
      case ERR_EXIST: return "Name Exists when it should not (ERR_EXIST, YXDomain)";
      case ERR_EXIST_SET: return "RR Set Exists when it should not (ERR_EXIST_SET, YXRRSet)";
      case ERR_NOT_EXIST_SET: return "RR Set that should exist does not (ERR_NOT_EXIST_SET, NXRRSet)";
      case ERR_NOT_AUTH: return "Not Authorized or Server Not Authoritative for zone (ERR_NOT_AUTH, NotAuth)";
      case ERR_NOT_ZONE: return "Name not contained in zone (ERR_NOT_ZONE, NotZone)";
      case ERR_EX_BAD_VER_OR_SIG:
        return "Bad OPT Version or TSIG Signature Failure (ERR_EX_BAD_VER_OR_SIG, BADVERS or BADSIG)";
      case ERR_EX_BAD_KEY: return "Key not recognized (ERR_EX_BAD_KEY, BADKEY)";
      case ERR_EX_BAD_TIME: return "Signature out of time window (ERR_EX_BAD_TIME, BADTIME)";
      case ERR_EX_BAD_MODE: return "Bad TKEY Mode (ERR_EX_BAD_MODE, BADMODE)";
      case ERR_EX_BAD_NAME: return "Duplicate key name (ERR_EX_BAD_NAME, BADNAME)";
      case ERR_EX_BAD_ALGO: return "Algorithm not supported (ERR_EX_BAD_ALGO, BADALG)";
      case ERR_EX_BAD_TRUNC: return "Bad Truncation (ERR_EX_BAD_TRUNC, BADTRUNC)";
      case ERR_EX_BAD_COOKIE: return "Bad/missing server cookie (ERR_EX_BAD_COOKIE, BADCOOKIE)";
      default: break;
    }
    // Large enough for any value: 11 characters before the number, at most 8 hex digits, the
    // bracket and the terminator make 21 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "Unknown (0x%2x)", static_cast<unsigned>(value));
    return text;
  }
};

}  // namespace

const boost::system::error_category& error_category() {
  // One object for the whole program, since Boost tells categories without an id apart by address.
  // It is built on the first call, so it is ready even for static initialisers elsewhere.
  static const rcode_category_t category;
  return category;
}

// ERR_OK gives value 0, which tests false as an error_code; other values test true.
boost::system::error_code make_error_code(rcode_t rcode) {
  return boost::system::error_code(static_cast<int>(rcode), error_category());
}

void throw_bad_format() { throw boost::system::system_error(make_error_code(ERR_BAD_FORMAT)); }

}  // namespace zt::dns
