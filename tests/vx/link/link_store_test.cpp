#include "vx/link/link_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "io/descriptor_limit.hpp"
#include "ssh/connection.hpp"
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh
#include "vx/link/startup_gate.hpp"
#include "vx/link/link_recorders.hpp"         // tests/vx/link

namespace vx::link::test {
namespace {

share::party_t source(const std::string& address) {
  return share::party_t::source(boost::asio::ip::make_address(address));
}

using fake_transport_t = zt::ssh::test::fake_transport_layer_t;

// Links over scripted transports, so that a test can fail them at will.
class link_store_test : public ::testing::Test {
protected:
  struct made_t {
    std::unique_ptr<link_t> link;
    std::shared_ptr<fake_transport_t::state_t> state;
  };

  made_t make(const std::string& name) {
    made_t made{nullptr, std::make_shared<fake_transport_t::state_t>()};
    auto connection = std::make_unique<zt::ssh::connection::connection_t>(
        io, std::make_unique<fake_transport_t>(made.state));
    made.link = std::make_unique<link_t>(io, std::move(connection));
    made.link->name = name;
    return made;
  }

  static void fail(const std::shared_ptr<fake_transport_t::state_t>& state) {
    const auto lost = zt::ssh::make_disconnect_error_code(zt::ssh::disconnect_connection_lost);
    state->delegate->on_error(zt::ssh::exception_t(lost, zt::ssh::disconnect_connection_lost, ""));
  }

  void poll() {
    io.restart();
    io.poll();
  }

