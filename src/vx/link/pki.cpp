/*
 * Reads two private keys and two certificate files from the configured paths and swaps them in as
 * one set. The helpers turn a file that cannot be used into a null key or an empty vector, so
 * reload() has only values to compare. It loads everything into locals first and touches the held
 * set only when something differs.
 */
#include "vx/link/pki.hpp"

#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/beast/core/file_posix.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "cf/log_sink.hpp"

namespace vx::service {

namespace {

using vx::pki::x509::private_key_t;

void log(vx::util::log_level_t level, const std::string& text) {
  if (vx::util::log_enabled(level)) vx::util::log_sink(level, "PKI: " + text);
}

// Streaming a boost path puts it in double quotes, so spaces in it stay visible in the log.
std::string quoted(const std::string& path) {
  std::ostringstream out;
  out << boost::filesystem::path(path);
  return out.str();
}

std::string key_type_name(const EVP_PKEY* key) {
  // A key that only a provider knows has no NID, and OBJ_nid2ln has no name for it.
  if (const char* name = OBJ_nid2ln(EVP_PKEY_get_id(key))) return name;
  // The failed lookup may leave an entry in OpenSSL's error queue, where a later call could take
  // it for its own.
  ERR_clear_error();
  if (const char* name = EVP_PKEY_get0_type_name(key)) return name;
  return "undefined";
}

pki_t::key_t load_key(const std::string& path, int expected_type) {
  try {
    auto key = std::make_shared<private_key_t>(path);
    if (EVP_PKEY_get_id(key->get()) != expected_type) {
      throw std::runtime_error("Unexpected key type: " + key_type_name(key->get()) + ": " + quoted(path));
    }
    return key;
  } catch (const std::runtime_error& e) {
    // Both the mismatch thrown above and a filesystem_error are runtime errors and end here;
    // std::bad_alloc passes through.
    log(vx::util::log_debug, e.what());
    return nullptr;
  }
}

// The exception is built only for its message text and is not thrown.
void log_file_error(const char* operation, const std::string& path, const boost::system::error_code& ec) {
  if (vx::util::log_enabled(vx::util::log_debug)) {
    log(vx::util::log_debug, boost::filesystem::filesystem_error(operation, boost::filesystem::path(path), ec).what());
  }
}

std::vector<char> read_file(const std::string& path) {
  boost::beast::file_posix file;
  boost::system::error_code ec;
  file.open(path.c_str(), boost::beast::file_mode::read, ec);
  if (ec) {
    log_file_error("open", path, ec);
    return {};
  }
  const std::uint64_t size = file.size(ec);
  if (ec) {
    log_file_error("size", path, ec);
    return {};
  }
  // Checked before the buffer is allocated; a file of exactly 1048576 bytes still passes.
  if (size > pki_t::max_file_size) {
    log(vx::util::log_debug, "File is too large: " + quoted(path));
    return {};
  }
  std::vector<char> bytes(static_cast<std::size_t>(size));
  const std::size_t read = file.read(bytes.data(), bytes.size(), ec);
  if (ec) {
    log_file_error("read", path, ec);
    return {};
  }
  // The file shrank after its size was taken, so the part that was read is dropped.
  if (read < bytes.size()) {
    log(vx::util::log_debug, "File was changed: " + quoted(path));
    return {};
  }
  return bytes;
}

bool same_key(const pki_t::key_t& a, const pki_t::key_t& b) {
  // Two absent keys are equal, while one absent key is a change.
  if (!a || !b) return !a && !b;
  // Compares the public components, so the same key in another file or form is no change.
  const bool same = EVP_PKEY_eq(a->get(), b->get()) == 1;
  ERR_clear_error();
  return same;
}

}  // namespace

// Keeps a reference: the config must outlive this object, and each reload takes the paths from it
// anew.
pki_t::pki_t(const zt::VexaDConfig& config) : config_(config) {}

pki_t::~pki_t() = default;

void pki_t::reload() {
  key_t rsa = load_key(config_.rsa_key_path(), EVP_PKEY_RSA);
  key_t gost = load_key(config_.gost_key_path(), NID_id_GostR3410_2001);
  std::vector<char> certificates = read_file(config_.gost_certificate_path());
  std::vector<char> ca = read_file(config_.gost_ca_path());

  // A key file that has vanished loads as null, differs from the held key and so clears it; a
  // first reload that finds no usable file changes nothing.
  credentials_changed_ = !same_key(rsa, rsa_key_) || !same_key(gost, gost_key_) ||
                         certificates != gost_certificates_ || ca != gost_ca_;
  if (!credentials_changed_) return;
  // Replaces the pointer, not the key: whoever still shares the old one keeps it alive.
  rsa_key_ = std::move(rsa);
  gost_key_ = std::move(gost);
  gost_certificates_ = std::move(certificates);
  gost_ca_ = std::move(ca);
  log(vx::util::log_info, "credentials read");
}

}  // namespace vx::service
