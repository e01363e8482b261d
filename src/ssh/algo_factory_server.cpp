/*
 * Holds the server's key exchange methods and host keys, and builds a method object for a
 * negotiated pair. Each call makes a new host-key object and passes its ownership to the method's
 * maker, along with the digest read from the method's name.
 */
#include "ssh/algo_factory_server.hpp"

#include <stdexcept>

namespace zt::ssh::transport {

std::vector<std::string> algo_factory_server_t::kex_algos() const { return kex_.names(); }

bool algo_factory_server_t::is_compatible(const std::string& kex, const std::string& hostkey) const {
  // Tests the names one by one: a registered method fits whichever host key is registered.
  return kex_.contains(kex) && hostkey_.contains(hostkey);
}

std::vector<std::string> algo_factory_server_t::hostkey_algos() const { return hostkey_.names(); }

std::unique_ptr<kex_algo_t> algo_factory_server_t::make_kex_algo(const std::string& kex,
                                                                 const std::string& hostkey) {
  const kex_maker_t* kex_maker = kex_.find(kex);
  const hostkey_maker_t* hostkey_maker = hostkey_.find(hostkey);
  // Tested before the pointers are used, since find() gives null for an unknown name; the message
  // carries both names.
  if (kex_maker == nullptr || hostkey_maker == nullptr) {
    throw std::out_of_range("key exchange pair not registered: " + kex + ", " + hostkey);
  }
  auto key = (*hostkey_maker)();
  zt::ossl::hash_type hash = kex_hash_type(kex);
  return (*kex_maker)(std::move(key), hash);
}

void algo_factory_server_t::add_kex_algo(const std::string& name, kex_maker_t maker) {
  kex_.add(name, std::move(maker));
}

void algo_factory_server_t::add_hostkey(const std::string& name, hostkey_maker_t maker) {
  hostkey_.add(name, std::move(maker));
}

}  // namespace zt::ssh::transport
