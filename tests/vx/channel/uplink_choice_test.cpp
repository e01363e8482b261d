/*
 * Checks when applying an uplink choice hands over a provider. The callback of apply receives a
 * new provider, or null for no uplink, while the return value says only whether the choice itself
 * changed; the two can differ, as after a change of credentials. The fixture's own apply folds
 * both into one checked step and a handed_t. Each test is a sequence on one choice_, so what a
 * step expects depends on the steps before it.
 */
#include "vx/channel/uplink_choice.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "support/test_pki.hpp"
#include "vx/channel/channel_service_base.hpp"  // tests/vx/channel
#include "vx/channel/static_channel_provider.hpp"
#include "vx/link/pki.hpp"

namespace vx::service {
namespace {

const vx::channel::channel_type_t choice_type{"choice-test@vexad.invalid", 1, 0};

// The port is always 1, so two of these choices differ by address alone. No test here asks a
// provider for a channel, so nothing needs to listen there.
zt::Uplink socket_uplink(const std::string& address)
{
  zt::Uplink uplink;
  uplink.mutable_socket()->set_address(address);
  uplink.mutable_socket()->set_port(1);
  return uplink;
}

// What one apply handed over: nothing, no provider, or a static one.
enum class handed_t { nothing, none, fixed };

class uplink_choice_test : public vx::channel::test::channel_service_base_t {
protected:
  // The result stays nothing if the callback is not called. The provider belongs to the callback's
  // parameter and is destroyed when the callback returns.
  handed_t apply(const zt::Uplink& choice, bool expect_changed)
  {
    handed_t handed = handed_t::nothing;
    const bool changed = choice_.apply(choice, [&](std::unique_ptr<vx::channel::channel_provider_t> provider) {
      EXPECT_EQ(handed, handed_t::nothing) << "handed over twice";
      if (!provider) {
        handed = handed_t::none;
      } else {
        EXPECT_NE(dynamic_cast<vx::channel::static_channel_provider_t*>(provider.get()), nullptr);
        handed = handed_t::fixed;
      }
    });
    EXPECT_EQ(changed, expect_changed);
    return handed;
  }

  // The node's keys read anew: the next reload finds them changed.
  void load_keys()
  {
    vx::test::make_test_pki("make-test-pki", dir_.path());
    config_.set_rsa_key_path(dir_.file("rsa.key"));
    pki_.reload();
    ASSERT_TRUE(pki_.credentials_changed());
  }

  uplink_choice_t choice_{io_, choice_type, dns_config_, resolver_.resolver(), discovery_, link_store_,
                         node_connector_, pki_};
};

TEST_F(uplink_choice_test, each_new_choice_is_handed_over_once)
{
  // Nothing chosen at first is what is applied already.
  EXPECT_EQ(apply(zt::Uplink::default_instance(), false), handed_t::nothing);
  EXPECT_EQ(apply(socket_uplink("127.0.0.1"), true), handed_t::fixed);
  EXPECT_EQ(apply(socket_uplink("127.0.0.1"), false), handed_t::nothing);
  EXPECT_EQ(apply(socket_uplink("127.0.0.2"), true), handed_t::fixed);
  // Going back to no uplink is a change now, though the same value was none at the start.
  EXPECT_EQ(apply(zt::Uplink::default_instance(), true), handed_t::none);
}

TEST_F(uplink_choice_test, changed_credentials_hand_over_a_new_provider_for_the_same_choice)
{
  EXPECT_EQ(apply(socket_uplink("127.0.0.1"), true), handed_t::fixed);
  load_keys();
  EXPECT_EQ(apply(socket_uplink("127.0.0.1"), false), handed_t::fixed);
  // The files are the same as at the last reload, so the keys no longer count as changed and the
  // hand-over stops.
  pki_.reload();
  ASSERT_FALSE(pki_.credentials_changed());
  EXPECT_EQ(apply(socket_uplink("127.0.0.1"), false), handed_t::nothing);
}

TEST_F(uplink_choice_test, an_address_that_does_not_parse_keeps_the_choice_applied_before)
{
  EXPECT_EQ(apply(socket_uplink("127.0.0.1"), true), handed_t::fixed);
  bool handed = false;
  EXPECT_THROW(choice_.apply(socket_uplink("not an address"), [&](auto) { handed = true; }),
               boost::system::system_error);
  EXPECT_FALSE(handed);
  // Had the failed call recorded its address or forgotten the old one, this would count as a
  // change and hand over again.
  EXPECT_EQ(apply(socket_uplink("127.0.0.1"), false), handed_t::nothing);
}

TEST_F(uplink_choice_test, after_clear_the_same_choice_is_handed_over_again)
{
  EXPECT_EQ(apply(socket_uplink("127.0.0.1"), true), handed_t::fixed);
  choice_.clear();
  EXPECT_EQ(apply(socket_uplink("127.0.0.1"), true), handed_t::fixed);
}

}  // namespace
}  // namespace vx::service
