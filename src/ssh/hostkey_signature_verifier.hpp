#pragma once

#include <boost/asio/buffer.hpp>
#include <functional>
#include <string>

namespace zt::ssh {

class exception_t;

// Checks a peer's key (and chain) with a trust object, then its signature.
// The verifiers are in hostkey_signature_verifiers.hpp.
class hostkey_signature_verifier_t {
public:
  // (null, true): trusted and good; (null, false): not trusted or bad
  // signature; (error, false): the trust object failed.
  using done_t = std::function<void(const exception_t*, bool)>;

  virtual ~hostkey_signature_verifier_t() = default;
  // Format errors of either blob are thrown out of verify.
  virtual void verify(boost::asio::const_buffer key_blob, const std::string& data,
                      boost::asio::const_buffer signature_blob, done_t done) = 0;
};

}  // namespace zt::ssh
