#pragma once

// "ssh-rsa" user keys that are all trusted, for the server's "publickey"
// method. For tests only, like the trust object it uses: whoever holds any
// RSA key would get in.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "ssh/hostkey_signature_verifiers.hpp"
#include "ssh/trust_accept_all.hpp"  // tests/ssh
#include "ssh/userauth_server_publickey.hpp"

namespace zt::ssh::userauth::server::publickey {

inline void add_ssh_rsa_accept_all(algo_factory_impl_t& factory, boost::asio::io_context& io) {
  factory.add_algo("ssh-rsa",
                   [&io](const std::string&, const std::string&) -> std::unique_ptr<hostkey_signature_verifier_t> {
                     return std::make_unique<hostkey_signature_verifier::ssh_rsa_t>(
                         std::make_unique<trust::accept_all_t>(io));
                   });
}

}  // namespace zt::ssh::userauth::server::publickey
