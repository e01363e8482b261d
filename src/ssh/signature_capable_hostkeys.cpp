// RSA_get0_key and the DSA accessors have no non-deprecated form for the
// RSA and DSA handles the library keeps.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ssh/signature_capable_hostkeys.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include "ssh/algo_factory_server.hpp"
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/extension_domain.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/signature.hpp"

namespace zt::ssh::signature_capable_hostkey {

namespace {

// Implements the server's host keys: each kind encodes its public blob once in its constructor and
// signs on request. A sign call stores the callback in pending_, computes the signature
// synchronously, wraps it with its format name and lets complete() post the result to the
// io_context. Since there is one pending_ slot, a caller waits for its callback before signing
// again. The add_ functions register makers whose objects share one key, while the make_ functions
// build a single object that owns its key.
const std::string ssh_rsa_name = "ssh-rsa";
const std::string ssh_dss_name = "ssh-dss";
const std::string x509v3_ssh_rsa_name = "x509v3-ssh-rsa";
// Both names are built during static initialisation, so initialisers in other source files must
// not rely on them. The first identifies the host key and its blob, the second labels the
// signatures it makes.
const std::string gost2001_name = extension_name("x509v3-gost2001");
const std::string gost2001_signature = extension_name("gost2001");

// RFC 4253 section 6.6: r and s as 160-bit integers.
constexpr int dss_integer_size = 20;

// Writes e before n, the order the "ssh-rsa" key format demands. RSA_get0_key lends pointers that
// still belong to the key, so put_mpint is given duplicates.
void put_rsa_public(util::out_payload_t& out, const util::scoped_rsa_t& key) {
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(key.get(), &n, &e, nullptr);
  out.put_mpint(util::bn_dup(e));
  out.put_mpint(util::bn_dup(n));
}

// RFC 6187 section 3: the chain, leaf first, and no OCSP responses.
std::string certificate_blob(const std::string& name, const util::certificate_chain_t& chain) {
  util::out_payload_t out;
  out.put_string(name);
  // A leaf with one issuer gives the name, the count 2, the leaf, the issuer and a closing 0.
  out.put_uint32(static_cast<std::uint32_t>(chain.size()));
  for (const std::string& certificate : chain) out.put_string(certificate);
  out.put_uint32(0);
  return std::move(out.bytes());
}

// The name here is that of the signature format, which for the certificate kinds differs from the
// host key name. A 256-byte "ssh-rsa" signature gives 4 + 7 + 4 + 256 = 271 bytes, with each
// string behind its 4-byte length.
std::string signature_blob(const std::string& name, std::string_view signature) {
  util::out_payload_t out;
  out.put_string(name);
  out.put_string(signature);
  return std::move(out.bytes());
}

// A handle to the shared key that frees nothing and keeps the holder alive.
template <class Handle>
Handle share(const std::shared_ptr<Handle>& holder) {
  // The deleter ignores the pointer but owns a copy of holder. The real handle inside holder frees
  // the key when the last copy goes, be it in a registered maker or in one of these deleters.
  return Handle(holder->get(), [holder](auto*) {});
}

}  // namespace

const std::string& gost2001_hostkey_name() { return gost2001_name; }
const std::string& gost2001_signature_name() { return gost2001_signature; }

namespace detail {

// Posting keeps the callback from running inside sign. The handler checks the cell before it
// touches self, because the object may be destroyed while the handler is queued. The cell is a
// plain pointer, so the object must not be destroyed on another thread while the handler runs.
void signing_hostkey_t::complete(std::string signature_blob) {
  boost::asio::post(io_, [cell = liveness_cell(), self = this, blob = std::move(signature_blob)]() mutable {
    if (*cell == nullptr) return;
    // The slot is emptied before the call, so the callback may start another sign or destroy this
    // object; done and blob live outside it.
    done_t done = std::exchange(self->pending_, nullptr);
    if (done) done(nullptr, std::move(blob));
  });
}

}  // namespace detail

// Encodes the public key up front so that public_key() can return a reference. The code reads
// key_, as key has already been moved from.
ssh_rsa_t::ssh_rsa_t(boost::asio::io_context& io, util::scoped_rsa_t key)
    : signing_hostkey_t(io), key_(std::move(key)) {
  util::out_payload_t out;
  out.put_string(ssh_rsa_name);
  put_rsa_public(out, key_);
  blob_ = std::move(out.bytes());
}

const std::string& ssh_rsa_t::name() const { return ssh_rsa_name; }

void ssh_rsa_t::sign(const std::string& data, done_t done) {
  // Kept first: a signing failure is thrown and leaves it uncalled.
  pending_ = std::move(done);
  std::string blob = signature_blob(ssh_rsa_name, util::rsa_sign_sha1(key_, data));
  complete(std::move(blob));
}

// The blob lists p, q, g and y in the order RFC 4253 gives for "ssh-dss". The private number is
// not asked for: the last argument of DSA_get0_key is null.
ssh_dss_t::ssh_dss_t(boost::asio::io_context& io, util::scoped_dsa_t key)
    : signing_hostkey_t(io), key_(std::move(key)) {
  const BIGNUM* p = nullptr;
  const BIGNUM* q = nullptr;
  const BIGNUM* g = nullptr;
  const BIGNUM* y = nullptr;
  DSA_get0_pqg(key_.get(), &p, &q, &g);
  DSA_get0_key(key_.get(), &y, nullptr);
  util::out_payload_t out;
  out.put_string(ssh_dss_name);
  for (const BIGNUM* number : {p, q, g, y}) out.put_mpint(util::bn_dup(number));
  blob_ = std::move(out.bytes());
}

const std::string& ssh_dss_t::name() const { return ssh_dss_name; }

void ssh_dss_t::sign(const std::string& data, done_t done) {
  pending_ = std::move(done);
  const util::scoped_dsa_sig_t signature = util::dsa_sign_sha1(key_, data);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  DSA_SIG_get0(signature.get(), &r, &s);
  unsigned char bytes[2 * dss_integer_size];
  // BN_bn2binpad pads on the left, so a 19-byte r becomes one zero byte and its 19 bytes, and s
  // still starts at offset 20. It returns -1 when a number needs more than 20 bytes.
  if (BN_bn2binpad(r, bytes, dss_integer_size) < 0 || BN_bn2binpad(s, bytes + dss_integer_size, dss_integer_size) < 0) {
    // Thrown before complete(), so nothing is posted; the stored callback stays in pending_ until
    // the next sign replaces it.
    throw exception_t(make_error_code(invalid_dsa_private_key));
  }
  // The explicit size of 40 matters, as the bytes may contain zeros.
  std::string blob = signature_blob(ssh_dss_name, std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
  complete(std::move(blob));
}

// The chain is only encoded into the blob and not kept. The key is not compared with the leaf
// certificate here, so the caller must pass a matching pair.
x509v3_ssh_rsa_t::x509v3_ssh_rsa_t(boost::asio::io_context& io, util::scoped_rsa_t key,
                                   const util::certificate_chain_t& chain)
    : signing_hostkey_t(io), key_(std::move(key)) {
  blob_ = certificate_blob(x509v3_ssh_rsa_name, chain);
}

const std::string& x509v3_ssh_rsa_t::name() const { return x509v3_ssh_rsa_name; }

void x509v3_ssh_rsa_t::sign(const std::string& data, done_t done) {
  pending_ = std::move(done);
  // RFC 6187 section 3.1: x509v3-ssh-rsa signs in the "ssh-rsa" format.
  std::string blob = signature_blob(ssh_rsa_name, util::rsa_sign_sha1(key_, data));
  complete(std::move(blob));
}

x509v3_gost2001_t::x509v3_gost2001_t(boost::asio::io_context& io, util::scoped_evp_pkey_t key,
                                     const util::certificate_chain_t& chain)
    : signing_hostkey_t(io), key_(std::move(key)) {
  blob_ = certificate_blob(gost2001_name, chain);
}

const std::string& x509v3_gost2001_t::name() const { return gost2001_name; }

// Signs through the generic EVP path and labels the result with the signature name, not with the
// name that name() returns.
void x509v3_gost2001_t::sign(const std::string& data, done_t done) {
  pending_ = std::move(done);
  std::string blob = signature_blob(gost2001_signature, util::evp_sign_sha1(key_, data));
  complete(std::move(blob));
}

// Moves the key into a shared holder so that the maker can run many times, each object getting a
// handle to the same key. The io_context is captured by reference and must outlive the
// registration and the objects made.
void add_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io, util::scoped_rsa_t key) {
  auto holder = std::make_shared<util::scoped_rsa_t>(std::move(key));
  factory.add_hostkey(ssh_rsa_name, [&io, holder]() -> std::unique_ptr<signature_capable_hostkey_t> {
    return std::make_unique<ssh_rsa_t>(io, share(holder));
  });
}

void add_ssh_dss(transport::algo_factory_server_t& factory, boost::asio::io_context& io, util::scoped_dsa_t key) {
  auto holder = std::make_shared<util::scoped_dsa_t>(std::move(key));
  factory.add_hostkey(ssh_dss_name, [&io, holder]() -> std::unique_ptr<signature_capable_hostkey_t> {
    return std::make_unique<ssh_dss_t>(io, share(holder));
  });
}

void add_x509v3_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                        util::scoped_rsa_t key, util::certificate_chain_t chain) {
  auto holder = std::make_shared<util::scoped_rsa_t>(std::move(key));
  factory.add_hostkey(x509v3_ssh_rsa_name,
                      [&io, holder, chain = std::move(chain)]() -> std::unique_ptr<signature_capable_hostkey_t> {
                        // The maker keeps its own chain and passes it by const reference, so every
                        // object made encodes the same certificates.
                        return std::make_unique<x509v3_ssh_rsa_t>(io, share(holder), chain);
                      });
}

