/*
 * Runs the shared registry tests against the server registry, whose kex makers take a host key
 * that can sign. The side type supplies the names those tests use.
 */
#include "ssh/algo_factory_server.hpp"

#include "ssh/algo_factory_test_util.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::test {
namespace {

class fake_hostkey_t : public zt::ssh::signature_capable_hostkey_t {
public:
  explicit fake_hostkey_t(int serial) : serial(serial) {}
  const std::string& name() const override { return name_; }
  const std::string& public_key() const override { return name_; }
  void sign(const std::string&, done_t) override {}
  int serial;
  // name() and public_key() return references to this string, so it must live as long as the
  // object.
  std::string name_ = "fake";
};

struct server_side_t {
  using factory_t = transport::algo_factory_server_t;
  using host_key_t = zt::ssh::signature_capable_hostkey_t;
  using fake_host_key_t = fake_hostkey_t;
  static void add_host_key(factory_t& factory, const std::string& name, factory_t::hostkey_maker_t maker) {
    factory.add_hostkey(name, std::move(maker));
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(algo_factory_server, algo_factory_test, server_side_t);

}  // namespace
}  // namespace zt::ssh::test
