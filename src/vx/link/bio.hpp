#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/types.h>

namespace vx::pki {

// Owns one OpenSSL BIO.
class bio_t {
public:
  // An empty memory BIO to write into; check "BIO_new".
  bio_t();
  // BIO_new_file; failure throws boost::filesystem::filesystem_error
  // ("BIO_new_file", the path, OpenSSL's error in Boost.Asio's SSL category).
  bio_t(const std::string& path, const char* mode);
  // Reads the caller's bytes in place, so they must outlive the BIO; check "BIO_new_mem_buf".
  bio_t(const void* data, std::size_t size);

  bio_t(bio_t&&) noexcept = default;
  bio_t& operator=(bio_t&&) noexcept = default;

  BIO* get() const noexcept { return bio_.get(); }
  // A copy of what a memory BIO holds; check "BIO_get_mem_ptr".
  std::string memory_contents() const;

private:
  struct free_t {
    void operator()(BIO* bio) const noexcept;
  };
  std::unique_ptr<BIO, free_t> bio_;
};

}  // namespace vx::pki