void add_x509v3_gost2001(transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                         util::scoped_evp_pkey_t key, util::certificate_chain_t chain) {
  auto holder = std::make_shared<util::scoped_evp_pkey_t>(std::move(key));
  factory.add_hostkey(gost2001_name,
                      [&io, holder, chain = std::move(chain)]() -> std::unique_ptr<signature_capable_hostkey_t> {
                        return std::make_unique<x509v3_gost2001_t>(io, share(holder), chain);
                      });
}

void add_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io, std::string_view key_pem) {
  // The loader returns a key handle, which selects the overload above and not this one again.
  add_ssh_rsa(factory, io, util::load_rsa_private_key(key_pem.data(), key_pem.size()));
}

void add_ssh_dss(transport::algo_factory_server_t& factory, boost::asio::io_context& io, std::string_view key_pem) {
  add_ssh_dss(factory, io, util::load_dsa_private_key(key_pem.data(), key_pem.size()));
}

void add_x509v3_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                        std::string_view key_pem, std::string_view chain_pem) {
  util::scoped_rsa_t key = util::load_rsa_private_key(key_pem.data(), key_pem.size());
  // The chain loader needs the key, so the key is loaded first and moved away only afterwards.
  util::certificate_chain_t chain = util::load_certificate_chain(key, chain_pem.data(), chain_pem.size());
  add_x509v3_ssh_rsa(factory, io, std::move(key), std::move(chain));
}

