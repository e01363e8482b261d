#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "ssh/hostkey_signature_verifier.hpp"
#include "ssh/shared_this.hpp"
#include "ssh/userauth_server.hpp"

namespace zt::ssh::userauth::server {

namespace publickey {

// Which user keys are acceptable: a verifier per key algorithm, whose trust
// object decides about the key itself.
class algo_factory_t {
public:
  virtual ~algo_factory_t() = default;
  // Null for an algorithm that is not registered.
  virtual std::unique_ptr<hostkey_signature_verifier_t> create(const std::string& algorithm, const std::string& user,
                                                               const std::string& service) = 0;
};

class algo_factory_impl_t : public algo_factory_t {
public:
  using maker_t =
      std::function<std::unique_ptr<hostkey_signature_verifier_t>(const std::string& user, const std::string& service)>;

  std::unique_ptr<hostkey_signature_verifier_t> create(const std::string& algorithm, const std::string& user,
                                                       const std::string& service) override;
  // An algorithm registered already keeps its first maker.
  void add_algo(const std::string& name, maker_t maker);

private:
  std::map<std::string, maker_t> makers_;
};

}  // namespace publickey

namespace auth_method {

// "publickey" (RFC 4252 section 7): a query is answered SSH_MSG_USERAUTH_PK_OK
// for any key of a registered algorithm; a signed request is checked by the
// algorithm's verifier.
class publickey_t final : public auth_method_t, public util::shared_this_t<publickey_t> {
public:
  publickey_t(boost::asio::io_context& io_context, std::shared_ptr<publickey::algo_factory_t> factory);

  void start(auth_method_t::delegate_t* delegate, const char* data, std::size_t size) override;
  void on_packet(const char* data, std::size_t size) override;

private:
  void on_verified(const exception_t* error, bool ok);

  boost::asio::io_context& io_context_;
  std::shared_ptr<publickey::algo_factory_t> factory_;
  auth_method_t::delegate_t* delegate_ = nullptr;
  std::unique_ptr<hostkey_signature_verifier_t> verifier_;
  // What the verifier reads, kept here because the request's bytes are gone
  // by the time a trust answer comes back.
  std::string key_blob_;
  std::string signature_;
};

}  // namespace auth_method

// Registers "publickey" for the service with the key algorithms of the factory.
void add_publickey(auth_method_factory_impl_t& methods, boost::asio::io_context& io_context,
                   std::unique_ptr<publickey::algo_factory_t> factory, std::string service);

}  // namespace zt::ssh::userauth::server
