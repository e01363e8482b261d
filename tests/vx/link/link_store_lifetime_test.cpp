// How long stored links live, on a clock the test moves by hand: the idle
// limit after the last use, and the two ways a failed link leaves the store.

#include "vx/link/link_store.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "ssh/error.hpp"
#include "vx/link/channel_message_stream.hpp"
#include "vx/link/link_test_util.hpp"      // tests/vx/link
#include "vx/link/manual_store_clock.hpp"  // tests/vx/link
#include "vx/link/ssh_pair.hpp"            // tests/vx/link

namespace vx::link {
namespace {

using namespace std::chrono_literals;
using test::log_capture_t;
using test::run_until;

// The far end of a stored link: started on its own, it hears how the
// connection ended.
class far_end_t final : public link_t::delegate_t {
public:
  void on_error(std::exception_ptr error) override { this->error = std::move(error); }
  std::exception_ptr error;
};

class link_store_lifetime_test : public ::testing::Test {
protected:
  // A link to a far end over loopback, named after the id; the far end is started.
  std::unique_ptr<link_t> make_link(const std::string& name) {
    auto pair = vx::test::make_ssh_pair(io, io);
    auto near = std::make_unique<link_t>(io, std::move(pair.client));
    near->name = name;
    far_links.push_back(std::make_unique<link_t>(io, std::move(pair.server)));
    far_ends.push_back(std::make_unique<far_end_t>());
    far_links.back()->start(far_ends.back().get());
    return near;
  }

  // Moves the clock and runs what came due.
  void advance(std::chrono::steady_clock::duration step) {
    clock->advance(step);
    test::poll(io);
  }

  std::vector<std::string> store_lines() const {
    std::vector<std::string> result;
    for (const auto& line : log.starting_with("Link store: "))
      result.push_back(std::to_string(line.level) + " " + line.text);
    return result;
  }

  log_capture_t log;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<far_end_t>> far_ends;
  std::vector<std::unique_ptr<link_t>> far_links;
  std::shared_ptr<test::manual_store_clock_t> clock = std::make_shared<test::manual_store_clock_t>(io);
  std::optional<link_store_t> store{std::in_place, io, clock};
};

TEST_F(link_store_lifetime_test, unused_link_goes_at_the_idle_limit_and_the_peer_sees_reason_11) {
  const auto position = store->add(node_id_t(7), make_link("00000007 peer"));
  link_t* link = position->second->link.get();
  int erased = 0;
  position->second->erased_signal.connect([&] {
    ++erased;
    // Still there while the slots run; destroyed in a later turn.
    EXPECT_EQ(link->name, "00000007 peer");
  });

  advance(29s);
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(erased, 0);
  advance(1s);
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(erased, 1);
  EXPECT_EQ(log.count("Link store: link 00000007 peer reached idle time limit; erasing"), 1);
  EXPECT_EQ(log.starting_with("Link store: link 00000007 peer reached").at(0).level, vx::util::log_info);

  // The entry's destruction closes the connection "by application".
  ASSERT_TRUE(run_until(io, [&] { return static_cast<bool>(far_ends[0]->error); }));
  const auto code = vx::util::error_code_of(far_ends[0]->error);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->category(), zt::ssh::disconnect_category());
  EXPECT_EQ(code->value(), static_cast<int>(zt::ssh::disconnect_by_application));
}

// The Part's examples: a use from 10 s to 35 s moves the erasure to 65 s; a
// use from 5 s to 20 s to 50 s. The first expiry at 30 s finds the link in
// use, or used too recently, and does nothing else.
TEST_F(link_store_lifetime_test, last_use_moves_the_erasure) {
  struct case_t {
    const char* name;
    std::chrono::seconds taken;
    std::chrono::seconds released;
    std::chrono::seconds erased;
  };
  const case_t cases[] = {
      {"used across the first expiry", 10s, 35s, 65s},
      {"used and released before the first expiry", 5s, 20s, 50s},
      {"taken and released at once", 0s, 0s, 30s},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const auto position = store->add(node_id_t(1), make_link("L"));
    std::chrono::seconds now = 0s;
    auto to = [&](std::chrono::seconds when) {
      advance(when - now);
      now = when;
    };
    to(c.taken);
    std::optional<link_ref_t> ref(std::in_place, *store, position);
    to(c.released);
    ref.reset();
    to(c.erased - 1s);
    EXPECT_EQ(store->size(), 1u) << "still there at " << now.count() << " s";
    to(c.erased);
    EXPECT_EQ(store->size(), 0u) << "gone at " << now.count() << " s";
    EXPECT_EQ(log.count("Link store: link L reached idle time limit; erasing"), 1);
    test::poll(io);
  }
}

TEST_F(link_store_lifetime_test, links_of_one_id_are_found_oldest_first_and_erased_each_on_its_own) {
  const auto older = store->add(node_id_t(9), make_link("00000009 out"));
  advance(10s);
  const auto younger = store->add(node_id_t(9), make_link("00000009 in"));
  int older_erased = 0;
  int younger_erased = 0;
  older->second->erased_signal.connect([&] { ++older_erased; });
  younger->second->erased_signal.connect([&] { ++younger_erased; });

  ASSERT_TRUE(store->find_live(node_id_t(9)));
  EXPECT_EQ(*store->find_live(node_id_t(9)), older);
  advance(20s);
  EXPECT_EQ(older_erased, 1);
  EXPECT_EQ(younger_erased, 0);
  ASSERT_TRUE(store->find_live(node_id_t(9)));
  EXPECT_EQ(*store->find_live(node_id_t(9)), younger);
  advance(9s);
  EXPECT_EQ(younger_erased, 0);
  advance(1s);
  EXPECT_EQ(younger_erased, 1);
  EXPECT_FALSE(store->find_live(node_id_t(9)));
  EXPECT_EQ(log.count("Link store: link 00000009 out reached idle time limit; erasing"), 1);
  EXPECT_EQ(log.count("Link store: link 00000009 in reached idle time limit; erasing"), 1);
}

// Accepts one channel type on a stored link with a channel message stream
// that holds a reference to the link, as the channel acceptor does.
class stream_acceptor_t final : public link_t::channel_acceptor_delegate_t {
public:
  stream_acceptor_t(boost::asio::io_context& io, link_store_t& store, link_store_t::position_t position)
      : io_(io), store_(store), position_(position) {
    position_->second->link->register_channel_acceptor("test", this);
  }

