#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "ssh/shared_this.hpp"
#include "ssh/signature_capable_hostkey.hpp"
#include "ssh/userauth_client.hpp"

namespace zt::ssh::userauth::client::auth_method {

// "none": asks the server which methods can continue.
class none_t final : public auth_method_t {
public:
  const std::string& name() const override;
  void write_request(auth_method_t::delegate_t&, std::string&) override {}
  // The server answers "none" with SUCCESS or FAILURE only.
  void on_packet(const char* data, std::size_t size) override;
};

// "publickey" (RFC 4252 section 7): a query without signature first, the
// signed request once the server has answered SSH_MSG_USERAUTH_PK_OK.
class publickey_t final : public auth_method_t, public util::shared_this_t<publickey_t> {
public:
  explicit publickey_t(std::unique_ptr<signature_capable_hostkey_t> key);

  const std::string& name() const override;
  void write_request(auth_method_t::delegate_t& delegate, std::string& payload) override;
  void on_packet(const char* data, std::size_t size) override;

private:
  void on_signature(const exception_t* error, std::string signature);

  std::unique_ptr<signature_capable_hostkey_t> key_;
  auth_method_t::delegate_t* delegate_ = nullptr;
};

}  // namespace zt::ssh::userauth::client::auth_method
