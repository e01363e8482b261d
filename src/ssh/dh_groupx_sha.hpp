#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ssh/hash_type.hpp"
#include "ssh/hostkey_signature_verifier.hpp"
#include "ssh/kex_algo.hpp"
#include "ssh/scoped_bn.hpp"
#include "ssh/shared_this.hpp"
#include "ssh/signature_capable_hostkey.hpp"

namespace zt::ssh::transport {
class algo_factory_client_t;
class algo_factory_server_t;
}  // namespace zt::ssh::transport

namespace zt::ssh::transport::kex_algo {

// Diffie-Hellman over the fixed MODP groups (RFC 4253 section 8, RFC 8268):
// "diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1",
// "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512".
class dh_groupx_sha_t : public kex_algo_t, public util::shared_this_t<dh_groupx_sha_t> {
public:
  enum group_t {
    modp_1024 = 0,  // RFC 2409 section 6.2 (Oakley Group 2)
    modp_2048 = 1,  // RFC 3526 section 3 (group 14)
    modp_4096 = 2,  // RFC 3526 section 5 (group 16)
  };

  // The group's prime, big-endian; empty for an unknown group.
  static std::string_view prime(group_t group);

  void start(delegate_t* delegate) override;
  std::string hash(const std::string& data) override;

  // The private exponent of the running exchange (tests look at its size).
  const util::scoped_bn_t& private_exponent() const { return exponent_; }

protected:
  dh_groupx_sha_t(group_t group, zt::ossl::hash_type hash_type);

  virtual void begin_exchange() = 0;

  // 1 < value < p - 1: 1 and p - 1 would force the shared secret to 1 or +-1.
  bool in_range(const util::scoped_bn_t& value) const;
  // H over V_C, V_S, I_C, I_S, K_S, e, f and K.
  std::string exchange_hash(std::string_view host_key, const util::scoped_bn_t& e, const util::scoped_bn_t& f,
                            const util::scoped_bn_t& k) const;

  delegate_t* delegate_ = nullptr;
  util::scoped_bn_t p_;
  util::scoped_bn_t p_minus_one_;
  util::scoped_bn_t g_;
  util::scoped_bn_t exponent_;
  util::scoped_bn_t public_value_;  // e on the client, f on the server
  group_t group_;
  zt::ossl::hash_type hash_type_;
};

// H of RFC 4253 section 8 with the given digest.
std::string dh_exchange_hash(zt::ossl::hash_type hash_type, std::string_view client_version,
                             std::string_view server_version, std::string_view client_kexinit,
                             std::string_view server_kexinit, std::string_view host_key, const util::scoped_bn_t& e,
                             const util::scoped_bn_t& f, const util::scoped_bn_t& k);

namespace client {

class dh_groupx_sha_t final : public kex_algo::dh_groupx_sha_t {
public:
  dh_groupx_sha_t(group_t group, std::unique_ptr<zt::ssh::hostkey_signature_verifier_t> verifier,
                  zt::ossl::hash_type hash_type);
  ~dh_groupx_sha_t() override;

  void handle_packet(const char* data, std::size_t size) override;

private:
  void begin_exchange() override;
  void on_verified(const exception_t* error, bool good);

  std::unique_ptr<zt::ssh::hostkey_signature_verifier_t> verifier_;
  util::scoped_bn_t k_;
  std::string h_;
};

// Registers the method names of the group (none for an unknown group).
void add_dh_groupx_sha(algo_factory_client_t& factory, dh_groupx_sha_t::group_t group);

}  // namespace client

namespace server {

class dh_groupx_sha_t final : public kex_algo::dh_groupx_sha_t {
public:
  dh_groupx_sha_t(group_t group, std::unique_ptr<zt::ssh::signature_capable_hostkey_t> hostkey,
                  zt::ossl::hash_type hash_type);
  ~dh_groupx_sha_t() override;

  void handle_packet(const char* data, std::size_t size) override;

private:
  void begin_exchange() override;
  void on_signed(const exception_t* error, std::string signature);

  std::unique_ptr<zt::ssh::signature_capable_hostkey_t> hostkey_;
  util::scoped_bn_t k_;
  std::string h_;
};

void add_dh_groupx_sha(algo_factory_server_t& factory, dh_groupx_sha_t::group_t group);

}  // namespace server

}  // namespace zt::ssh::transport::kex_algo
