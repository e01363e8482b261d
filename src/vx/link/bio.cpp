#include "vx/link/bio.hpp"

#include <climits>

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>

#include "vx/link/openssl_check.hpp"

namespace vx::pki {

void bio_t::free_t::operator()(BIO* bio) const noexcept { BIO_vfree(bio); }

bio_t::bio_t() : bio_(BIO_new(BIO_s_mem())) { openssl_check(bio_ != nullptr, "BIO_new"); }

bio_t::bio_t(const std::string& path, const char* mode) {
  ERR_clear_error();
  bio_.reset(BIO_new_file(path.c_str(), mode));
  if (!bio_) {
    const auto code = static_cast<int>(ERR_get_error());
    ERR_clear_error();
    throw boost::filesystem::filesystem_error(
        "BIO_new_file", boost::filesystem::path(path),
        boost::system::error_code(code, boost::asio::error::get_ssl_category()));
  }
}

bio_t::bio_t(const void* data, std::size_t size) {
  // A negative length would make OpenSSL measure the bytes as a C string.
  openssl_check(size <= static_cast<std::size_t>(INT_MAX), "BIO_new_mem_buf");
  // An empty container may have no storage at all; OpenSSL refuses a null buffer.
  bio_.reset(BIO_new_mem_buf(data != nullptr ? data : "", static_cast<int>(size)));
  openssl_check(bio_ != nullptr, "BIO_new_mem_buf");
}

std::string bio_t::memory_contents() const {
  static_cast<void>(BIO_flush(bio_.get()));
  BUF_MEM* memory = nullptr;
  openssl_check(BIO_get_mem_ptr(bio_.get(), &memory) > 0 && memory != nullptr, "BIO_get_mem_ptr");
  return std::string(memory->data, memory->length);
}

}  // namespace vx::pki
