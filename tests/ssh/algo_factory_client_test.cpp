/*
 * Runs the shared registry tests against the client registry, whose kex makers take a signature
 * verifier. The side type at the end connects the two.
 */
#include "ssh/algo_factory_client.hpp"

#include "ssh/algo_factory_test_util.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::test {
namespace {

class fake_verifier_t : public zt::ssh::hostkey_signature_verifier_t {
public:
  explicit fake_verifier_t(int serial) : serial(serial) {}
  void verify(boost::asio::const_buffer, const std::string&, boost::asio::const_buffer, done_t) override {}
  int serial;
};

struct client_side_t {
  using factory_t = transport::algo_factory_client_t;
  using host_key_t = zt::ssh::hostkey_signature_verifier_t;
  using fake_host_key_t = fake_verifier_t;
  // The registries name this method differently, so the shared tests go through this wrapper.
  static void add_host_key(factory_t& factory, const std::string& name, factory_t::verifier_maker_t maker) {
    factory.add_hostkey_verifier(name, std::move(maker));
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(algo_factory_client, algo_factory_test, client_side_t);

}  // namespace
}  // namespace zt::ssh::test
