#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ssh/hostkey_signature_verifier.hpp"
#include "ssh/openssl_handle.hpp"
#include "ssh/shared_this.hpp"

namespace zt::ssh::hostkey_signature_verifier {

// What every trust object answers: (null, true) trusted, (null, false) not
// trusted, (error, any) a failure that is handed on. The answer may come
// inside check or later from the io_context.
using answer_t = std::function<void(const exception_t*, bool)>;

// "ssh-rsa": a raw RSA key, PKCS #1 v1.5 over SHA-1.
class ssh_rsa_t final : public hostkey_signature_verifier_t, public util::shared_this_t<ssh_rsa_t> {
public:
  class trust_t {
  public:
    virtual ~trust_t() = default;
    virtual void check(const util::scoped_rsa_t& key, answer_t answer) = 0;
  };

  explicit ssh_rsa_t(std::unique_ptr<trust_t> trust);

  // The signature is checked only after the trust object said yes.
  void verify(boost::asio::const_buffer key_blob, const std::string& data, boost::asio::const_buffer signature_blob,
              done_t done) override;

private:
  void on_trust(const exception_t* error, bool trusted);

  std::unique_ptr<trust_t> trust_;
  util::scoped_rsa_t key_;
  std::string signature_;
  std::string data_;
  done_t done_;
};

// No client verifier exists for these two kinds; their trust questions are
// declared so a trust object can answer all four.
class ssh_dss_t {
public:
  class trust_t {
  public:
    virtual ~trust_t() = default;
    virtual void check(const util::scoped_dsa_t& key, answer_t answer) = 0;
  };
};

class x509v3_ssh_rsa_t {
public:
  class trust_t {
  public:
    virtual ~trust_t() = default;
    // The leaf certificate.
    virtual void check(const util::scoped_x509_t& certificate, answer_t answer) = 0;
  };
};

// "x509v3-gost2001@vexad.invalid": an X.509 chain whose leaf carries a
// GOST R 34.10-2001 key, checked against a trust store, and a
// "gost2001@vexad.invalid" signature.
class x509v3_gost2001_t : public hostkey_signature_verifier_t, public util::shared_this_t<x509v3_gost2001_t> {
public:
  // Shared between the verifier and the trust object of one check.
  struct verify_context_t {
    util::scoped_x509_store_t store;
    std::string signature;
    std::string data;  // SHA-1 of the signed data
    util::scoped_evp_pkey_t key;
    util::scoped_x509_t leaf;
    util::scoped_x509_stack_t chain;
    std::optional<util::scoped_x509_crl_stack_t> crls;
    bool crl_check_all = false;

    // The chain leads to the store and the leaf key's signature over data
    // is good. OpenSSL failures throw std::runtime_error.
    bool verify() const;
  };

  class trust_t {
  public:
    virtual ~trust_t() = default;
    virtual void check(const std::shared_ptr<verify_context_t>& context, answer_t answer) = 0;
  };

  x509v3_gost2001_t(util::scoped_x509_store_t trusted, std::unique_ptr<trust_t> trust);

  void verify(boost::asio::const_buffer key_blob, const std::string& data, boost::asio::const_buffer signature_blob,
              done_t done) override;

  void set_crls(std::optional<util::scoped_x509_crl_stack_t> crls);
  void set_crl_check_all(bool value);

protected:
  // Runs the chain and signature check of the context and calls done.
  virtual void run_check(const std::shared_ptr<verify_context_t>& context, done_t done) = 0;

private:
  void on_trust(const exception_t* error, bool trusted);

  std::unique_ptr<trust_t> trust_;
  done_t done_;
  std::shared_ptr<verify_context_t> context_;
};

namespace detail {

// Checks at once, on the calling thread.
template <class Verifier>
class sync_t final : public Verifier {
public:
  using Verifier::Verifier;

protected:
  void run_check(const std::shared_ptr<typename Verifier::verify_context_t>& context,
                 hostkey_signature_verifier_t::done_t done) override {
    const bool good = context->verify();
    done(nullptr, good);
  }
};

}  // namespace detail

// The concrete certificate verifier.
using x509v3_gost2001_sync_t = detail::sync_t<x509v3_gost2001_t>;

}  // namespace zt::ssh::hostkey_signature_verifier
