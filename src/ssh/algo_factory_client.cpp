/*
 * Holds the client's key exchange methods and host-key verifiers, and builds a method object for a
 * negotiated pair. The verifier is made first, because the method's maker takes it over together
 * with the digest read from the method's name.
 */
#include "ssh/algo_factory_client.hpp"

#include <stdexcept>

namespace zt::ssh::transport {

std::vector<std::string> algo_factory_client_t::kex_algos() const { return kex_.names(); }

bool algo_factory_client_t::is_compatible(const std::string& kex, const std::string& hostkey) const {
  // Two registered names always go together; nothing about the pair itself is weighed.
  return kex_.contains(kex) && hostkey_.contains(hostkey);
}

std::vector<std::string> algo_factory_client_t::hostkey_algos() const { return hostkey_.names(); }

std::unique_ptr<kex_algo_t> algo_factory_client_t::make_kex_algo(const std::string& kex,
                                                                 const std::string& hostkey) {
  const kex_maker_t* kex_maker = kex_.find(kex);
  const verifier_maker_t* verifier_maker = hostkey_.find(hostkey);
  // Both lookups are checked before either maker runs, so an unknown name leaves no half-made
  // pair.
  if (kex_maker == nullptr || verifier_maker == nullptr) {
    throw std::out_of_range("key exchange pair not registered: " + kex + ", " + hostkey);
  }
  auto key = (*verifier_maker)();
  zt::ossl::hash_type hash = kex_hash_type(kex);
  return (*kex_maker)(std::move(key), hash);
}

void algo_factory_client_t::add_kex_algo(const std::string& name, kex_maker_t maker) {
  kex_.add(name, std::move(maker));
}

void algo_factory_client_t::add_hostkey_verifier(const std::string& name, verifier_maker_t maker) {
  hostkey_.add(name, std::move(maker));
}

}  // namespace zt::ssh::transport
