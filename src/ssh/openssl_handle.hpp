/*
 * Gives OpenSSL objects C++ owners that free them on scope exit. Two kinds exist: deleter_handle_t
 * stores its deleter at run time, so one handle type can either own or borrow, while the
 * unique_ptr aliases have their free function fixed by type. The traits structs connect
 * deleter_handle_t to the create and free calls of each OpenSSL type. Default-constructing such a
 * handle allocates an object; an empty one comes from passing a null pointer, moving from it or
 * calling release. The factories at the end return the unique_ptr kind and throw when creation
 * fails.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <openssl/types.h>

// Handles store only pointers, so incomplete types are enough here and the larger OpenSSL headers
// stay in the source file.
struct DSA_SIG_st;
struct stack_st_X509;
struct stack_st_X509_CRL;

namespace zt::ssh::util {

// Owns one OpenSSL object through a replaceable deleter, so an object owned
// elsewhere can travel in the same handle with null_deleter.
template <class T, class Traits>
class deleter_handle_t {
 public:
  using deleter_t = std::function<void(T*)>;

  static const deleter_t free_deleter;
  static const deleter_t null_deleter;

  // A fresh object; throws openssl_error named after the OpenSSL constructor.
  deleter_handle_t();
  // Takes the pointer as it is, without adding a reference. The deleter decides who owns it:
  // free_deleter hands the object to this handle, null_deleter leaves it with its present owner.
  // Null is accepted and is never passed to the deleter.
  deleter_handle_t(T* pointer, deleter_t deleter) noexcept : pointer_(pointer), deleter_(std::move(deleter)) {}
  deleter_handle_t(deleter_handle_t&& other) noexcept
      : pointer_(other.pointer_), deleter_(std::move(other.deleter_)) {
    // Without this both destructors would call a deleter on the same object.
    other.pointer_ = nullptr;
  }
  deleter_handle_t& operator=(deleter_handle_t&& other) noexcept {
    // The temporary takes over other's object, and the swap leaves it holding this handle's old
    // one, which is freed when the statement ends. Moving a handle onto itself is harmless: the
    // object goes to the temporary and comes straight back.
    deleter_handle_t(std::move(other)).swap(*this);
    return *this;
  }
  deleter_handle_t(const deleter_handle_t&) = delete;
  deleter_handle_t& operator=(const deleter_handle_t&) = delete;
  ~deleter_handle_t() {
    // An empty std::function throws when called, and an exception leaving a destructor ends the
    // process, so the deleter is tested as well as the pointer.
    if (pointer_ != nullptr && deleter_) deleter_(pointer_);
  }

  // Pointer and deleter must change places together; otherwise a borrowed object could end up with
  // a deleter that frees it.
  void swap(deleter_handle_t& other) noexcept {
    std::swap(pointer_, other.pointer_);
    deleter_.swap(other.deleter_);
  }

  T* get() const noexcept { return pointer_; }
  // For OpenSSL calls that read into an output pointer.
  T** address() noexcept { return &pointer_; }
  // The caller must now free the object if it was owned. deleter_ stays in place, so a pointer
  // stored later through address() is still disposed of by it.
  T* release() noexcept {
    T* pointer = pointer_;
    pointer_ = nullptr;
    return pointer;
  }

 private:
  T* pointer_;
  deleter_t deleter_;
};

// Only declares the two functions; their bodies are in the source file, next to the OpenSSL
// headers they need.
#define ZT_SSH_HANDLE_TRAITS(name, type) \
  struct name {                          \
    static type* create();               \
    static void destroy(type*);          \
  }

ZT_SSH_HANDLE_TRAITS(rsa_traits_t, RSA);
ZT_SSH_HANDLE_TRAITS(dsa_sig_traits_t, DSA_SIG_st);
ZT_SSH_HANDLE_TRAITS(dsa_traits_t, DSA);
ZT_SSH_HANDLE_TRAITS(x509_traits_t, X509);
ZT_SSH_HANDLE_TRAITS(evp_pkey_traits_t, EVP_PKEY);
ZT_SSH_HANDLE_TRAITS(x509_store_traits_t, X509_STORE);
ZT_SSH_HANDLE_TRAITS(x509_crl_traits_t, X509_CRL);
ZT_SSH_HANDLE_TRAITS(x509_crl_stack_traits_t, stack_st_X509_CRL);
#undef ZT_SSH_HANDLE_TRAITS

using scoped_rsa_t = deleter_handle_t<RSA, rsa_traits_t>;
using scoped_dsa_sig_t = deleter_handle_t<DSA_SIG_st, dsa_sig_traits_t>;
using scoped_dsa_t = deleter_handle_t<DSA, dsa_traits_t>;
using scoped_x509_t = deleter_handle_t<X509, x509_traits_t>;
using scoped_evp_pkey_t = deleter_handle_t<EVP_PKEY, evp_pkey_traits_t>;
using scoped_x509_store_t = deleter_handle_t<X509_STORE, x509_store_traits_t>;
using scoped_x509_crl_t = deleter_handle_t<X509_CRL, x509_crl_traits_t>;
using scoped_x509_crl_stack_t = deleter_handle_t<stack_st_X509_CRL, x509_crl_stack_traits_t>;

// Tells including files to link against the instantiations in the source file. The default
// constructor and both static deleters are defined only there, so a type pair absent from this
// list cannot use them.
extern template class deleter_handle_t<RSA, rsa_traits_t>;
extern template class deleter_handle_t<DSA_SIG_st, dsa_sig_traits_t>;
extern template class deleter_handle_t<DSA, dsa_traits_t>;
extern template class deleter_handle_t<X509, x509_traits_t>;
extern template class deleter_handle_t<EVP_PKEY, evp_pkey_traits_t>;
extern template class deleter_handle_t<X509_STORE, x509_store_traits_t>;
extern template class deleter_handle_t<X509_CRL, x509_crl_traits_t>;
extern template class deleter_handle_t<stack_st_X509_CRL, x509_crl_stack_traits_t>;

// Handles with a fixed free function.
struct bio_free_t {
  // unique_ptr calls its deleter only for a non-null pointer, which holds for each functor here.
  void operator()(BIO* bio) const noexcept;
};
struct cipher_ctx_free_t {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
};
struct x509_stack_free_t {
  void operator()(stack_st_X509* stack) const noexcept;
};
struct x509_store_ctx_free_t {
  void operator()(X509_STORE_CTX* ctx) const noexcept;
};
struct bn_ctx_free_t {
  void operator()(BN_CTX* ctx) const noexcept;
};
struct md_ctx_free_t {
  void operator()(EVP_MD_CTX* ctx) const noexcept;
};

using scoped_bio_t = std::unique_ptr<BIO, bio_free_t>;
using scoped_cipher_ctx_t = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free_t>;
using scoped_x509_stack_t = std::unique_ptr<stack_st_X509, x509_stack_free_t>;
using scoped_x509_store_ctx_t = std::unique_ptr<X509_STORE_CTX, x509_store_ctx_free_t>;
using scoped_bn_ctx_t = std::unique_ptr<BN_CTX, bn_ctx_free_t>;
using scoped_md_ctx_t = std::unique_ptr<EVP_MD_CTX, md_ctx_free_t>;

// Factories; each throws openssl_error named after the failed creation.
// The memory BIO reads the caller's bytes in place: they must outlive it.
scoped_bio_t make_mem_bio(const void* data, std::size_t size);
scoped_bio_t open_file_bio(const std::string& path);
scoped_cipher_ctx_t make_cipher_ctx();
// Starts empty and owns whatever push_certificate adds.
scoped_x509_stack_t make_x509_stack();
scoped_x509_store_ctx_t make_x509_store_ctx();
scoped_bn_ctx_t make_bn_ctx();
scoped_md_ctx_t make_md_ctx();

// The stack takes over the certificate.
void push_certificate(scoped_x509_stack_t& stack, scoped_x509_t&& certificate);

// Registers every cipher and digest once per process.
void openssl_init();

}  // namespace zt::ssh::util