  log_lines_t log;
  boost::asio::io_context io;
  std::optional<link_store_t> store{std::in_place, io};
};

TEST_F(link_store_test, a_new_link_is_started_then_announced) {
  auto made = make("F");
  std::vector<std::string> seen;
  store->new_link_signal.connect([&](link_store_t::position_t position) {
    seen.push_back(position->second->link->name);
    EXPECT_NE(made.state->delegate, nullptr) << "started before the announcement";
    EXPECT_EQ(made.state->requests, 1);
  });
  const auto position = store->add(node_id_t(5), std::move(made.link));
  EXPECT_EQ(seen, std::vector<std::string>{"F"});
  EXPECT_EQ(position->first, node_id_t(5));
  EXPECT_TRUE(log.has("1 Link store: new link: F"));
}

TEST_F(link_store_test, links_of_one_peer_sit_side_by_side_oldest_first) {
  auto first = make("first");
  auto second = make("second");
  auto other = make("other");
  store->add(node_id_t(9), std::move(first.link));
  store->add(node_id_t(3), std::move(other.link));
  store->add(node_id_t(9), std::move(second.link));
  EXPECT_EQ(store->size(), 3u);
  ASSERT_TRUE(store->find_live(node_id_t(9)));
  EXPECT_EQ((*store->find_live(node_id_t(9)))->second->link->name, "first");
  EXPECT_FALSE(store->find_live(node_id_t(4)));
  std::vector<std::string> order;
  for (auto p = store->begin(); p != store->end(); ++p) order.push_back(p->second->link->name);
  EXPECT_EQ(order, (std::vector<std::string>{"other", "first", "second"}));
}

TEST_F(link_store_test, a_failed_unused_link_is_erased_at_once) {
  auto made = make("F");
  const auto position = store->add(node_id_t(5), std::move(made.link));
  link_t* link = position->second->link.get();
  int erased = 0;
  position->second->erased_signal.connect([&] {
    ++erased;
    EXPECT_EQ(store->size(), 0u) << "out of the map first";
    EXPECT_EQ(link->name, "F") << "the link still exists";
  });
  fail(made.state);
  EXPECT_EQ(erased, 1);
  EXPECT_TRUE(log.has("1 Link store: link F: SSH connection: Disconnected: connection lost"));
  EXPECT_TRUE(log.has("0 Link store: link F is closed and unused; erasing"));
  poll();
}

TEST_F(link_store_test, a_failed_link_in_use_waits_for_its_last_reference) {
  auto made = make("F");
  const auto position = store->add(node_id_t(5), std::move(made.link));
  std::optional<link_ref_t> first(std::in_place, *store, position);
  std::optional<link_ref_t> copy(std::in_place, *first);
  link_ref_t moved(std::move(*first));
  first.reset();
  EXPECT_EQ(&moved.link(), position->second->link.get());
  fail(made.state);
  EXPECT_EQ(store->size(), 1u);
  // Still stored while referenced, but a failed link is never handed out.
  EXPECT_FALSE(store->find_live(node_id_t(5)));
  copy.reset();
  EXPECT_EQ(store->size(), 1u);
  {
    link_ref_t last(std::move(moved));
  }
  EXPECT_EQ(store->size(), 0u);
  EXPECT_TRUE(log.has("0 Link store: last reference to closed link F lost; erasing"));
  poll();
}

TEST_F(link_store_test, an_unused_open_link_stays_until_it_fails) {
  auto made = make("F");
  const auto position = store->add(node_id_t(5), std::move(made.link));
  { link_ref_t ref(*store, position); }
  poll();
  EXPECT_EQ(store->size(), 1u) << "idle, not gone";
  fail(made.state);
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(link_store_test, accepted_links_are_counted_in_all_while_open_and_by_node_until_erased) {
  auto first = make("first");
  auto second = make("second");
  auto other = make("other");
  auto opened = make("opened");
  const auto first_position = store->add(node_id_t(9), std::move(first.link));
  store->add(node_id_t(9), std::move(second.link));
  store->add(node_id_t(3), std::move(other.link));
  // A link this node opened is not the peers' to count.
  store->add_connected(node_id_t(9), std::move(opened.link),
                       boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 7));
  EXPECT_EQ(store->size(), 4u);
  EXPECT_EQ(store->accepted_count(), 3u);
  EXPECT_EQ(store->accepted_count(node_id_t(9)), 2u);
  EXPECT_EQ(store->accepted_count(node_id_t(3)), 1u);
  EXPECT_EQ(store->accepted_count(node_id_t(4)), 0u);

  // A failed link in use still counts for its node id until erased, though
  // no longer among the links peers hold open.
  {
    link_ref_t ref(*store, first_position);
    fail(first.state);
    EXPECT_EQ(store->accepted_count(node_id_t(9)), 2u);
    EXPECT_EQ(store->accepted_count(), 2u);
  }
  EXPECT_EQ(store->accepted_count(), 2u);
  EXPECT_EQ(store->accepted_count(node_id_t(9)), 1u);
  fail(opened.state);
  EXPECT_EQ(store->accepted_count(), 2u);
  EXPECT_EQ(store->size(), 2u);
  poll();
}

TEST_F(link_store_test, accepted_links_are_counted_by_source_and_the_newest_open_one_of_a_source_is_found) {
  const auto add_from = [&](const std::string& address, made_t& made) {
    made.link->party = source(address);
    return store->add(node_id_t(9), std::move(made.link));
  };
  auto a1 = make("a1"), a2 = make("a2"), a3 = make("a3"), b1 = make("b1"), opened = make("opened");
  add_from("192.0.2.1", a1);
  const auto a2_position = add_from("192.0.2.1", a2);
  const auto a3_position = add_from("192.0.2.1", a3);
  add_from("2001:db8::1", b1);
  const auto opened_position = store->add_connected(
      node_id_t(9), std::move(opened.link), boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 7));
  EXPECT_EQ(store->accepted_count_of_source(source("192.0.2.1")), 3u);
  EXPECT_EQ(store->accepted_count_of_source(source("2001:db8::2")), 1u);
  EXPECT_EQ(store->accepted_count_of_source(opened_position->second->link->party), 0u)
      << "links this node opened are not counted";
  const share::holdings_t held = store->accepted_holdings(source("2001:db8::3"));
  EXPECT_EQ(held.party, 1u);
  EXPECT_EQ(held.node, 4u);
  EXPECT_EQ(held.most_of_another, 3u);
  EXPECT_EQ(held.other_parties, 1u);
  EXPECT_EQ(store->accepted_holdings(source("192.0.2.1")).most_of_another, 1u);
  EXPECT_EQ(store->accepted_holdings(source("198.51.100.1")).other_parties, 2u);
  ASSERT_TRUE(store->newest_open_accepted(source("192.0.2.1")));
  EXPECT_EQ(*store->newest_open_accepted(source("192.0.2.1")), a3_position);
  EXPECT_EQ(*store->newest_open_accepted_of_most(source("198.51.100.1")), a3_position);
  EXPECT_FALSE(store->newest_open_accepted_of_most(source("198.51.100.1"), 3)) << "none past a share of 3";
  EXPECT_FALSE(store->newest_open_accepted(source("198.51.100.1")));

