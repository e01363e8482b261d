/*
 * Fills a registry with the algorithms common to client and server. The order of the calls sets
 * the preference, so moving a line changes which algorithm is favoured in negotiation.
 */
#include "ssh/default_algos.hpp"

#include "ssh/aes_ctr.hpp"
#include "ssh/algo_factory.hpp"
#include "ssh/compressor.hpp"
#include "ssh/hmac_sha1.hpp"
#include "ssh/triple_des_cbc.hpp"

namespace zt::ssh::transport {

void add_default_algos(algo_factory_impl_t& factory) {
  cipher::add_aes_ctr(factory, cipher::aes128);
  cipher::add_aes_ctr(factory, cipher::aes192);
  cipher::add_aes_ctr(factory, cipher::aes256);
  cipher::add_3des_cbc(factory);
  mac::add_hmac_sha1(factory, mac::hmac_sha1_t::full_digest_size);
  mac::add_hmac_sha1(factory, mac::hmac_sha1_t::truncated_digest_size);
  compressor::add_none(factory);
}

}  // namespace zt::ssh::transport
