#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "vx/link/private_key.hpp"

namespace vx::link {

// The RSA key a node proves in "publickey" after the id exchange on every
// link it opens. New at every start, as the node id is: it ties the links of
// one running node together, so that the accepting side counts them by what
// the peer proved and not by the id it states.
inline constexpr int link_key_bits = 2048;

std::shared_ptr<vx::pki::x509::private_key_t> make_link_key();

// The fingerprint a peer's key is known by in bounds and log lines:
// "SHA256:" and the unpadded base64 of the SHA-256 of the key's "ssh-rsa"
// blob (string "ssh-rsa", mpint e, mpint n), as OpenSSH writes it.
std::string key_fingerprint(const RSA* key);
// The same for the public half of an RSA key this node holds.
std::string key_fingerprint(const vx::pki::x509::private_key_t& key);

}  // namespace vx::link