void add_x509v3_gost2001(transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                         std::string_view key_pem, std::string_view chain_pem) {
  util::scoped_evp_pkey_t key = util::load_private_key(key_pem.data(), key_pem.size());
  util::certificate_chain_t chain = util::load_certificate_chain(key, chain_pem.data(), chain_pem.size());
  add_x509v3_gost2001(factory, io, std::move(key), std::move(chain));
}

// No holder is involved: the object owns the loaded key alone and releases it when destroyed.
std::unique_ptr<ssh_rsa_t> make_ssh_rsa(boost::asio::io_context& io, std::string_view key_pem) {
  return std::make_unique<ssh_rsa_t>(io, util::load_rsa_private_key(key_pem.data(), key_pem.size()));
}

std::unique_ptr<x509v3_ssh_rsa_t> make_x509v3_ssh_rsa(boost::asio::io_context& io, std::string_view key_pem,
                                                      std::string_view chain_pem) {
  util::scoped_rsa_t key = util::load_rsa_private_key(key_pem.data(), key_pem.size());
  // The chain may be a local, since the constructor copies the certificates into the blob before
  // this function returns.
  const util::certificate_chain_t chain = util::load_certificate_chain(key, chain_pem.data(), chain_pem.size());
  return std::make_unique<x509v3_ssh_rsa_t>(io, std::move(key), chain);
}

// Loads through the generic private key loader, because this kind signs with an EVP key. A loader
// that throws leaves no object behind.
std::unique_ptr<x509v3_gost2001_t> make_x509v3_gost2001(boost::asio::io_context& io, std::string_view key_pem,
                                                        std::string_view chain_pem) {
  util::scoped_evp_pkey_t key = util::load_private_key(key_pem.data(), key_pem.size());
  const util::certificate_chain_t chain = util::load_certificate_chain(key, chain_pem.data(), chain_pem.size());
  return std::make_unique<x509v3_gost2001_t>(io, std::move(key), chain);
}

}  // namespace zt::ssh::signature_capable_hostkey
