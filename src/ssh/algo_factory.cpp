/*
 * Keeps named makers of ciphers, MACs and compressors, and derives the exchange digest from a
 * method's name. Registration wraps a cipher or MAC factory in a closure that remembers its key
 * lengths. A lookup hands out that closure, and key material is drawn only when it is called with
 * its key sources. Compressors need no key, so their lookups make the object at once.
 */
#include "ssh/algo_factory.hpp"

#include "ssh/cleanse.hpp"
#include "ssh/log.hpp"

#include <stdexcept>

namespace zt::ssh::transport {

namespace {

// Finds an entry or throws, with `what` naming the table in the message, as in "MAC algorithm not
// registered: x". The reference leads to the table's entry, so the callers copy the maker or call
// it before they return.
template <class Entry>
const Entry& registered(const algo_table_t<Entry>& table, const std::string& name, const char* what) {
  const Entry* entry = table.find(name);
  if (entry == nullptr) {
    throw std::out_of_range(std::string(what) + " algorithm not registered: " + name);
  }
  return *entry;
}

// Draws key and IV for a cipher factory; what the moves leave behind in a
// short string's own buffer is wiped too.
template <class Factory>
auto keyed_cipher_maker(Factory factory, std::size_t key_length, std::size_t iv_length) {
  // Captures by copy, because the closure is stored in the table and runs after this call has
  // ended.
  return [=](const key_source_t& key, const key_source_t& iv) {
    std::string k = key(key_length);
    std::string v = iv(iv_length);
    auto cipher = factory(std::move(k), std::move(v));
    util::cleanse(k);
    util::cleanse(v);
    return cipher;
  };
}

}  // namespace

std::vector<std::string> algo_factory_impl_t::encryption_algos() const { return encryption_.names(); }

std::vector<std::string> algo_factory_impl_t::mac_algos() const { return mac_.names(); }

std::vector<std::string> algo_factory_impl_t::compression_algos() const { return compression_.names(); }

in_cipher_maker_t algo_factory_impl_t::in_cipher_factory(const std::string& name) const {
  // Both directions share one table, and each lookup takes its own half of the entry, so incoming
  // and outgoing traffic may use different ciphers.
  return registered(encryption_, name, "encryption").in_maker;
}

out_cipher_maker_t algo_factory_impl_t::out_cipher_factory(const std::string& name) const {
  return registered(encryption_, name, "encryption").out_maker;
}

mac_maker_t algo_factory_impl_t::mac_factory(const std::string& name) const {
  return registered(mac_, name, "MAC");
}

std::unique_ptr<in_compressor_t> algo_factory_impl_t::make_in_compressor(const std::string& name) const {
  return registered(compression_, name, "compression").in_maker();
}

std::unique_ptr<out_compressor_t> algo_factory_impl_t::make_out_compressor(const std::string& name) const {
  return registered(compression_, name, "compression").out_maker();
}

void algo_factory_impl_t::add_encryption_algo(const std::string& name, std::size_t key_length,
                                              std::size_t iv_length, const in_cipher_factory_t& in_factory,
                                              const out_cipher_factory_t& out_factory) {
  // One pair of lengths serves both directions; for aes256-ctr each closure draws 32 bytes of key,
  // then 16 of IV.
  encryption_.add(name, encryption_entry_t{keyed_cipher_maker(in_factory, key_length, iv_length),
                                           keyed_cipher_maker(out_factory, key_length, iv_length)});
}

void algo_factory_impl_t::add_mac_algo(const std::string& name, std::size_t key_length,
                                       const mac_factory_t& factory) {
  // A MAC takes no IV, so its closure asks a single source. The key is wiped after the factory
  // took it, as for the ciphers.
  mac_.add(name, [=](const key_source_t& key) {
    std::string k = key(key_length);
    auto mac = factory(std::move(k));
    util::cleanse(k);
    return mac;
  });
}

void algo_factory_impl_t::add_compression_algo(const std::string& name, in_compressor_maker_t in_maker,
                                               out_compressor_maker_t out_maker) {
  compression_.add(name, compression_entry_t{std::move(in_maker), std::move(out_maker)});
}

zt::ossl::hash_type algo_factory_impl_t::kex_hash_type(const std::string& kex) {
  static const char unsupported[] = "Unsupported key exchange algorithm";
  // Searching from the end skips earlier letters: in "diffie-hellman-group14-sha256" the "a" of
  // "hellman" is passed over and "256" is left.
  auto last_a = kex.rfind('a');
  if (last_a == std::string::npos) {
    log(log_kex, 2, "Kex: ", unsupported, ". Using default SHA1");
    return zt::ossl::sha1;
  }
  int bits = 0;
  try {
    bits = std::stoi(kex.substr(last_a + 1));
  } catch (const std::invalid_argument& e) {
    log(log_kex, 2, "Kex: Invalid argument for ", e.what(), ". Using default SHA1");
    return zt::ossl::sha1;
  } catch (const std::out_of_range&) {
    // The digits after the "a" do not fit an int, as in "sha99999999999".
    log(log_kex, 2, "Kex: Out of range. Using default SHA1");
    return zt::ossl::sha1;
  }
  switch (bits) {
    case 1:
      return zt::ossl::sha1;
    case 256:
      return zt::ossl::sha256;
    case 512:
      return zt::ossl::sha512;
    default:
      log(log_kex, 2, "Kex: ", unsupported, ". Using default SHA1");
      return zt::ossl::sha1;
  }
}

}  // namespace zt::ssh::transport
