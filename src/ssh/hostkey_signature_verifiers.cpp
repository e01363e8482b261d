// RSA_set0_key and RSA_verify work on the RSA handle the trust objects see.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ssh/hostkey_signature_verifiers.hpp"

#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "ssh/exception.hpp"
#include "ssh/extension_domain.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/signature.hpp"

namespace zt::ssh::hostkey_signature_verifier {

namespace {

// One name opens both blobs of this method, whereas the GOST method below has one name for its key
// blob and another for its signature blob.
const std::string ssh_rsa_name = "ssh-rsa";
const std::string gost2001_name = extension_name("x509v3-gost2001");
const std::string gost2001_signature = extension_name("gost2001");

constexpr int gost2001_key_type = 811;  // NID_id_GostR3410_2001

// Returns the exception rather than throwing it, so the throw stays visible at the call site. The
// algorithm comes first here and second in protocol_error.
exception_t format_error(const std::string& algorithm, const char* text) {
  return exception_t::protocol_error(text, algorithm);
}

// Nothing is copied: string views read through the result point into the caller's buffer and die
// with it.
util::in_payload_t reader(boost::asio::const_buffer bytes) {
  return util::in_payload_t(static_cast<const char*>(bytes.data()), bytes.size());
}

// d2i_X509 advances the pointer it is given, hence the local p. On failure the thread's OpenSSL
// error queue is emptied before the throw, so that a later ERR_get_error does not report this
// certificate's reason.
util::scoped_x509_t decode_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (certificate == nullptr) {
    ERR_clear_error();
    throw format_error(gost2001_name, "Certificate parse error");
  }
  return util::scoped_x509_t(certificate, util::scoped_x509_t::free_deleter);
}

// Runs the signature check that follows a positive trust answer. The answer
// may have come from the io_context, so an OpenSSL failure must reach done
// as an error instead of leaving the handler. done is called exactly once.
template <class Check>
void check_and_answer(const std::string& algorithm, const hostkey_signature_verifier_t::done_t& done, Check&& check) {
  // Shared, so a check that answers later still finds it.
  const auto called = std::make_shared<bool>(false);
  // The flag is set before done runs. If done itself throws, the handlers below see true and
  // rethrow, because reporting that failure through done would answer the caller twice.
  hostkey_signature_verifier_t::done_t once = [called, done](const exception_t* error, bool good) {
    *called = true;
    done(error, good);
  };
  try {
    check(once);
  } catch (const exception_t& failure) {
    if (*called) throw;
    done(&failure, false);
  } catch (const std::exception& failure) {
    if (*called) throw;
    const exception_t error = exception_t::protocol_error(failure.what(), algorithm);
    done(&error, false);
  }
}

// Ends a verification with the trust object's answer: an error or a refusal
// goes to the pending done as it is, trust runs the signature check.
template <class Check>
void answer_after_trust(const std::string& algorithm, hostkey_signature_verifier_t::done_t& pending,
                        const exception_t* error, bool trusted, Check&& check) {
  // Emptying pending first makes a second answer from the trust object a no-op. It also leaves the
  // member free before the callback runs, so a callback that starts another verification does not
  // have its new done overwritten.
  const hostkey_signature_verifier_t::done_t done = std::exchange(pending, nullptr);
  if (!done) return;
  if (error != nullptr) {
    done(error, false);
    return;
  }
  if (!trusted) {
    done(nullptr, false);
    return;
  }
  check_and_answer(algorithm, done, std::forward<Check>(check));
}

}  // namespace

ssh_rsa_t::ssh_rsa_t(std::unique_ptr<trust_t> trust) : trust_(std::move(trust)) {}

