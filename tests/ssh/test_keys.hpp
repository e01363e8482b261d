#pragma once

#include "support/test_pki.hpp"
// Host keys and certificates of testbed/pki/make-ssh-test-keys (the stock
// openssl command with the gost engine, run at build time); nothing is committed.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "ssh/gost_engine.hpp"
#include "ssh/key_loader.hpp"

namespace zt::ssh::test {

// The folder of this process's keys, copied on first use and removed at exit.
inline const std::filesystem::path& test_keys_dir() {
  struct dir_t {
    std::filesystem::path path;
    dir_t() {
      char name[] = "/tmp/vx-ssh-keys-XXXXXX";
      if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = name;
      vx::test::make_test_pki("make-ssh-test-keys", path.string());
    }
    ~dir_t() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const dir_t dir;
  return dir.path;
}

inline std::string read_test_file(const std::string& name) {
  std::ifstream in(test_keys_dir() / name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The engine must exist while GOST keys and certificates are in use; one per process.
inline util::gost_engine_t& gost_engine() {
  static util::gost_engine_t engine;
  return engine;
}

inline util::scoped_rsa_t load_test_rsa_key() {
  const std::string pem = read_test_file("rsa-host.key");
  return util::load_rsa_private_key(pem.data(), pem.size());
}

inline util::scoped_dsa_t load_test_dsa_key() {
  const std::string pem = read_test_file("dsa-host.key");
  return util::load_dsa_private_key(pem.data(), pem.size());
}

inline util::scoped_evp_pkey_t load_test_gost_key(const std::string& name = "gost-leaf") {
  gost_engine();
  const std::string pem = read_test_file(name + ".key");
  return util::load_private_key(pem.data(), pem.size());
}

inline util::certificate_chain_t load_test_gost_chain(const util::scoped_evp_pkey_t& key,
                                                      const std::string& name = "gost-leaf-chain") {
  const std::string pem = read_test_file(name + ".crt");
  return util::load_certificate_chain(key, pem.data(), pem.size());
}

inline util::scoped_x509_store_t load_test_store(const std::string& name = "gost-ca") {
  gost_engine();
  const std::string pem = read_test_file(name + ".crt");
  return util::load_x509_store(pem.data(), pem.size());
}

}  // namespace zt::ssh::test