  // Closed while unused, a link goes at once. Closed in use (its channels
  // end over later turns), it stays stored until its last reference goes,
  // but no longer counts for its source: a source that gave way a link holds
  // one fewer at once, so the next link that asks finds it at what it keeps.
  store->close(a3_position);
  EXPECT_EQ(store->accepted_count_of_source(source("192.0.2.1")), 2u);
  EXPECT_TRUE(log.has("0 Link store: link a3 is closed and unused; erasing"));
  {
    link_ref_t ref(*store, a2_position);
    store->close(a2_position);
    EXPECT_FALSE(ref.link().is_open());
    EXPECT_EQ(store->size(), 4u);
    EXPECT_EQ(store->accepted_count_of_source(source("192.0.2.1")), 1u);
    EXPECT_EQ(store->accepted_count(), 2u);
    EXPECT_EQ(store->accepted_holdings(source("198.51.100.1")).most_of_another, 1u);
    EXPECT_EQ((*store->newest_open_accepted(source("192.0.2.1")))->second->link->name, "a1");
    EXPECT_FALSE(store->newest_open_accepted_of_most(source("198.51.100.1"), 1)) << "none past a share of 1";
  }
  EXPECT_TRUE(log.has("0 Link store: last reference to closed link a2 lost; erasing"));
  EXPECT_EQ(store->accepted_count_of_source(source("192.0.2.1")), 1u);
  EXPECT_EQ(store->accepted_count(), 2u);
  // A link that fails in use counts no more either, and its source with no
  // open link is no party of the links.
  link_ref_t failed(*store, store->find_live(node_id_t(9)).value());
  fail(a1.state);
  EXPECT_EQ(store->size(), 3u);
  EXPECT_FALSE(store->newest_open_accepted(source("192.0.2.1")));
  EXPECT_EQ(store->accepted_count_of_source(source("192.0.2.1")), 0u);
  EXPECT_EQ(store->accepted_holdings(source("198.51.100.1")).other_parties, 1u);
  fail(b1.state);
  EXPECT_EQ(store->accepted_count_of_source(source("2001:db8::1")), 0u);
  EXPECT_EQ(store->accepted_holdings(source("192.0.2.1")).most_of_another, 0u);
  poll();
}

// Accepted links hold a descriptor each for their source until erased, and a
// file for a link takes one within its source's share: one of a source below
// its share that finds the peers' part full closes the newest link of the
// source that holds most in the next turn; one past its share gets none.
TEST_F(link_store_test, accepted_links_and_their_files_count_descriptors_by_source) {
  const auto add_from = [&](const std::string& address, made_t& made) {
    made.link->party = source(address);
    return store->add(node_id_t(9), std::move(made.link));
  };
  auto m1 = make("m1"), m2 = make("m2"), opened = make("opened");
  add_from("198.51.100.1", m1);
  add_from("198.51.100.1", m2);
  store->add_connected(node_id_t(9), std::move(opened.link),
                       boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 7));
  peer_descriptors_t& descriptors = store->peer_descriptors();
  EXPECT_EQ(descriptors.of_source(source("198.51.100.1")), 2u);
  EXPECT_EQ(descriptors.all(), 2u) << "links this node opened are not counted";