void ssh_rsa_t::verify(boost::asio::const_buffer key_blob, const std::string& data,
                       boost::asio::const_buffer signature_blob, done_t done) {
  // Kept in a member because the trust answer may come after verify has returned. A format error
  // below is thrown before the trust object is asked, so done is not called for it.
  done_ = std::move(done);

  util::in_payload_t key = reader(key_blob);
  if (key.read_string_view() != ssh_rsa_name) throw format_error(ssh_rsa_name, "Invalid hostkey format");
  // The blob carries the exponent before the modulus, while RSA_set0_key below takes the modulus
  // first.
  util::scoped_bn_t e = key.read_mpint();
  util::scoped_bn_t n = key.read_mpint();
  if (!key.empty()) throw format_error(ssh_rsa_name, "Invalid hostkey format");

  util::in_payload_t signature = reader(signature_blob);
  if (signature.read_string_view() != ssh_rsa_name) throw format_error(ssh_rsa_name, "Invalid signature format");
  signature_ = signature.read_string();
  if (!signature.empty()) throw format_error(ssh_rsa_name, "Invalid signature format");
  // A copy, since on_trust may run when the caller's string is gone.
  data_ = data;

  // On success the RSA object owns both numbers, so the handles must let go of them or they would
  // be freed twice. On failure ownership has not moved, and the handles free them during the
  // throw.
  if (RSA_set0_key(key_.get(), n.get(), e.get(), nullptr) != 1) throw openssl_error("RSA_set0_key", ERR_get_error());
  n.release();
  e.release();

  trust_->check(key_, wrap([this](const exception_t* error, bool trusted) { on_trust(error, trusted); }));
}

void ssh_rsa_t::on_trust(const exception_t* error, bool trusted) {
  answer_after_trust(ssh_rsa_name, done_, error, trusted, [this](auto& answer) {
    const std::string digest = util::sha1_finish(util::sha1_context(data_));
    // Drops errors left by earlier calls, so that a reason fetched after RSA_verify belongs to
    // RSA_verify.
    ERR_clear_error();
    const int result = RSA_verify(NID_sha1, reinterpret_cast<const unsigned char*>(digest.data()),
                                  static_cast<unsigned>(digest.size()),
                                  reinterpret_cast<const unsigned char*>(signature_.data()),
                                  static_cast<unsigned>(signature_.size()), key_.get());
    // 1 is a good signature and 0 a bad one, and both are answers. Other values become an
    // exception, which check_and_answer turns into an error for done.
    if (result != 0 && result != 1) throw openssl_error("RSA_verify", ERR_get_error());
    // A bad signature leaves its reasons queued; they belong to nobody.
    ERR_clear_error();
    answer(nullptr, result == 1);
  });
}

