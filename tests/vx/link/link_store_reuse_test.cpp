// Which stored link is handed out for a peer id: never a failed one, and to a
// connector in certificate mode only one this node opened itself.

#include "vx/link/link_store.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ssh/gost_engine.hpp"
#include "vx/link/handshake_test_util.hpp"  // tests/vx/link
#include "vx/link/ssh_pair.hpp"            // tests/vx/link

namespace vx::link {
namespace {

using reuse_t = link_store_t::reuse_t;
using test::run_until;

class far_end_t final : public link_t::delegate_t {
public:
  void on_error(std::exception_ptr) override {}
};

class link_store_reuse_test : public ::testing::Test {
protected:
  static void SetUpTestSuite() { engine_ = new zt::ssh::util::gost_engine_t; }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  // A stored link to a far end over loopback, failed on request; a failed
  // link stays stored through a reference held by the test.
  link_store_t::position_t add(const std::string& name, link_origin_t origin, bool failed) {
    auto pair = vx::test::make_ssh_pair(io, io);
    auto near = std::make_unique<link_t>(io, std::move(pair.client));
    near->name = name;
    auto far = std::make_unique<link_t>(io, std::move(pair.server));
    far->start(&far_end_);
    const auto position = store.add(node_id_t(7), std::move(near), origin);
    if (failed) {
      refs_.emplace_back(store, position);
      far.reset();
      EXPECT_TRUE(run_until(io, [&] { return !position->second->link->is_open(); }));
    } else {
      far_links_.push_back(std::move(far));
    }
    return position;
  }

  static zt::ssh::util::gost_engine_t* engine_;
  boost::asio::io_context io;
  far_end_t far_end_;
  std::vector<std::unique_ptr<link_t>> far_links_;
  link_store_t store{io};
  std::vector<link_ref_t> refs_;
};

zt::ssh::util::gost_engine_t* link_store_reuse_test::engine_ = nullptr;

TEST_F(link_store_reuse_test, find_live_skips_failed_links_and_honours_the_reuse_rule) {
  struct entry_t {
    link_origin_t origin;
    bool failed;
  };
  struct case_t {
    const char* name;
    std::vector<entry_t> entries;  // oldest first
    int any;                       // index of the entry found, -1 for none
    int connected_only;
  };
  using o = link_origin_t;
  const case_t cases[] = {
      {"accepted", {{o::accepted, false}}, 0, -1},
      {"connected", {{o::connected, false}}, 0, 0},
      {"accepted, then connected", {{o::accepted, false}, {o::connected, false}}, 0, 1},
      {"connected, then accepted", {{o::connected, false}, {o::accepted, false}}, 0, 0},
      {"failed connected, then accepted", {{o::connected, true}, {o::accepted, false}}, 1, -1},
      {"failed accepted, then connected", {{o::accepted, true}, {o::connected, false}}, 1, 1},
      {"only a failed one", {{o::connected, true}}, -1, -1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<link_store_t::position_t> positions;
    for (const entry_t& e : c.entries) positions.push_back(add("L" + std::to_string(positions.size()), e.origin, e.failed));
    auto expect = [&](reuse_t reuse, int index) {
      const auto found = store.find_live(node_id_t(7), reuse);
      if (index < 0) {
        EXPECT_FALSE(found);
      } else {
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, positions[index]);
      }
    };
    expect(reuse_t::any, c.any);
    expect(reuse_t::connected_only, c.connected_only);
    EXPECT_EQ(store.find_live(node_id_t(7)), store.find_live(node_id_t(7), reuse_t::any));
    EXPECT_FALSE(store.find_live(node_id_t(8)));
    for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i]->second->origin(), c.entries[i].origin);
    // Empty the store for the next case: failed entries go with their
    // references, the others with their far ends.
    refs_.clear();
    far_links_.clear();
    ASSERT_TRUE(run_until(io, [&] { return store.size() == 0; }));
  }
}

TEST_F(link_store_reuse_test, a_link_stored_without_origin_counts_as_accepted) {
  auto pair = vx::test::make_ssh_pair(io, io);
  const auto position = store.add(node_id_t(7), std::make_unique<link_t>(io, std::move(pair.client)));
  EXPECT_EQ(position->second->origin(), link_origin_t::accepted);
  EXPECT_FALSE(store.find_live(node_id_t(7), reuse_t::connected_only));
}

// An impostor connects first and states the uplink's id. A connector in
// certificate mode that then reaches the real uplink must not take the
// impostor's link for it: it stores its own link and uses that.
TEST_F(link_store_reuse_test, impostor_claiming_the_uplinks_id_is_not_reused_in_certificate_mode) {
  constexpr node_id_t own_id{0x0000AAAA};
  constexpr node_id_t uplink_id{0x0000BBBB};

  // This node accepts: whatever completes its server handshake is stored as accepted.
  test::test_listener_t own_listener(
      io, test::fixed(test::server_credentials(own_id, "rsa.key", "gost-node.key", "gost-node-chain.crt")));
  // The impostor has no certificate; it only states the uplink's id.
  test::handshake_outcome_t impostor;
  client_handshake_t impostor_handshake(io, test::fixed(test::client_credentials(uplink_id, "")),
                                        test::connect_to(io, own_listener.endpoint()), impostor.recorder());
  ASSERT_TRUE(run_until(io, [&] { return impostor.done() && own_listener.outcomes.front().done(); }));
  test::handshake_outcome_t& accepted = own_listener.outcomes.front();
  ASSERT_FALSE(accepted.error) << accepted.what();
  ASSERT_EQ(accepted.id, uplink_id);
  accepted.link->name = uplink_id.to_string() + " impostor";
  const auto impostor_position = store.add(accepted.id, std::move(accepted.link), link_origin_t::accepted);

  // The real uplink, with a node certificate from the trusted CA.
  test::test_listener_t uplink(
      io, test::fixed(test::server_credentials(uplink_id, "", "gost-node.key", "gost-node-chain.crt")));
  test::handshake_outcome_t connected;
  client_handshake_t connector_handshake(io, test::fixed(test::client_credentials(own_id, "gost-ca.crt")),
                                         test::connect_to(io, uplink.endpoint()), connected.recorder());
  ASSERT_TRUE(run_until(io, [&] { return connected.done(); }));
  ASSERT_FALSE(connected.error) << connected.what();
  ASSERT_EQ(connected.id, uplink_id);

  // What the connector does with the outcome in certificate mode.
  connected.link->name = connected.id.to_string() + " uplink";
  std::optional<link_store_t::position_t> use = store.find_live(connected.id, reuse_t::connected_only);
  EXPECT_FALSE(use);
  if (!use) use = store.add(connected.id, std::move(connected.link), link_origin_t::connected);

  EXPECT_NE(*use, impostor_position);
  EXPECT_EQ((*use)->second->link->name, "0000BBBB uplink");
  EXPECT_EQ((*use)->second->origin(), link_origin_t::connected);
  EXPECT_EQ(store.size(), 2u);
  // The rule the regression is about: without it, the older impostor's link
  // would have been handed out.
  ASSERT_TRUE(store.find_live(uplink_id));
  EXPECT_EQ(*store.find_live(uplink_id), impostor_position);
  // A later connect in certificate mode finds the real uplink's link.
  ASSERT_TRUE(store.find_live(uplink_id, reuse_t::connected_only));
  EXPECT_EQ(*store.find_live(uplink_id, reuse_t::connected_only), *use);
}

}  // namespace
}  // namespace vx::link
