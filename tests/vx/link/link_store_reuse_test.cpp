// Which stored link is handed out for a peer id: never a failed one, and to a
// connector only one this node opened itself to the same endpoint.

#include "vx/link/link_store.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ssh/gost_engine.hpp"
#include "vx/link/handshake_test_util.hpp"  // tests/vx/link
#include "vx/link/ssh_pair.hpp"            // tests/vx/link

namespace vx::link {
namespace {

using boost::asio::ip::tcp;
using test::run_until;

const tcp::endpoint here(boost::asio::ip::make_address("192.0.2.1"), 4000);
const tcp::endpoint elsewhere(boost::asio::ip::make_address("192.0.2.2"), 4000);

class quiet_far_end_t final : public link_t::delegate_t {
public:
  void on_error(std::exception_ptr) override {}
};

class link_store_reuse_test : public ::testing::Test {
protected:
  // One engine spans the suite: it is created before the first fixture builds its links and
  // deleted only after the last fixture has been destroyed.
  static void SetUpTestSuite() { engine_ = new zt::ssh::util::gost_engine_t; }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  // A stored link to a far end over loopback, failed on request; a failed
  // link stays stored through a reference held by the test. Connected links
  // are stored as opened to `endpoint`.
  link_store_t::position_t add(const std::string& name, link_origin_t origin, bool failed,
                               const tcp::endpoint& endpoint = here) {
    // Both ends share one loop, so running `io` alone carries each side's half of every exchange.
    auto pair = vx::test::make_ssh_pair(io, io);
    auto near = std::make_unique<link_t>(io, std::move(pair.client));
    near->name = name;
    auto far = std::make_unique<link_t>(io, std::move(pair.server));
    far->start(&far_end_);
    const auto position = origin == link_origin_t::connected
                              ? store.add_connected(node_id_t(7), std::move(near), endpoint)
                              : store.add(node_id_t(7), std::move(near));
    // The reference has to be taken before the far end goes: a closed link that nobody refers to
    // is erased at once, and `position`, which the wait below reads through, would no longer be
    // valid.
    if (failed) {
      refs_.emplace_back(store, position);
      far.reset();
      EXPECT_TRUE(run_until(io, [&] { return !position->second->link->is_open(); }));
    } else {
      // Keeping the far end alive is what keeps the stored link open; clearing this vector later
      // is how the tests end such links.
      far_links_.push_back(std::move(far));
    }
    return position;
  }

  static zt::ssh::util::gost_engine_t* engine_;
  boost::asio::io_context io;
  quiet_far_end_t far_end_;
  // Destruction runs upwards from the last member: references go while the store still exists,
  // then the store, then the far ends, whose delegate and loop are declared above them.
  std::vector<std::unique_ptr<link_t>> far_links_;
  link_store_t store{io};
  std::vector<link_ref_t> refs_;
};

zt::ssh::util::gost_engine_t* link_store_reuse_test::engine_ = nullptr;

TEST_F(link_store_reuse_test, find_live_skips_failed_links_and_find_connected_wants_an_own_link_there) {
  struct entry_t {
    link_origin_t origin;
    bool failed;
    tcp::endpoint endpoint = here;
  };
  struct case_t {
    const char* name;
    std::vector<entry_t> entries;  // oldest first
    int live;                      // index of the entry found, -1 for none
    int connected_here;
  };
  using o = link_origin_t;
  const case_t cases[] = {
      {"accepted", {{o::accepted, false}}, 0, -1},
      {"connected", {{o::connected, false}}, 0, 0},
      {"connected elsewhere", {{o::connected, false, elsewhere}}, 0, -1},
      {"elsewhere, then here", {{o::connected, false, elsewhere}, {o::connected, false}}, 0, 1},
      {"accepted, then connected", {{o::accepted, false}, {o::connected, false}}, 0, 1},
      {"connected, then accepted", {{o::connected, false}, {o::accepted, false}}, 0, 0},
      {"failed connected, then accepted", {{o::connected, true}, {o::accepted, false}}, 1, -1},
      {"failed accepted, then connected", {{o::accepted, true}, {o::connected, false}}, 1, 1},
      {"only a failed one", {{o::connected, true}}, -1, -1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<link_store_t::position_t> positions;
    for (const entry_t& e : c.entries) {
      positions.push_back(add("L" + std::to_string(positions.size()), e.origin, e.failed, e.endpoint));
    }
    // ASSERT_TRUE leaves only this lambda, which is enough to keep an empty optional from being
    // dereferenced; the remaining checks of the case still run.
    auto expect = [&](std::optional<link_store_t::position_t> found, int index) {
      if (index < 0) {
        EXPECT_FALSE(found);
      } else {
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, positions[index]);
      }
    };
    expect(store.find_live(node_id_t(7)), c.live);
    expect(store.find_connected(node_id_t(7), here), c.connected_here);
    EXPECT_FALSE(store.find_live(node_id_t(8)));
    EXPECT_FALSE(store.find_connected(node_id_t(8), here));
    // Failed entries can be read here too, because `refs_` still holds them in the store.
    for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i]->second->origin(), c.entries[i].origin);
    // Empty the store for the next case: failed entries go with their
    // references, the others with their far ends.
    refs_.clear();
    far_links_.clear();
    // Erasing the open ones takes turns of the loop. A link left over under node id 7 would be
    // older than those of the next case and be found in their place.
    ASSERT_TRUE(run_until(io, [&] { return store.size() == 0; }));
  }
}

TEST_F(link_store_reuse_test, an_ipv4_address_and_its_mapped_form_are_one_endpoint) {
  const tcp::endpoint mapped(boost::asio::ip::make_address("::ffff:192.0.2.1"), 4000);
  const tcp::endpoint other_port(here.address(), 4001);
  const auto position = add("L", link_origin_t::connected, false, mapped);
  ASSERT_TRUE(position->second->endpoint());
  // The endpoint is kept in the form it was given, mapped; only the comparison in find_connected
  // treats both forms as the same address.
  EXPECT_EQ(*position->second->endpoint(), mapped);
  ASSERT_TRUE(store.find_connected(node_id_t(7), here));
  EXPECT_EQ(*store.find_connected(node_id_t(7), here), position);
  EXPECT_TRUE(store.find_connected(node_id_t(7), mapped));
  EXPECT_FALSE(store.find_connected(node_id_t(7), other_port));
  far_links_.clear();
  ASSERT_TRUE(run_until(io, [&] { return store.size() == 0; }));
}

TEST_F(link_store_reuse_test, a_link_stored_without_origin_counts_as_accepted) {
  auto pair = vx::test::make_ssh_pair(io, io);
  const auto position = store.add(node_id_t(7), std::make_unique<link_t>(io, std::move(pair.client)));
  EXPECT_EQ(position->second->origin(), link_origin_t::accepted);
  EXPECT_FALSE(position->second->endpoint());
  EXPECT_FALSE(store.find_connected(node_id_t(7), here));
}

}  // namespace
}  // namespace vx::link