  const share::limits_t part = peer_descriptor_share(io::descriptor_limit());
  if (part.node > 1000000) GTEST_SKIP() << "descriptor limit too high to fill: " << io::descriptor_limit();
  auto file = store->take_file_descriptor(source("192.0.2.1"));
  ASSERT_TRUE(file);
  EXPECT_EQ(descriptors.of_source(source("192.0.2.1")), 1u);
  // The source that holds most fills the part.
  std::vector<peer_descriptors_t::hold_t> filled;
  while (descriptors.all() < part.node) filled.push_back(descriptors.take(source("198.51.100.1")));
  EXPECT_FALSE(store->take_file_descriptor(source("198.51.100.1"))) << "past its share";
  auto displacing = store->take_file_descriptor(source("192.0.2.1"));
  ASSERT_TRUE(displacing);
  EXPECT_EQ(store->accepted_count_of_source(source("198.51.100.1")), 2u) << "closed in the next turn";
  poll();
  EXPECT_TRUE(log.has("0 Link store: link m2 is closed and unused; erasing"));
  EXPECT_EQ(store->accepted_count_of_source(source("198.51.100.1")), 1u);
  EXPECT_EQ(descriptors.of_source(source("192.0.2.1")), 2u);
  file.reset();
  displacing->release();
  EXPECT_EQ(descriptors.of_source(source("192.0.2.1")), 0u);
  filled.clear();
  EXPECT_EQ(descriptors.all(), 1u);
  poll();
}

// Files taken past the part in one turn close a link each at most, and only
// while the peers still hold more than their part when it comes to it: a
// closed link or a file let go first makes up for them.
TEST_F(link_store_test, files_taken_past_the_part_close_only_the_links_still_needed) {
  struct case_t {
    const char* name;
    std::size_t files;        // taken past the part in one turn
    std::size_t let_go;       // descriptors of the source that holds most let go before the next turn
    std::size_t links_closed;
  };
  const case_t cases[] = {
      {"three files, nothing let go", 3, 0, 3},
      {"three files, two let go", 3, 2, 1},
      {"three files, as many let go", 3, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.emplace(io);
    std::vector<made_t> links;
    for (int n = 0; n < 5; ++n) {
      links.push_back(make("m" + std::to_string(n)));
      links.back().link->party = source("198.51.100.1");
      store->add(node_id_t(9), std::move(links.back().link));
    }
    peer_descriptors_t& descriptors = store->peer_descriptors();
    const share::limits_t part = peer_descriptor_share(io::descriptor_limit());
    if (part.node > 1000000) GTEST_SKIP() << "descriptor limit too high to fill: " << io::descriptor_limit();
    std::vector<peer_descriptors_t::hold_t> filled;
    while (descriptors.all() < part.node) filled.push_back(descriptors.take(source("198.51.100.1")));
    std::vector<peer_descriptors_t::hold_t> files;
    for (std::size_t n = 0; n < c.files; ++n) {
      auto file = store->take_file_descriptor(source("192.0.2.1"));
      ASSERT_TRUE(file);
      files.push_back(std::move(*file));
    }
    filled.resize(filled.size() - c.let_go);
    poll();
    EXPECT_EQ(store->accepted_count_of_source(source("198.51.100.1")), 5 - c.links_closed);
    EXPECT_LE(descriptors.all(), part.node);
    files.clear();
    filled.clear();
    store.reset();
    poll();
  }
}

TEST_F(link_store_test, references_outliving_the_store_release_nothing) {
  auto made = make("F");
  const auto position = store->add(node_id_t(5), std::move(made.link));
  auto ref = std::make_unique<link_ref_t>(*store, position);
  store.reset();
  ref.reset();
  poll();
}

}  // namespace
}  // namespace vx::link::test
