#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <openssl/types.h>

namespace vx::pki::x509 {

// Holds one private key. Move-only; shared between the PKI service and the
// credential records through std::shared_ptr and never changed once shared.
class private_key_t {
public:
  using deleter_t = std::function<void(EVP_PKEY*)>;

  struct adopt_t {};
  struct borrow_t {};
  static constexpr adopt_t adopt{};
  static constexpr borrow_t borrow{};

  // An empty key object; check "EVP_PKEY_new".
  private_key_t();
  // An unencrypted PEM key. Nobody is asked for a pass phrase, so an
  // encrypted key fails at once instead of prompting on a terminal.
  // A file that cannot be opened throws boost::filesystem::filesystem_error
  // ("BIO_new_file"); a key that cannot be read, check "PEM_read_bio_PrivateKey".
  explicit private_key_t(const std::string& path);
  private_key_t(const void* pem, std::size_t size);
  // Takes ownership.
  private_key_t(EVP_PKEY* key, adopt_t) noexcept;
  // Wraps a key owned elsewhere, which must outlive the holder.
  private_key_t(EVP_PKEY* key, borrow_t) noexcept;

  private_key_t(private_key_t&& other) noexcept;
  private_key_t& operator=(private_key_t&& other) noexcept;
  private_key_t(const private_key_t&) = delete;
  private_key_t& operator=(const private_key_t&) = delete;
  ~private_key_t();

  EVP_PKEY* get() noexcept { return key_; }
  const EVP_PKEY* get() const noexcept { return key_; }

  // Stores the new key, then releases the previous one through the deleter.
  void reset(EVP_PKEY* key) noexcept;
  // reset with EVP_PKEY_new(); check "EVP_PKEY_new".
  void renew();
  // Unencrypted PEM; a new file gets mode 0600. Open failure as for reading;
  // check "PEM_write_bio_PrivateKey".
  void write(const std::string& path) const;

private:
  deleter_t deleter_;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace vx::pki::x509
