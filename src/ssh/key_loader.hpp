#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/openssl_handle.hpp"

namespace zt::ssh::util {

// A certificate chain: one DER certificate per element, leaf first, in file order.
using certificate_chain_t = std::vector<std::string>;

// Key loaders: PEM bytes (read in place) or a file. A key protected by a pass
// phrase is refused ("SSH" error 11) without asking anybody for one.
scoped_rsa_t load_rsa_private_key(const void* pem, std::size_t size);
scoped_rsa_t load_rsa_private_key(const std::string& path);
scoped_dsa_t load_dsa_private_key(const void* pem, std::size_t size);
scoped_dsa_t load_dsa_private_key(const std::string& path);
scoped_evp_pkey_t load_private_key(const void* pem, std::size_t size);
scoped_evp_pkey_t load_private_key(const std::string& path);

// Every PEM certificate of the BIO; none at all is "SSH" error 14.
certificate_chain_t read_pem_certificates(scoped_bio_t& bio);

// The chain whose first certificate carries the public half of `key`.
certificate_chain_t load_certificate_chain(const scoped_rsa_t& key, const void* pem, std::size_t size);
certificate_chain_t load_certificate_chain(const scoped_rsa_t& key, const std::string& path);
certificate_chain_t load_certificate_chain(const scoped_evp_pkey_t& key, const void* pem, std::size_t size);
certificate_chain_t load_certificate_chain(const scoped_evp_pkey_t& key, const std::string& path);

scoped_x509_t parse_der_certificate(std::string_view der);

// A trust store of every certificate in the PEM bytes (possibly none).
scoped_x509_store_t load_x509_store(const void* pem, std::size_t size);
scoped_x509_store_t load_x509_store_der(std::string_view der);

}  // namespace zt::ssh::util
