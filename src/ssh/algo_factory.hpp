#pragma once

#include "ssh/algo_table.hpp"
#include "ssh/cipher.hpp"
#include "ssh/compressor.hpp"
#include "ssh/hash_type.hpp"
#include "ssh/kex_algo.hpp"
#include "ssh/mac.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zt::ssh::transport {

// Key material of the running key exchange: the given number of bytes.
using key_source_t = std::function<std::string(std::size_t length)>;

// Makers that the key exchange calls once the new keys exist.
using in_cipher_maker_t =
    std::function<std::unique_ptr<in_cipher_t>(const key_source_t& key, const key_source_t& iv)>;
using out_cipher_maker_t =
    std::function<std::unique_ptr<out_cipher_t>(const key_source_t& key, const key_source_t& iv)>;
using mac_maker_t = std::function<std::unique_ptr<mac_t>(const key_source_t& key)>;
using in_compressor_maker_t = std::function<std::unique_ptr<in_compressor_t>()>;
using out_compressor_maker_t = std::function<std::unique_ptr<out_compressor_t>()>;

// What the algorithm implementations register: factories of keys of exactly
// the registered lengths.
using in_cipher_factory_t = std::function<std::unique_ptr<in_cipher_t>(std::string key, std::string iv)>;
using out_cipher_factory_t = std::function<std::unique_ptr<out_cipher_t>(std::string key, std::string iv)>;
using mac_factory_t = std::function<std::unique_ptr<mac_t>(std::string key)>;

// What one side of a transport offers, in preference order, and how to make
// each offered algorithm.
class algo_factory_t {
public:
  virtual ~algo_factory_t() = default;

  // Called at the start of every key exchange, before KEXINIT is built.
  virtual void on_kex_start() = 0;
  virtual std::vector<std::string> kex_algos() const = 0;
  virtual bool is_compatible(const std::string& kex, const std::string& hostkey) const = 0;
  virtual std::vector<std::string> hostkey_algos() const = 0;
  // One list for both directions each.
  virtual std::vector<std::string> encryption_algos() const = 0;
  virtual std::vector<std::string> mac_algos() const = 0;
  virtual std::vector<std::string> compression_algos() const = 0;
  // A new method object, with a new host-key object, for a negotiated pair.
  virtual std::unique_ptr<kex_algo_t> make_kex_algo(const std::string& kex, const std::string& hostkey) = 0;
  // The lookups throw std::out_of_range for a name that is not registered;
  // the key exchange asks only for names the registry listed.
  virtual in_cipher_maker_t in_cipher_factory(const std::string& name) const = 0;
  virtual out_cipher_maker_t out_cipher_factory(const std::string& name) const = 0;
  virtual mac_maker_t mac_factory(const std::string& name) const = 0;
  virtual std::unique_ptr<in_compressor_t> make_in_compressor(const std::string& name) const = 0;
  virtual std::unique_ptr<out_compressor_t> make_out_compressor(const std::string& name) const = 0;
  // Called after every negotiated object was made, before the method starts.
  virtual void on_algos_selected() = 0;
};

// The symmetric half that client and server registries share.
class algo_factory_impl_t : public algo_factory_t {
public:
  void on_kex_start() override {}
  std::vector<std::string> encryption_algos() const override;
  std::vector<std::string> mac_algos() const override;
  std::vector<std::string> compression_algos() const override;
  in_cipher_maker_t in_cipher_factory(const std::string& name) const override;
  out_cipher_maker_t out_cipher_factory(const std::string& name) const override;
  mac_maker_t mac_factory(const std::string& name) const override;
  std::unique_ptr<in_compressor_t> make_in_compressor(const std::string& name) const override;
  std::unique_ptr<out_compressor_t> make_out_compressor(const std::string& name) const override;
  void on_algos_selected() override {}

  // Each add replaces an entry of the same name and appends the new one, so
  // the last registration decides both the maker and the place.
  void add_encryption_algo(const std::string& name, std::size_t key_length, std::size_t iv_length,
                           const in_cipher_factory_t& in_factory, const out_cipher_factory_t& out_factory);
  void add_mac_algo(const std::string& name, std::size_t key_length, const mac_factory_t& factory);
  void add_compression_algo(const std::string& name, in_compressor_maker_t in_maker,
                            out_compressor_maker_t out_maker);

  // The exchange-hash digest named by a method: the number after the last
  // letter "a" (sha1, sha256, sha512). Never fails: anything else is logged
  // and gives SHA-1.
  static zt::ossl::hash_type kex_hash_type(const std::string& kex);

private:
  struct encryption_entry_t {
    in_cipher_maker_t in_maker;
    out_cipher_maker_t out_maker;
  };
  struct compression_entry_t {
    in_compressor_maker_t in_maker;
    out_compressor_maker_t out_maker;
  };

  algo_table_t<encryption_entry_t> encryption_;
  algo_table_t<mac_maker_t> mac_;
  algo_table_t<compression_entry_t> compression_;
};

}  // namespace zt::ssh::transport
