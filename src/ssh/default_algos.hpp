#pragma once

namespace zt::ssh::transport {

class algo_factory_impl_t;

// The library's ciphers, MACs and compression in the standard preference
// order: aes128-ctr, aes192-ctr, aes256-ctr, 3des-cbc; hmac-sha1,
// hmac-sha1-96; none. Both default registries start with these.
void add_default_algos(algo_factory_impl_t& factory);

}  // namespace zt::ssh::transport