  void on_channel_request(const std::string&, boost::asio::const_buffer, link_t::channel_request_t&& request) override {
    auto stream = std::make_unique<channel_message_stream_t>(io_, link_ref_t(store_, position_));
    const auto channel = position_->second->link->accept_channel(std::move(request), "", stream.get());
    stream->set_channel(channel);
    streams.push_back(std::move(stream));
  }

  std::vector<std::unique_ptr<channel_message_stream_t>> streams;

private:
  boost::asio::io_context& io_;
  link_store_t& store_;
  link_store_t::position_t position_;
};

class channel_user_t final : public link_t::channel_delegate_t {
public:
  bool on_message(const void*, std::size_t) override { return true; }
  void on_error(std::exception_ptr) override {}
};

// Its only users are channel streams with reads outstanding: told of the
// end first, they let go of the closed link, which goes with the last of
// them; its failure is still reported.
TEST_F(link_store_lifetime_test, failed_link_with_outstanding_reads_goes_with_its_last_user) {
  const auto position = store->add(node_id_t(3), make_link("00000003 peer"));
  stream_acceptor_t acceptor(io, *store, position);
  channel_user_t far_user;
  std::vector<std::exception_ptr> receive_errors;
  for (int i = 0; i < 2; ++i) {
    bool opened = false;
    far_links[0]->request_channel("test", "", &far_user,
                                  [&](std::exception_ptr error, boost::asio::const_buffer, link_t::channel_position_t) {
                                    EXPECT_FALSE(error);
                                    opened = true;
                                  });
    ASSERT_TRUE(run_until(io, [&] { return opened; }));
  }
  ASSERT_EQ(acceptor.streams.size(), 2u);
  for (auto& stream : acceptor.streams) {
    stream->receive([&](std::exception_ptr error, boost::asio::const_buffer) { receive_errors.push_back(error); });
  }
  log.clear();

  // The far end goes away: its destruction disconnects.
  far_links[0].reset();
  ASSERT_TRUE(run_until(io, [&] { return store->size() == 0; }));
  EXPECT_EQ(receive_errors.size(), 2u);
  const std::vector<std::string> lines = store_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "0 Link store: last reference to closed link 00000003 peer lost; erasing");
  EXPECT_EQ(lines[1].rfind("1 Link store: link 00000003 peer: SSH connection", 0), 0u) << lines[1];
  acceptor.streams.clear();
  test::poll(io);
}

// A user that keeps its reference past the failure keeps the entry, but the
// failed link is never handed out; the last release erases it.
TEST_F(link_store_lifetime_test, failed_link_kept_by_a_user_is_not_live_and_goes_with_the_last_reference) {
  const auto position = store->add(node_id_t(4), make_link("00000004 peer"));
  std::optional<link_ref_t> ref(std::in_place, *store, position);
  far_links[0].reset();
  ASSERT_TRUE(run_until(io, [&] { return !position->second->link->is_open(); }));
  EXPECT_EQ(log.starting_with("Link store: link 00000004 peer: SSH connection").size(), 1u);
  EXPECT_EQ(store->size(), 1u);
  EXPECT_FALSE(store->find_live(node_id_t(4)));
  // Neither does the idle limit apply to a link in use.
  advance(60s);
  EXPECT_EQ(store->size(), 1u);

  ref.reset();
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(log.count("Link store: last reference to closed link 00000004 peer lost; erasing"), 1);
  EXPECT_EQ(log.count("Link store: link 00000004 peer is closed and unused; erasing"), 0);
  test::poll(io);
}

TEST_F(link_store_lifetime_test, failed_idle_wait_leaves_the_event_loop_as_timer_error) {
  store->add(node_id_t(5), make_link("L"));
  clock->fail_waits(boost::asio::error::no_memory);
  io.restart();
  try {
    io.poll();
    FAIL() << "no error left the event loop";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), boost::asio::error::no_memory);
    EXPECT_EQ(std::string(error.what()).rfind("timer", 0), 0u) << error.what();
  }
}

// The store's destruction takes every link along without erased signals;
// a reference that outlives it releases nothing.
TEST_F(link_store_lifetime_test, destroying_the_store_closes_every_link) {
  const auto a = store->add(node_id_t(1), make_link("A"));
  store->add(node_id_t(2), make_link("B"));
  int erased = 0;
  a->second->erased_signal.connect([&] { ++erased; });
  auto ref = std::make_unique<link_ref_t>(*store, a);
  store.reset();
  EXPECT_EQ(erased, 0);
  EXPECT_EQ(clock->waits(), 0u);
  ref.reset();
  ASSERT_TRUE(run_until(io, [&] { return far_ends[0]->error && far_ends[1]->error; }));
}

}  // namespace
}  // namespace vx::link
