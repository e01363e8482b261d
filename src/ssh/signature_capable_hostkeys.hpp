#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "ssh/key_loader.hpp"
#include "ssh/openssl_handle.hpp"
#include "ssh/shared_this.hpp"
#include "ssh/signature_capable_hostkey.hpp"

namespace zt::ssh::transport {
class algo_factory_server_t;
}

namespace zt::ssh::signature_capable_hostkey {

// "x509v3-gost2001@vexad.invalid" and its signature name "gost2001@vexad.invalid".
const std::string& gost2001_hostkey_name();
const std::string& gost2001_signature_name();

namespace detail {

// What the four kinds share: the blob, one pending callback, and a sign
// completion that is posted and dropped once the object is gone.
class signing_hostkey_t : public signature_capable_hostkey_t, public util::shared_this_t<signing_hostkey_t> {
public:
  const std::string& public_key() const override { return blob_; }

protected:
  explicit signing_hostkey_t(boost::asio::io_context& io) : io_(io) {}
  // Posts pending_ with the blob.
  void complete(std::string signature_blob);

  boost::asio::io_context& io_;
  std::string blob_;
  done_t pending_;
};

}  // namespace detail

// "ssh-rsa": RSA PKCS #1 v1.5 over SHA-1.
class ssh_rsa_t final : public detail::signing_hostkey_t {
public:
  ssh_rsa_t(boost::asio::io_context& io, util::scoped_rsa_t key);
  const std::string& name() const override;
  void sign(const std::string& data, done_t done) override;

private:
  util::scoped_rsa_t key_;
};

// "ssh-dss": r and s of 20 bytes each (RFC 4253 section 6.6).
class ssh_dss_t final : public detail::signing_hostkey_t {
public:
  ssh_dss_t(boost::asio::io_context& io, util::scoped_dsa_t key);
  const std::string& name() const override;
  // A key whose q is longer than 160 bits cannot sign in this format and is
  // refused with "SSH" error 13.
  void sign(const std::string& data, done_t done) override;

private:
  util::scoped_dsa_t key_;
};

// "x509v3-ssh-rsa" (RFC 6187): the chain in the blob, "ssh-rsa" signatures.
class x509v3_ssh_rsa_t final : public detail::signing_hostkey_t {
public:
  x509v3_ssh_rsa_t(boost::asio::io_context& io, util::scoped_rsa_t key, const util::certificate_chain_t& chain);
  const std::string& name() const override;
  void sign(const std::string& data, done_t done) override;

private:
  util::scoped_rsa_t key_;
};

// A GOST R 34.10-2001 key with its chain, in the RFC 6187 layout.
class x509v3_gost2001_t final : public detail::signing_hostkey_t {
public:
  x509v3_gost2001_t(boost::asio::io_context& io, util::scoped_evp_pkey_t key, const util::certificate_chain_t& chain);
  const std::string& name() const override;
  void sign(const std::string& data, done_t done) override;

private:
  util::scoped_evp_pkey_t key_;
};

// Each registers (or re-registers, moving it last) a maker of host keys that
// share the one key; the key lives as long as the entry or any object made.
void add_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io, util::scoped_rsa_t key);
void add_ssh_dss(transport::algo_factory_server_t& factory, boost::asio::io_context& io, util::scoped_dsa_t key);
void add_x509v3_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                        util::scoped_rsa_t key, util::certificate_chain_t chain);
void add_x509v3_gost2001(transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                         util::scoped_evp_pkey_t key, util::certificate_chain_t chain);

// The same from PEM bytes; loader failures propagate and register nothing.
void add_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io, std::string_view key_pem);
void add_ssh_dss(transport::algo_factory_server_t& factory, boost::asio::io_context& io, std::string_view key_pem);
void add_x509v3_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                        std::string_view key_pem, std::string_view chain_pem);
void add_x509v3_gost2001(transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                         std::string_view key_pem, std::string_view chain_pem);

std::unique_ptr<ssh_rsa_t> make_ssh_rsa(boost::asio::io_context& io, std::string_view key_pem);
std::unique_ptr<x509v3_ssh_rsa_t> make_x509v3_ssh_rsa(boost::asio::io_context& io, std::string_view key_pem,
                                                      std::string_view chain_pem);
std::unique_ptr<x509v3_gost2001_t> make_x509v3_gost2001(boost::asio::io_context& io, std::string_view key_pem,
                                                        std::string_view chain_pem);

}  // namespace zt::ssh::signature_capable_hostkey
