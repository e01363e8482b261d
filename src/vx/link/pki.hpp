#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/service.hpp"
#include "ssh/gost_engine.hpp"
#include "vexad_config.pb.h"
#include "vx/link/private_key.hpp"

namespace vx::service {

// The node's key material: the RSA key, the GOST R 34.10-2001 key, the node's
// own GOST certificate chain and the GOST certificates it trusts, reread at
// every reload. Owns the "gost" engine, without which GOST keys cannot be
// read or used.
class pki_t : public vx::util::service_t {
public:
  using key_t = std::shared_ptr<vx::pki::x509::private_key_t>;

  // Certificate files larger than this are refused.
  static constexpr std::size_t max_file_size = 1024 * 1024;

  // Loads the GOST engine (its failure propagates) and holds nothing yet.
  explicit pki_t(const zt::VexaDConfig& config);
  ~pki_t() override;

  // Reads all four files; when any differs from what is held, replaces all
  // four and logs "PKI: credentials read". A file that cannot be used is
  // logged at Debug and counts as absent; nothing here throws for a file.
  void reload() override;

  // Empty when absent.
  const key_t& rsa_key() const noexcept { return rsa_key_; }
  const key_t& gost_key() const noexcept { return gost_key_; }
  const std::vector<char>& gost_certificates() const noexcept { return gost_certificates_; }
  const std::vector<char>& gost_ca() const noexcept { return gost_ca_; }
  // Whether the last reload replaced the set.
  bool credentials_changed() const noexcept { return credentials_changed_; }

private:
  const zt::VexaDConfig& config_;
  // First in, last out: every GOST key must be freed while the engine is loaded.
  zt::ssh::util::gost_engine_t gost_engine_;
  key_t rsa_key_;
  key_t gost_key_;
  std::vector<char> gost_certificates_;
  std::vector<char> gost_ca_;
  bool credentials_changed_ = false;
};

}  // namespace vx::service