// First builds the path from leaf to store, then checks the signature with the leaf's key; a
// refusal at the first step skips the second. False means the peer failed the check, an exception
// means OpenSSL could not carry it out.
bool x509v3_gost2001_t::verify_context_t::verify() const {
  const util::scoped_x509_store_ctx_t context = util::make_x509_store_ctx();
  if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), chain.get()) != 1) {
    throw openssl_error("X509_STORE_CTX_init", ERR_get_error());
  }
  if (crls) {
    // CRL_CHECK alone covers just the leaf; CRL_CHECK_ALL extends it to the whole chain and has no
    // effect without the first flag. So crl_check_all matters only when crls is set.
    unsigned long flags = X509_V_FLAG_CRL_CHECK;
    if (crl_check_all) flags |= X509_V_FLAG_CRL_CHECK_ALL;
    X509_STORE_CTX_set_flags(context.get(), flags);
    // set0 does not take ownership: the CRL stack stays with this struct and must outlive the
    // store context, which is local here.
    X509_STORE_CTX_set0_crls(context.get(), crls->get());
  }
  const int trusted = X509_verify_cert(context.get());
  if (trusted == 0) {
    ERR_clear_error();
    return false;
  }
  if (trusted != 1) throw openssl_error("X509_verify_cert", ERR_get_error());

  const util::scoped_md_ctx_t digest = util::make_md_ctx();
  // The null digest argument selects the default digest of the key's algorithm.
  if (EVP_DigestVerifyInit(digest.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw openssl_error("EVP_DigestVerifyInit", ERR_get_error());
  }
  // The engine applies its own default digest to the 20 bytes, as the
  // signing side does.
  const int good = EVP_DigestVerify(digest.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                    signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (good == 1) return true;
  if (good == 0) {
    ERR_clear_error();
    return false;
  }
  throw openssl_error("EVP_DigestVerify", ERR_get_error());
}

x509v3_gost2001_t::x509v3_gost2001_t(util::scoped_x509_store_t trusted, std::unique_ptr<trust_t> trust)
    : trust_(std::move(trust)), context_(std::make_shared<verify_context_t>()) {
  context_->store = std::move(trusted);
}

// Passing nullopt turns revocation checking off. The setting lives in the shared context and stays
// in force for later verify calls, which do not reset it.
void x509v3_gost2001_t::set_crls(std::optional<util::scoped_x509_crl_stack_t> crls) { context_->crls = std::move(crls); }

void x509v3_gost2001_t::set_crl_check_all(bool value) { context_->crl_check_all = value; }

// Parses both blobs completely before the trust object is asked. The signature blob is read first,
// so an error there is thrown before a certificate is decoded.
void x509v3_gost2001_t::verify(boost::asio::const_buffer key_blob, const std::string& data,
                               boost::asio::const_buffer signature_blob, done_t done) {
  done_ = std::move(done);

  util::in_payload_t signature = reader(signature_blob);
  if (signature.read_string_view() != gost2001_signature) {
    throw format_error(gost2001_name, "Invalid signature format");
  }
  context_->signature = signature.read_string();
  if (!signature.empty()) throw format_error(gost2001_name, "Invalid signature format");
  // Only the 20-byte SHA-1 is kept, and it is what the signature check later receives as its
  // message.
  context_->data = util::sha1_finish(util::sha1_context(data));

  util::openssl_init();

  // RFC 6187 section 3: name, certificates leaf first, OCSP responses.
  util::in_payload_t key = reader(key_blob);
  if (key.read_string_view() != gost2001_name) throw format_error(gost2001_name, "Invalid hostkey format");
  const std::uint32_t certificate_count = key.read_uint32();
  if (certificate_count == 0) throw format_error(gost2001_name, "No certificates provided");
  // Not reserved by the count: the payload, not the peer's number, bounds it.
  std::vector<std::string_view> certificates;
  // Each read consumes at least its 4-byte length or throws, so a false count ends at the end of
  // the payload: 400 remaining bytes allow at most 100 reads, even for a count of 4294967295.
  for (std::uint32_t i = 0; i < certificate_count; ++i) certificates.push_back(key.read_string_view());
  const std::uint32_t response_count = key.read_uint32();
  // The responses are stepped over and not used. They must still be walked, because the test for
  // trailing bytes comes after them.
  for (std::uint32_t i = 0; i < response_count; ++i) key.read_string_view();
  if (!key.empty()) throw format_error(gost2001_name, "Invalid hostkey format");

  util::scoped_x509_t leaf = decode_certificate(certificates.front());
  EVP_PKEY* public_key = X509_get_pubkey(leaf.get());
  // A key that OpenSSL cannot decode is as unusable as a key of another type.
  if (public_key == nullptr) ERR_clear_error();
  // X509_get_pubkey returns a reference the caller must free, so the handle takes it before the
  // type test can throw. The null test has to come first in that condition, as the key is
  // dereferenced for its type.
  util::scoped_evp_pkey_t key_handle(public_key, util::scoped_evp_pkey_t::free_deleter);
  if (public_key == nullptr || EVP_PKEY_get_base_id(public_key) != gost2001_key_type) {
    throw format_error(gost2001_name, "Provided certificate does not contain GOST 2001 public key");
  }
  util::scoped_x509_stack_t chain = util::make_x509_stack();
  // Starts at 1 because the leaf is held separately. With three certificates, entry 0 is the leaf
  // and entries 1 and 2 form the chain.
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    util::push_certificate(chain, decode_certificate(certificates[i]));
  }
  // Moved in only after every certificate has decoded, so the trust object is not handed a partly
  // built chain.
  context_->leaf = std::move(leaf);
  context_->key = std::move(key_handle);
  context_->chain = std::move(chain);

  trust_->check(context_, wrap([this](const exception_t* error, bool trusted) { on_trust(error, trusted); }));
}

void x509v3_gost2001_t::on_trust(const exception_t* error, bool trusted) {
  // run_check may throw or answer later; check_and_answer handles both, as it passes a callback
  // that holds its own copy of done.
  answer_after_trust(gost2001_name, done_, error, trusted, [this](auto& answer) { run_check(context_, answer); });
}

}  // namespace zt::ssh::hostkey_signature_verifier
