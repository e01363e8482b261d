#include "vx/link/channel_ends.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "vx/link/link.hpp"
#include "vx/link/link_recorders.hpp"  // tests/vx/link
#include "vx/link/ssh_pair.hpp"        // tests/vx/link

namespace vx::link::test {
namespace {

constexpr std::size_t per_turn = channel_ends_t::per_turn;
const std::string channel_type = "ends@vexad.invalid";

// The most of a count that grew between two runs of a handler that posts
// itself again at once: what one turn of the loop did, whichever handler
// did it.
class turn_counter_t {
public:
  turn_counter_t(boost::asio::io_context& io, std::function<std::size_t()> total)
      : io_(io), total_(std::move(total)) {
    boost::asio::post(io_, [this] { on_turn(); });
  }

  std::size_t most_in_a_turn() const { return std::max(most_, total_() - at_last_turn_); }
  void stop() { stopped_ = true; }

private:
  void on_turn() {
    most_ = most_in_a_turn();
    at_last_turn_ = total_();
    if (!stopped_) boost::asio::post(io_, [this] { on_turn(); });
  }

  boost::asio::io_context& io_;
  std::function<std::size_t()> total_;
  std::size_t at_last_turn_ = 0;
  std::size_t most_ = 0;
  bool stopped_ = false;
};

// Runs the loop until `done` holds, then lets the counter go.
void run_until(boost::asio::io_context& io, turn_counter_t& turns, const std::function<bool()>& done) {
  while (!done() && io.run_one() != 0) {
  }
  turns.stop();
  io.restart();
  io.run();
}

// Stands in for a link: an end runs at once when the loop's turn has room,
// else waits here, and the source waits for its turn as a link does.
class source_t final : public channel_ends_t::source_t {
public:
  explicit source_t(channel_ends_t& ends) : ends_(ends) {}

  void add(std::function<void()> end) {
    if (ends_.end_now()) return end();
    waiting_.push_back(std::move(end));
    ends_.wait(*this);
  }

  std::size_t end_some(std::size_t most) override {
    std::size_t ended = 0;
    while (ended < most && !waiting_.empty()) {
      std::function<void()> end = std::move(waiting_.front());
      waiting_.pop_front();
      ++ended;
      end();
    }
    if (!waiting_.empty()) ends_.wait(*this);
    return ended;
  }

