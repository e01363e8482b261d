/*
 * Registers a maker, under the name "none", for the MAC whose tag is empty.
 */
#include "ssh/mac.hpp"

#include "ssh/algo_factory.hpp"

namespace zt::ssh::transport::mac {

void add_none(algo_factory_impl_t& factory) {
  factory.add_mac_algo("none", 0, [](std::string) -> std::unique_ptr<mac_t> { return std::make_unique<none_t>(); });
}

}  // namespace zt::ssh::transport::mac
