// RSA and DSA handles own the legacy key objects that the host keys are built on.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ssh/openssl_handle.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "ssh/exception.hpp"
#include "ssh/log.hpp"

namespace zt::ssh::util {

namespace {
// Lets a constructor call be checked within one expression: a non-null object passes straight
// through, while null becomes an openssl_error carrying the operation's name and the code
// ERR_get_error takes off OpenSSL's error queue.
template <class T>
T* check_created(T* object, const char* operation) {
  if (object == nullptr) throw openssl_error(operation, ERR_get_error());
  return object;
}

// Frees every CRL in the stack and then the stack itself, so each element must hold a reference
// that the stack may give up.
void free_x509_crl_stack(stack_st_X509_CRL* stack) { sk_X509_CRL_pop_free(stack, X509_CRL_free); }
}  // namespace

// Each create/destroy pair below supplies what deleter_handle_t needs: its default constructor
// calls create, and free_deleter calls destroy. For the reference-counted types, such as RSA, X509
// and EVP_PKEY, destroy drops one reference, and the object goes with the last one.
RSA* rsa_traits_t::create() { return check_created(RSA_new(), "RSA_new"); }
void rsa_traits_t::destroy(RSA* p) { RSA_free(p); }
DSA_SIG* dsa_sig_traits_t::create() { return check_created(DSA_SIG_new(), "DSA_SIG_new"); }
void dsa_sig_traits_t::destroy(DSA_SIG* p) { DSA_SIG_free(p); }
DSA* dsa_traits_t::create() { return check_created(DSA_new(), "DSA_new"); }
void dsa_traits_t::destroy(DSA* p) { DSA_free(p); }
X509* x509_traits_t::create() { return check_created(X509_new(), "X509_new"); }
void x509_traits_t::destroy(X509* p) { X509_free(p); }
EVP_PKEY* evp_pkey_traits_t::create() { return check_created(EVP_PKEY_new(), "EVP_PKEY_new"); }
void evp_pkey_traits_t::destroy(EVP_PKEY* p) { EVP_PKEY_free(p); }
X509_STORE* x509_store_traits_t::create() { return check_created(X509_STORE_new(), "X509_STORE_new"); }
void x509_store_traits_t::destroy(X509_STORE* p) { X509_STORE_free(p); }
X509_CRL* x509_crl_traits_t::create() { return check_created(X509_CRL_new(), "X509_CRL_new"); }
void x509_crl_traits_t::destroy(X509_CRL* p) { X509_CRL_free(p); }
// The stack starts empty and without a comparison function, so CRLs stay in the order they are
// pushed.
stack_st_X509_CRL* x509_crl_stack_traits_t::create() {
  return check_created(sk_X509_CRL_new_null(), "sk_X509_CRL_new_null");
}
void x509_crl_stack_traits_t::destroy(stack_st_X509_CRL* p) { free_x509_crl_stack(p); }

// This definition and the two after it are templates kept in the source file, so they exist only
// for the type pairs instantiated explicitly below.
template <class T, class Traits>
const typename deleter_handle_t<T, Traits>::deleter_t deleter_handle_t<T, Traits>::free_deleter =
    [](T* pointer) { Traits::destroy(pointer); };

// With this deleter the handle only borrows: the real owner has to keep the object alive for as
// long as the handle is used.
template <class T, class Traits>
const typename deleter_handle_t<T, Traits>::deleter_t deleter_handle_t<T, Traits>::null_deleter = [](T*) {};

// pointer_ is initialized first. When create throws, the handle was never constructed, so its
// destructor does not run on a half-made object.
template <class T, class Traits>
deleter_handle_t<T, Traits>::deleter_handle_t() : pointer_(Traits::create()), deleter_(free_deleter) {}

// These instantiations match the extern template declarations in the header one for one. A new
// handle type needs its traits, an extern line there and a line here, or its users fail to link.
template class deleter_handle_t<RSA, rsa_traits_t>;
template class deleter_handle_t<DSA_SIG_st, dsa_sig_traits_t>;
template class deleter_handle_t<DSA, dsa_traits_t>;
template class deleter_handle_t<X509, x509_traits_t>;
template class deleter_handle_t<EVP_PKEY, evp_pkey_traits_t>;
template class deleter_handle_t<X509_STORE, x509_store_traits_t>;
template class deleter_handle_t<X509_CRL, x509_crl_traits_t>;
template class deleter_handle_t<stack_st_X509_CRL, x509_crl_stack_traits_t>;

// BIO_free releases this single BIO and not a chain linked behind it.
void bio_free_t::operator()(BIO* bio) const noexcept { BIO_free(bio); }
void cipher_ctx_free_t::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
// Frees the certificates along with the stack, which is why push_certificate has to give up its
// own ownership after a successful push.
void x509_stack_free_t::operator()(stack_st_X509* stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
void x509_store_ctx_free_t::operator()(X509_STORE_CTX* ctx) const noexcept {
  X509_STORE_CTX_cleanup(ctx);
  X509_STORE_CTX_free(ctx);
}
void bn_ctx_free_t::operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
void md_ctx_free_t::operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

scoped_bio_t make_mem_bio(const void* data, std::size_t size) {
  return scoped_bio_t(check_created(BIO_new_mem_buf(data, static_cast<int>(size)), "BIO_new_mem_buf"));
}

// Tests the result itself instead of using check_created so that the error text can include the
// path.
scoped_bio_t open_file_bio(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) throw openssl_error("BIO_new_file: " + path, ERR_get_error());
  return scoped_bio_t(bio);
}

scoped_cipher_ctx_t make_cipher_ctx() {
  return scoped_cipher_ctx_t(check_created(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
}

scoped_x509_stack_t make_x509_stack() {
  return scoped_x509_stack_t(check_created(sk_X509_new_null(), "sk_X509_new_null"));
}

scoped_x509_store_ctx_t make_x509_store_ctx() {
  return scoped_x509_store_ctx_t(check_created(X509_STORE_CTX_new(), "X509_STORE_CTX_new"));
}

scoped_bn_ctx_t make_bn_ctx() { return scoped_bn_ctx_t(check_created(BN_CTX_new(), "BN_CTX_new")); }

scoped_md_ctx_t make_md_ctx() { return scoped_md_ctx_t(check_created(EVP_MD_CTX_new(), "EVP_MD_CTX_new")); }

// The certificate moves into a local handle first, so the caller's handle is empty whether or not
// the push works. It must carry a reference the stack may free: release ignores the handle's
// deleter, and the stack later calls X509_free regardless.
void push_certificate(scoped_x509_stack_t& stack, scoped_x509_t&& certificate) {
  scoped_x509_t owned(std::move(certificate));
  // sk_X509_push returns the new element count, so 0 means failure. The throw then leaves the
  // certificate to owned, whose destructor disposes of it.
  if (sk_X509_push(stack.get(), owned.get()) == 0) throw openssl_error("sk_X509_push", ERR_get_error());
  // The stack frees it from now on.
  owned.release();
}

void openssl_init() {
  static bool initialized = false;
  if (initialized) return;
  if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1 ||
      OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1) {
    throw openssl_failure("OPENSSL_init_crypto");
  }
  // Set only after initialization succeeded, so a call that threw leaves the flag false and the
  // next call tries again.
  initialized = true;
  log(log_general, 2, "OpenSSL initialized");
}

}  // namespace zt::ssh::util