  std::size_t waiting() const { return waiting_.size(); }

private:
  channel_ends_t& ends_;
  std::deque<std::function<void()>> waiting_;
};

// Ends added together, by one source or by many (as many links failing in
// one turn each add theirs): every end runs once, each source's in the order
// added, and no turn of the loop runs more than a batch of them.
TEST(channel_ends, ends_added_together_run_a_batch_a_turn) {
  struct case_t {
    std::size_t sources;
    std::size_t ends_each;
    // Of them, run inside the first source's handler.
    std::size_t at_once;
  };
  const case_t cases[] = {
      {1, 1, 1},
      {1, per_turn, per_turn},
      {1, per_turn + 1, per_turn},
      {1, 3 * per_turn + 5, per_turn},
      {8, 100, 100},
      {64, per_turn, per_turn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sources << " sources of " << c.ends_each);
    boost::asio::io_context io;
    channel_ends_t& ends = boost::asio::use_service<channel_ends_t>(io);
    std::deque<source_t> sources;
    std::vector<std::vector<std::size_t>> ran(c.sources);
    std::size_t all_ran = 0;
    std::size_t ran_in_first = 0;
    turn_counter_t turns(io, [&] { return all_ran; });
    for (std::size_t h = 0; h < c.sources; ++h) {
      source_t& source = sources.emplace_back(ends);
      boost::asio::post(io, [&, h] {
        for (std::size_t n = 0; n < c.ends_each; ++n) {
          source.add([&, h, n] {
            ran[h].push_back(n);
            ++all_ran;
          });
        }
        if (h == 0) ran_in_first = all_ran;
      });
    }
    run_until(io, turns, [&] { return all_ran == c.sources * c.ends_each; });
    ASSERT_EQ(all_ran, c.sources * c.ends_each);
    for (const auto& of_source : ran) {
      ASSERT_EQ(of_source.size(), c.ends_each);
      for (std::size_t n = 0; n < c.ends_each; ++n) ASSERT_EQ(of_source[n], n);
    }
    EXPECT_EQ(ran_in_first, c.at_once);
    EXPECT_LE(turns.most_in_a_turn(), per_turn);
    EXPECT_TRUE(ends.idle());
  }
}

// Sources waiting take turns: one with many ends does not keep another's
// waiting until all of its own have run.
TEST(channel_ends, sources_waiting_take_turns) {
  boost::asio::io_context io;
  channel_ends_t& ends = boost::asio::use_service<channel_ends_t>(io);
  source_t many(ends);
  source_t few(ends);
  std::vector<char> ran;
  boost::asio::post(io, [&] {
    for (std::size_t n = 0; n < 4 * per_turn; ++n) many.add([&] { ran.push_back('m'); });
    few.add([&] { ran.push_back('f'); });
  });
  io.run();
  ASSERT_EQ(ran.size(), 4 * per_turn + 1);
  const auto at = std::find(ran.begin(), ran.end(), 'f') - ran.begin();
  EXPECT_EQ(at, static_cast<std::ptrdiff_t>(2 * per_turn)) << "after the turn at once and one of the many's";
}

// An end may end more (a user told of its channel's end ends others): at
// once while the turn has room, else after those waiting.
TEST(channel_ends, ends_added_by_an_end_go_after_those_waiting) {
  boost::asio::io_context io;
  channel_ends_t& ends = boost::asio::use_service<channel_ends_t>(io);
  source_t source(ends);
  std::vector<int> ran;
  turn_counter_t turns(io, [&] { return ran.size(); });
  boost::asio::post(io, [&] {
    for (int n = 0; n < static_cast<int>(per_turn) + 2; ++n) {
      source.add([&, n] {
        ran.push_back(n);
        if (n == 0 || n == static_cast<int>(per_turn)) source.add([&, n] { ran.push_back(1000 + n); });
      });
    }
  });
  run_until(io, turns, [&] { return ran.size() == per_turn + 4; });
  ASSERT_EQ(ran.size(), per_turn + 4);
  EXPECT_EQ(ran[1], 1000) << "at once, within the first";
  EXPECT_EQ(ran.back(), 1000 + static_cast<int>(per_turn));
  EXPECT_LE(turns.most_in_a_turn(), per_turn);
}

// A source that goes while it waits leaves the turns; sources still waiting
// when the loop goes are dropped with it, their ends never run.
TEST(channel_ends, sources_that_go_leave_the_turns) {
  int ran = 0;
  {
    boost::asio::io_context io;
    channel_ends_t& ends = boost::asio::use_service<channel_ends_t>(io);
    source_t staying(ends);
    {
      auto going = std::make_unique<source_t>(ends);
      for (std::size_t n = 0; n < per_turn + 10; ++n) going->add([&] { ++ran; });
      EXPECT_EQ(going->waiting(), 10u);
      staying.add([&] { ran += 1000; });
    }
    EXPECT_FALSE(ends.idle());
    io.run();
    EXPECT_EQ(ran, static_cast<int>(per_turn) + 1000);
    // The room that turn left runs at once; the rest waits, and goes with the loop.
    for (std::size_t n = 0; n < 2 * per_turn; ++n) staying.add([&] { ++ran; });
    EXPECT_EQ(staying.waiting(), per_turn + 1);
  }
  EXPECT_EQ(ran, static_cast<int>(per_turn) + 1000 + static_cast<int>(per_turn) - 1);
}

// A peer's links, each carrying all the channels it may, end together: by
// this node closing them in one turn, or by the peer's process ending. Each
// channel's user hears of it once, and no turn of the loop tells more than a
// batch of them, for all the links together.
TEST(channel_ends, links_ending_together_end_their_channels_a_batch_a_turn) {
  constexpr std::size_t links = 4;
  constexpr std::size_t per_link = link_t::max_channels;
  for (const bool peer_ends : {false, true}) {
    SCOPED_TRACE(peer_ends ? "the peer ends" : "closed here");
    boost::asio::io_context near_io;
    boost::asio::io_context far_io;
    std::vector<std::string> told;
    std::deque<channel_user_t> users;
    std::deque<owner_t> owners;
    std::deque<acceptor_t> acceptors;
    std::vector<std::unique_ptr<link_t>> near;
    std::vector<std::unique_ptr<link_t>> far;
    std::size_t opened = 0;
    for (std::size_t l = 0; l < links; ++l) {
      auto pair = vx::test::make_ssh_pair(near_io, far_io);
      near.push_back(std::make_unique<link_t>(near_io, std::move(pair.client)));
      far.push_back(std::make_unique<link_t>(far_io, std::move(pair.server)));
      near.back()->start(&owners.emplace_back());
      far.back()->start(&owners.emplace_back());
      link_t& accepting = *far.back();
      acceptor_t& acceptor = acceptors.emplace_back(
          [&](const std::string&, const std::string&, link_t::channel_request_t&& request) {
            channel_user_t& user = users.emplace_back("far");
            user.events = &told;
            accepting.accept_channel(std::move(request), "", &user);
          });
      accepting.register_channel_acceptor(channel_type, &acceptor);
      for (std::size_t n = 0; n < per_link; ++n) {
        near.back()->request_channel(channel_type, "", &users.emplace_back("near"),
                                     [&](std::exception_ptr error, boost::asio::const_buffer, link_t::channel_position_t) {
                                       EXPECT_FALSE(error) << describe(error);
                                       ++opened;
                                     });
      }
    }
    vx::test::run_both_until(near_io, far_io, [&] { return opened == links * per_link; });

    if (peer_ends) {
      // Their connections are all gone before this node reads any of it.
      near.clear();
      near_io.restart();
      near_io.poll();
    } else {
      boost::asio::post(far_io, [&] {
        for (auto& link : far) link->close();
      });
    }
    turn_counter_t turns(far_io, [&] { return told.size(); });
    far_io.restart();
    run_until(far_io, turns, [&] { return told.size() == links * per_link; });
    EXPECT_EQ(told.size(), links * per_link);
    EXPECT_LE(turns.most_in_a_turn(), channel_ends_t::per_turn);
    for (auto& link : far) EXPECT_EQ(link->channel_count(), 0u);
    far.clear();
    near.clear();
  }
}

}  // namespace
}  // namespace vx::link::test
