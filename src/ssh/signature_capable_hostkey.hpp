#pragma once

#include <functional>
#include <string>

namespace zt::ssh {

class exception_t;

// The server side's host key: names its algorithm, gives K_S and signs the
// exchange hash. The kinds are in signature_capable_hostkeys.hpp.
class signature_capable_hostkey_t {
public:
  using done_t = std::function<void(const exception_t*, std::string signature_blob)>;

  virtual ~signature_capable_hostkey_t() = default;
  virtual const std::string& name() const = 0;
  virtual const std::string& public_key() const = 0;
  // Posts done with the signature blob; never calls it inside sign and never
  // with an error: signing failures are thrown out of sign.
  virtual void sign(const std::string& data, done_t done) = 0;
};

}  // namespace zt::ssh
