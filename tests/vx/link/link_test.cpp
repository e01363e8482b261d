/*
 * Drives links against three kinds of peer: another link over loopback TCP, a bare SSH connection
 * that writes raw channel bytes, and a scripted transport whose packets are fed in and inspected
 * by hand. A channel starts with request_channel on one side and is answered through the acceptor
 * registered on the other, with accept_channel or reject_channel; from then on messages and errors
 * land in recorder objects. Over sockets the tests act, run the event loop until a recorder shows
 * the outcome, and then compare. Links keep plain pointers to users, acceptors and owners, so
 * these must outlive them.
 */
#include "vx/link/link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cf/exception.hpp"
#include "ssh/connection.hpp"
#include "ssh/connection_messages.hpp"
#include "ssh/error.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh
#include "support/heap_in_use.hpp"            // tests/support
#include "support/run_ready.hpp"              // tests/support
#include "support/socket_pair.hpp"            // tests/support: frame, frame_header
#include "vx/link/error_category.hpp"
#include "vx/link/link_recorders.hpp"  // tests/vx/link
#include "vx/link/ssh_pair.hpp"        // tests/vx/link

namespace vx::link::test {
namespace {

using namespace std::chrono_literals;
using zt::ssh::connection::channel_t;
using zt::ssh::connection::connection_t;

// Opener and acceptor are matched by this exact string, so registering and requesting both go
// through the constant.
const std::string link_type = "test@vexad.invalid";

// The outcome of one request_channel.
struct request_t {
  // A count rather than a flag, so that a callback made too early shows as 1 where 0 is expected,
  // and one made twice shows as 2.
  int calls = 0;
  std::exception_ptr error;
  std::string reply;
  link_t::channel_position_t position;

  // The returned callback captures `this`, so the request_t must stay where it is until the call
  // has come. A test that passes `events` gets the outcome appended to a list shared with users
  // and owner, which is how the order among them is checked.
  link_t::request_callback_t callback(std::vector<std::string>* events = nullptr) {
    return [this, events](std::exception_ptr e, boost::asio::const_buffer data, link_t::channel_position_t p) {
      ++calls;
      error = e;
      // The reply is copied out here, so the checks made later don't depend on how long the link
      // keeps the buffer.
      reply.assign(static_cast<const char*>(data.data()), data.size());
      position = p;
      if (events) events->push_back("request " + describe(e));
    };
  }
};

// Two started links over loopback TCP: `a` connected, `b` accepted. Users and
// acceptors live in the fixture, before the links, so that links going at the
// end may still call them.
class link_test : public ::testing::Test {
protected:
  void SetUp() override { connect(io, io); }

  // Takes the two loops separately so that a derived fixture can give the peer one of its own. The
  // names show up in the log lines the tests match, and both links are started before any test
  // body runs.
  void connect(boost::asio::io_context& a_io, boost::asio::io_context& b_io) {
    auto pair = vx::test::make_ssh_pair(a_io, b_io);
    a = std::make_unique<link_t>(a_io, std::move(pair.client));
    b = std::make_unique<link_t>(b_io, std::move(pair.server));
    a->name = "A";
    b->name = "B";
    a->start(&owner_a);
    b->start(&owner_b);
  }

  // The helper drives two loops; both sides live on `io` here, so it is passed twice.
  void run_until(const std::function<bool()>& done) { vx::test::run_both_until(io, io, done); }

  // Growing a std::deque at the end leaves references to its elements valid. Links hold pointers
  // to these users while tests go on adding more, which a std::vector would break on reallocation.
  channel_user_t& user(const std::string& name = "channel") { return users.emplace_back(name); }
  acceptor_t& acceptor(acceptor_t::decide_t decide) { return acceptors.emplace_back(std::move(decide)); }

  // An acceptor on `on` that takes every request, giving the channel to a new user.
  acceptor_t& accept_all(link_t& on, std::vector<channel_user_t*>& accepted,
                         std::vector<link_t::channel_position_t>& positions) {
    // Both vectors grow together at each accepted request, so accepted[i] and positions[i] belong
    // to the same channel, numbered in the order of acceptance. The handler keeps references to
    // them, so they have to exist for as long as requests may arrive.
    auto& result = acceptor([this, &on, &accepted, &positions](const std::string&, const std::string&,
                                                               link_t::channel_request_t&& request) {
      auto& far = user("far " + std::to_string(accepted.size()));
      accepted.push_back(&far);
      positions.push_back(on.accept_channel(std::move(request), "", &far));
    });
    on.register_channel_acceptor(link_type, &result);
    return result;
  }

  // A channel from `from` to `to`, accepted there by a new user.
  struct opened_t {
    channel_user_t* near;
    link_t::channel_position_t near_position;
  };
  // Returns only once the opener's callback has run. The confirmation it waits for is sent after
  // the other side has accepted, so with accept_all in place the matching entry in `accepted` is
  // there on return. The local request_t may then go, its callback being done.
  opened_t open(link_t& from, const std::string& label = "near") {
    auto& near = user(label);
    request_t request;
    from.request_channel(link_type, "", &near, request.callback());
    run_until([&] { return request.calls > 0; });
    EXPECT_FALSE(request.error) << describe(request.error);
    return {&near, request.position};
  }

  log_lines_t log;
  // Declared above the links so that it is destroyed after them; the links were built on this
  // loop.
  boost::asio::io_context io;
  std::deque<channel_user_t> users;
  std::deque<acceptor_t> acceptors;
  owner_t owner_a;
  owner_t owner_b;
  std::unique_ptr<link_t> a;
  std::unique_ptr<link_t> b;
};

TEST_F(link_test, channels_open_both_ways_with_request_and_reply_data) {
  struct direction_t {
    link_t* opener;
    link_t* accepting;
    const char* accepting_name;
  };
  // The side that connected and the side that accepted the TCP connection take turns as opener,
  // since neither role may limit who opens channels.
  for (const direction_t d : {direction_t{a.get(), b.get(), "B"}, direction_t{b.get(), a.get(), "A"}}) {
    // "Link A: new channel opened" is logged in both passes, once as opener and once as acceptor;
    // without clearing, the first pass would satisfy the second pass's check.
    log.lines.clear();
    auto& near = user("near");
    auto& far = user("far");
    std::string seen_type;
    std::string seen_data;
    link_t::channel_position_t far_position;
    auto& decide = acceptor([&](const std::string& t, const std::string& data, link_t::channel_request_t&& request) {
      seen_type = t;
      seen_data = data;
      far_position = d.accepting->accept_channel(std::move(request), "reply data", &far);
    });
    const auto registration = d.accepting->register_channel_acceptor(link_type, &decide);

    request_t request;
    d.opener->request_channel(link_type, "request data", &near, request.callback());
    // The outcome comes from the loop, so a caller can finish its own bookkeeping after
    // request_channel before the callback touches it.
    EXPECT_EQ(request.calls, 0) << "never inside request_channel";
    run_until([&] { return request.calls > 0; });
    ASSERT_FALSE(request.error) << describe(request.error);
    EXPECT_EQ(request.reply, "reply data");
    EXPECT_EQ(seen_type, link_type);
    EXPECT_EQ(seen_data, "request data");

    d.opener->send(request.position, "ping");
    run_until([&] { return !far.messages.empty(); });
    EXPECT_EQ(far.messages, std::vector<std::string>{"ping"});
    d.accepting->send(far_position, "pong");
    run_until([&] { return !near.messages.empty(); });
    EXPECT_EQ(near.messages, std::vector<std::string>{"pong"});

    const std::string name = d.accepting_name;
    const std::string opener_name = name == "A" ? "B" : "A";
    EXPECT_TRUE(log.has("0 Link " + name + ": registering channel acceptor for channel " + link_type));
    EXPECT_TRUE(log.has("0 Link " + name + ": channel " + link_type + " request received"));
    EXPECT_TRUE(log.has("0 Link " + name + ": new channel opened"));
    EXPECT_TRUE(log.has("0 Link " + opener_name + ": new channel opened"));
    // The acceptor's handler refers to variables of this pass of the loop, so its registration has
    // to end before they do.
    d.accepting->unregister_channel_acceptor(registration);
    EXPECT_TRUE(log.has("0 Link " + name + ": unregistering channel acceptor for channel " + link_type));
  }
  EXPECT_TRUE(owner_a.errors.empty());
  EXPECT_TRUE(owner_b.errors.empty());
}

TEST_F(link_test, a_type_without_acceptor_is_refused_with_reason_1) {
  auto& near = user();
  request_t request;
  a->request_channel("nope", "data", &near, request.callback());
  run_until([&] { return request.calls > 0; });
  // The text is the error code's own message: the refusal carries an empty description on the
  // wire, as the scripted-transport test of an unknown type shows.
  EXPECT_EQ(describe(request.error), "Open channel:1 administratively prohibited");
  EXPECT_TRUE(log.has("0 Link B: channel nope request received"));
  EXPECT_TRUE(log.has("0 Link B: no channel acceptors are registered for channel nope; rejecting"));
  EXPECT_EQ(a->channel_count(), 0u);
  EXPECT_EQ(b->channel_count(), 0u);
  // A refused open is reported through the callback alone; the user given with it never had a
  // channel and hears nothing.
  EXPECT_TRUE(near.errors.empty());
}

TEST_F(link_test, a_rejection_reaches_the_opener_with_its_reason_and_text) {
  struct case_t {
    const char* name;
    std::exception_ptr error;
    // What the opener sees shows which family the code came back in: "Open VexaD channel" for the
    // link's own codes, "Open channel" for the SSH reasons.
    std::string at_opener;
    std::string logged;
  };
  // Three rules are at work. A code of either known family keeps its number, and without a text
  // its own message is used. Any other exception becomes reason 1, with what() as the text if
  // there is one: runtime_error("boom") gives "Open channel:1 boom", while the thrown int 42 gives
  // the default message. Reason 0 means success in an open callback, so it is replaced by 1 and
  // keeps its text: "Open channel:1 zero".
  const case_t cases[] = {
      {"link code 2 with a text", util::make_exception_ptr(make_error_code(2), "T"), "Open VexaD channel:2 T",
       "0 Link B: channel request rejected: T"},
      {"link code 2 alone", util::make_exception_ptr(make_error_code(2)),
       "Open VexaD channel:2 incompatible protocol versions",
       "0 Link B: channel request rejected: incompatible protocol versions"},
      {"link code 1", util::make_exception_ptr(make_error_code(1)),
       "Open VexaD channel:1 channel type specific data invalid",
       "0 Link B: channel request rejected: channel type specific data invalid"},
      {"RFC reason 4", util::make_exception_ptr(zt::ssh::make_open_channel_error_code(4), "full"),
       "Open channel:4 full", "0 Link B: channel request rejected: full"},
      {"standard exception", std::make_exception_ptr(std::runtime_error("boom")), "Open channel:1 boom",
       "0 Link B: channel request rejected: boom"},
      {"not a standard exception", std::make_exception_ptr(42), "Open channel:1 administratively prohibited",
       "0 Link B: channel request rejected"},
      {"reason 0 would open it", util::make_exception_ptr(zt::ssh::make_open_channel_error_code(0), "zero"),
       "Open channel:1 zero", "0 Link B: channel request rejected: zero"},
  };
  // One acceptor serves all cases: its handler reads `next` by reference when the request arrives,
  // so setting it before each request_channel is enough.
  std::exception_ptr next;
  auto& refuse = acceptor([&](const std::string&, const std::string&, link_t::channel_request_t&& request) {
    b->reject_channel(std::move(request), next);
  });
  b->register_channel_acceptor(link_type, &refuse);
  for (const case_t& c : cases) {
    log.lines.clear();
    next = c.error;
    auto& near = user();
    request_t request;
    a->request_channel(link_type, "", &near, request.callback());
    run_until([&] { return request.calls > 0; });
    EXPECT_EQ(describe(request.error), c.at_opener) << c.name;
    EXPECT_TRUE(log.has(c.logged)) << c.name;
    EXPECT_EQ(request.reply, "") << c.name;
  }
  EXPECT_EQ(a->channel_count(), 0u);
  EXPECT_EQ(b->channel_count(), 0u);
}

TEST_F(link_test, a_second_acceptor_for_a_type_leaves_the_first) {
  std::vector<channel_user_t*> accepted;
  std::vector<link_t::channel_position_t> positions;
  auto& first = accept_all(*b, accepted, positions);
  auto& second = acceptor([](const std::string&, const std::string&, link_t::channel_request_t&&) {});
  // Registering a type that is taken returns the position of the existing entry, as the next check
  // shows, and changes nothing. Unregistering through this value therefore removes the first
  // acceptor, after which the type is refused like an unknown one.
  const auto registration = b->register_channel_acceptor(link_type, &second);
  EXPECT_EQ(registration->second, &first);
  open(*a);
  EXPECT_EQ(first.requests, 1);
  EXPECT_EQ(second.requests, 0);
  b->unregister_channel_acceptor(registration);
  request_t request;
  a->request_channel(link_type, "", &user(), request.callback());
  run_until([&] { return request.calls > 0; });
  EXPECT_EQ(describe(request.error), "Open channel:1 administratively prohibited");
}

TEST_F(link_test, the_largest_message_crosses_and_a_larger_one_ends_only_its_channel) {
  std::vector<channel_user_t*> accepted;
  std::vector<link_t::channel_position_t> positions;
  accept_all(*b, accepted, positions);
  const opened_t one = open(*a, "one");
  const opened_t two = open(*a, "two");

  // 67108864 is 64 * 1024 * 1024, the largest size allowed. The distinct first and last bytes make
  // a shifted message differ from the original.
  std::string largest(67108864, 'z');
  largest.front() = '<';
  largest.back() = '>';
  a->send(one.near_position, largest);
  run_until([&] { return !accepted[0]->messages.empty(); });
  ASSERT_EQ(accepted[0]->messages[0].size(), largest.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings on a mismatch.
  EXPECT_TRUE(accepted[0]->messages[0] == largest);
  largest.clear();
  // clear() alone keeps the capacity; shrink_to_fit() asks for the 64 MiB back before the next
  // message of that size is built.
  largest.shrink_to_fit();
  accepted[0]->messages.clear();

  // One byte over the limit. The sender refuses it by itself, so its own user gets the size error,
  // while the peer receives no part of a message and only sees the channel closed.
  a->send(two.near_position, std::string(67108865, 'o'));
  run_until([&] { return !two.near->errors.empty(); });
  EXPECT_EQ(two.near->errors, std::vector<std::string>{"Message size is too big to send: 67108865"});
  run_until([&] { return !accepted[1]->errors.empty(); });
  EXPECT_EQ(accepted[1]->errors, std::vector<std::string>{"SSH:21 Channel has been closed"});
  EXPECT_TRUE(accepted[1]->messages.empty());

  // The other channel and the link carry on.
  a->send(one.near_position, "still here");
  run_until([&] { return !accepted[0]->messages.empty(); });
  EXPECT_EQ(accepted[0]->messages, std::vector<std::string>{"still here"});
  EXPECT_TRUE(a->is_open());
  EXPECT_TRUE(owner_a.errors.empty());
  EXPECT_TRUE(owner_b.errors.empty());
}

TEST_F(link_test, sends_queued_during_a_write_leave_in_order) {
  std::vector<channel_user_t*> accepted;
  std::vector<link_t::channel_position_t> positions;
  accept_all(*b, accepted, positions);
  const opened_t one = open(*a);
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    // Lengths run from 0 to 49 * 997 = 48853 bytes, so an empty message and ones of many sizes
    // share the queue. The letters repeat after 26, but the lengths never do, so any swap or merge
    // of two messages shows in the comparison.
    sent.push_back(std::string(static_cast<std::size_t>(i) * 997, static_cast<char>('a' + i % 26)));
    a->send(one.near_position, sent.back());
  }
  run_until([&] { return accepted[0]->messages.size() == sent.size(); });
  EXPECT_EQ(accepted[0]->messages, sent);
}

TEST_F(link_test, the_peer_closing_a_channel_ends_it_once) {
  std::vector<channel_user_t*> accepted;
  std::vector<link_t::channel_position_t> positions;
  accept_all(*b, accepted, positions);
  const opened_t one = open(*a);
  const opened_t two = open(*a, "two");
  EXPECT_EQ(b->channel_count(), 2u);
  b->close_channel(positions[0]);
  EXPECT_TRUE(log.has("0 Link B: closing channel"));
  run_until([&] { return !one.near->errors.empty(); });
  // The wait above ends at the first error. Running what else is ready gives a second report of
  // the same close the chance to appear before the list is compared.
  io.restart();
  io.poll();
  EXPECT_EQ(one.near->errors, std::vector<std::string>{"SSH:21 Channel has been closed"});
  EXPECT_TRUE(accepted[0]->errors.empty()) << "close_channel calls nobody back";
  EXPECT_EQ(a->channel_count(), 1u);
  EXPECT_EQ(b->channel_count(), 1u);
  a->send(two.near_position, "fine");
  run_until([&] { return !accepted[1]->messages.empty(); });
}

TEST_F(link_test, a_user_letting_go_still_gets_its_queued_messages_out) {
  std::vector<channel_user_t*> accepted;
  std::vector<link_t::channel_position_t> positions;
  accept_all(*b, accepted, positions);
  const opened_t one = open(*a);
  std::vector<std::string> sent;
  for (char c : {'x', 'y', 'z'}) {
    // Each message is 1 MiB, so the data is still queued when the user lets go and the channel has
    // something to drain.
    sent.emplace_back(1 << 20, c);
    a->send(one.near_position, sent.back());
  }
  // From here on `near` is not called again, though the channel lives until its queue has gone
  // out. The peer therefore gets all three messages first and the close only afterwards.
  a->close_channel_when_sent(one.near_position);
  EXPECT_EQ(a->channel_count(), 1u) << "still draining";
  // Data arriving on a draining channel is dropped; the check below that one.near has no messages
  // depends on this send.
  b->send(positions[0], "ignored by a user that has gone");
  run_until([&] { return !accepted[0]->errors.empty(); });
  EXPECT_EQ(accepted[0]->messages, sent);
  EXPECT_EQ(accepted[0]->errors, std::vector<std::string>{"SSH:21 Channel has been closed"});
  EXPECT_EQ(a->channel_count(), 0u);
  EXPECT_TRUE(one.near->messages.empty());
  EXPECT_TRUE(one.near->errors.empty());
}

TEST_F(link_test, a_draining_channel_goes_quietly_with_its_link) {
  std::vector<channel_user_t*> accepted;
  std::vector<link_t::channel_position_t> positions;
  accept_all(*b, accepted, positions);
  const opened_t one = open(*a);
  // Queued just before the link closes, so the channel is still draining at that moment. Having
  // let go already, its user is not told that the rest was cut off; the peer's user does get an
  // error.
  a->send(one.near_position, std::string(4 << 20, 'd'));
  a->close_channel_when_sent(one.near_position);
  a->close();
  run_until([&] { return !accepted[0]->errors.empty(); });
  EXPECT_TRUE(one.near->errors.empty());
  EXPECT_FALSE(a->is_open());
  // The link is destroyed first and the loop run afterwards, so that handlers still queued for it
  // have to cope with its being gone.
  a.reset();
  io.restart();
  io.poll();
}

// Most of a node's channels are idle: a channel that has carried messages
// both ways and fallen idle again holds what it held when new, its buffers
// given back, and the link's count of what its channels hold is back to
// nothing.
TEST_F(link_test, a_channel_that_carried_messages_holds_no_more_once_idle) {
  constexpr std::size_t channels = 32;
  std::vector<channel_user_t*> accepted;
  std::vector<link_t::channel_position_t> positions;
  accept_all(*b, accepted, positions);
  const std::string message(40000, 'm');
  // Passes one message in each direction. The recorders are then emptied by swapping with a new
  // vector, since clear() would keep their storage and it would count as heap held by the channel.
  const auto carry = [&](const opened_t& near, std::size_t far) {
    a->send(near.near_position, message);
    run_until([&] { return !accepted[far]->messages.empty(); });
    b->send(positions[far], message);
    run_until([&] { return !near.near->messages.empty(); });
    std::vector<std::string>().swap(accepted[far]->messages);
    std::vector<std::string>().swap(near.near->messages);
  };
  // Zero buffered bytes on both sides says the queues are empty, but handlers that give memory
  // back may still be waiting; run_ready lets them finish before the heap is measured.
  const auto settle = [&] {
    run_until([&] { return a->buffered_bytes() == 0 && b->buffered_bytes() == 0; });
    vx::test::run_ready(io);
  };
  // First a channel of its own, so that the connection's buffers have grown
  // to what such a message takes.
  carry(open(*a), 0);
  std::vector<opened_t> idle;
  for (std::size_t n = 0; n < channels; ++n) idle.push_back(open(*a));
  settle();
  // Measured with all 32 channels open and unused, so the cost of a channel as such is in the
  // baseline and only what carrying messages adds is left.
  const std::size_t heap_idle = vx::test::heap_in_use();
  // Entry 0 of `accepted` and `positions` is the warm-up channel, so idle[n] has its far side at n
  // + 1.
  for (std::size_t n = 0; n < channels; ++n) carry(idle[n], n + 1);
  settle();
  // A message's buffers would hold tens of kilobytes a channel; the links
  // themselves may keep a few hundred bytes more, once, and each side of a
  // channel that became busy has its place in its pool's index of what
  // parties hold (its wider window counts there).
  const double more_a_channel =
      (static_cast<double>(vx::test::heap_in_use()) - static_cast<double>(heap_idle)) / channels;
  // The bound allows 32 * 256 = 8192 bytes of growth in total. A single 40000-byte buffer kept by
  // one channel would already add 1250 bytes to the average and fail. The figures are subtracted
  // as doubles because the heap may also have shrunk, which would wrap in size_t.
  EXPECT_LT(more_a_channel, 256);
  EXPECT_EQ(a->buffered_bytes(), 0u);
  EXPECT_EQ(b->buffered_bytes(), 0u);
}

TEST_F(link_test, a_closed_link_fails_new_requests_later) {
  a->close();
  EXPECT_FALSE(a->is_open());
  request_t request;
  a->request_channel(link_type, "", &user(), request.callback());
  // Even with the link already closed the failure is not delivered inside the call, so callers
  // meet one order of events whatever the link's state.
  EXPECT_EQ(request.calls, 0);
  run_until([&] { return request.calls > 0; });
  EXPECT_EQ(describe(request.error), "SSH:19 SSH connection: " + zt::ssh::make_error_code(zt::ssh::canceled).message());
  run_until([&] { return !owner_b.errors.empty(); });
  // Only the peer hears of a deliberate close, as a disconnect by the application; the owner that
  // called close() gets no error for it.
  EXPECT_EQ(owner_b.errors, std::vector<std::string>{"Disconnect:11 SSH connection: Disconnected: disconnected by application"});
  EXPECT_TRUE(owner_a.errors.empty()) << "the link closed itself";
}

// The accepting peer on a loop of its own that the test can stop running.
class link_two_loops_test : public link_test {
protected:
  // Replaces the base set-up rather than adding to it, so just one pair of links is made, with `b`
  // on the second loop.
  void SetUp() override { connect(io, io_b); }
  // The links go before the peer's loop does.
  void TearDown() override {
    // The links are members of the base class and would otherwise be destroyed after `io_b`, which
    // belongs to this derived class. `b` must not outlive its loop, so both are released here.
    a.reset();
    b.reset();
  }
  void run_both_until(const std::function<bool()>& done) { vx::test::run_both_until(io, io_b, done); }
  // The peer is frozen: only this side's loop runs.
  void run_alone_until(const std::function<bool()>& done) {
    // Passing `io` twice leaves `io_b` untouched. The ceiling is 20 seconds because the link takes
    // at least 3 seconds to give up on a silent peer.
    vx::test::run_both_until(io, io, done, std::chrono::seconds(20));
  }

  // The inherited open() runs `io` only; here the acceptor sits on `io_b`, so both loops must turn
  // for the open to be answered.
  opened_t open_both(link_t& from, const std::string& label) {
    auto& near = user(label);
    request_t request;
    from.request_channel(link_type, "", &near, request.callback());
    run_both_until([&] { return request.calls > 0; });
    EXPECT_FALSE(request.error) << describe(request.error);
    return {&near, request.position};
  }

  boost::asio::io_context io_b;
};

TEST_F(link_two_loops_test, a_destroyed_link_aborts_its_pending_request_later) {
  request_t request;
  a->request_channel(link_type, "", &user(), request.callback());
  // The peer's loop has not run since the request, so no answer can arrive first. The destructor
  // may not call back itself: the abort is queued on `io`, which is why the count is still 0 below
  // and becomes 1 after poll().
  a.reset();
  EXPECT_EQ(request.calls, 0);
  io.restart();
  io.poll();
  EXPECT_EQ(request.calls, 1);
  EXPECT_EQ(describe(request.error), "Operation aborted");
}

TEST_F(link_two_loops_test, a_silent_peer_fails_channels_requests_and_owner_in_order) {
  std::vector<std::string> events;
  std::vector<channel_user_t*> accepted;
  std::vector<link_t::channel_position_t> positions;
  accept_all(*b, accepted, positions);
  const opened_t between = open_both(*a, "between");
  const opened_t reading1 = open_both(*a, "reading1");
  const opened_t reading2 = open_both(*a, "reading2");
  // Attached only after the channels are open, so the shared list starts with the failure and
  // holds nothing from the set-up.
  for (auto* u : {between.near, reading1.near, reading2.near}) u->events = &events;
  owner_a.events = &events;

  // One channel is left between two reads: its next read is held.
  a->pause_receive(between.near_position);
  b->send(positions[0], "last");
  run_both_until([&] { return !between.near->messages.empty(); });

  request_t pending;
  // The peer's loop no longer runs, so this request stays open until the link fails and shows
  // where requests come in the order of reports.
  a->request_channel(link_type, "", &user(), pending.callback(&events));
  const auto started = std::chrono::steady_clock::now();
  run_alone_until([&] { return !owner_a.errors.empty(); });
  const auto took = std::chrono::steady_clock::now() - started;
  // Guards against passing for another reason: a connection that broke at once would give the same
  // errors without any silence having been waited out.
  EXPECT_GE(took, 3s);

  const std::string lost = "Disconnect:10 Disconnected: connection lost";
  const std::string link_lost = "Disconnect:10 SSH connection: Disconnected: connection lost";
  // Each in the order its channel opened; one between two reads hears the link's error.
  EXPECT_EQ(events, (std::vector<std::string>{"between " + link_lost, "reading1 " + lost, "reading2 " + lost,
                                              "request " + link_lost, "owner " + link_lost}));
  EXPECT_FALSE(a->is_open());
  EXPECT_EQ(a->channel_count(), 0u);
  EXPECT_EQ(pending.calls, 1);
}

// A link whose peer is the bare connection layer, which writes whatever the test wants.
class link_raw_peer_test : public ::testing::Test, private connection_t::delegate_t {
protected:
  // The server end is not wrapped in a link. The fixture itself is its delegate, so the test
  // controls each byte sent on a channel, including framing that link_t would not produce.
  void SetUp() override {
    auto pair = vx::test::make_ssh_pair(io, io);
    a = std::make_unique<link_t>(io, std::move(pair.client));
    a->name = "A";
    a->start(&owner_a);
    raw = std::move(pair.server);
    raw->start(this);
  }

  // Every request from the link must be answered through `reply`; these tests open channels from
  // the raw side, so refusing is enough.
  void on_channel_request(const std::string&, boost::asio::const_buffer, connection_t::channel_reply_t reply) override {
    reply(zt::ssh::open_administratively_prohibited, "", "", {});
  }
  void on_global_request(const std::string&, boost::asio::const_buffer, connection_t::global_reply_t reply) override {
    reply(false, "");
  }
  void on_output_drained() override {}
  void on_error(const boost::system::error_code& error) override { raw_errors.push_back(error); }

  void run_until(const std::function<bool()>& done) { vx::test::run_both_until(io, io, done); }

  // Opens a channel from the raw side and waits for the answer. Reason 0 means opened, and
  // ownership of the channel passes to the caller. The callback refers to locals, so the function
  // must not return before `done` is set.
  std::unique_ptr<channel_t> open_raw() {
    std::unique_ptr<channel_t> channel;
    bool done = false;
    raw->open_channel({link_type, "", {}}, [&](unsigned reason, std::string, boost::asio::const_buffer,
                                          std::unique_ptr<channel_t> c) {
      done = true;
      EXPECT_EQ(reason, 0u);
      channel = std::move(c);
    });
    run_until([&] { return done; });
    return channel;
  }

  // A write may take only part of the bytes, for instance as much as the peer's window admits, so
  // the rest is offered again from `written` on. Waiting for each completion before the next write
  // also keeps `bytes` alive while the connection reads from it.
  void write_raw(channel_t& channel, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      bool done = false;
      channel.async_write_some({boost::asio::buffer(bytes.data() + written, bytes.size() - written)},
                               [&](boost::system::error_code ec, std::size_t n) {
                                 EXPECT_FALSE(ec) << ec.message();
                                 written += n;
                                 done = true;
                               });
      run_until([&] { return done; });
    }
  }

  log_lines_t log;
  boost::asio::io_context io;
  std::deque<channel_user_t> users;
  owner_t owner_a;
  std::vector<boost::system::error_code> raw_errors;
  // Declared before the link, so the raw connection is destroyed after it, and the list its errors
  // are recorded in goes later still.
  std::unique_ptr<connection_t> raw;
  std::unique_ptr<link_t> a;
};

TEST_F(link_raw_peer_test, a_length_above_the_limit_ends_only_that_channel) {
  std::vector<link_t::channel_position_t> positions;
  auto& take = users.emplace_back("taken");
  auto& other = users.emplace_back("other");
  // The first channel accepted gets `take`; the handler then switches to `other`, so the order of
  // the two open_raw() calls decides which user belongs to which channel.
  channel_user_t* next = &take;
  acceptor_t accept([&](const std::string&, const std::string&, link_t::channel_request_t&& request) {
    positions.push_back(a->accept_channel(std::move(request), "", next));
    next = &other;
  });
  a->register_channel_acceptor(link_type, &accept);
  auto bad = open_raw();
  auto good = open_raw();
  ASSERT_TRUE(bad && good);
  EXPECT_EQ(a->channel_count(), 2u);

  // One valid frame, then a header announcing 67108865 bytes, one more than allowed, followed by
  // only three. The link has to judge by the header alone: the body never arrives, so waiting for
  // it would hang. The frame before it must still be delivered.
  write_raw(*bad, vx::test::frame("fine") + vx::test::frame_header(67108865) + "xyz");
  run_until([&] { return !take.errors.empty(); });
  EXPECT_EQ(take.messages, std::vector<std::string>{"fine"});
  EXPECT_EQ(take.errors, std::vector<std::string>{"Received message size is too big: 67108865"});
  EXPECT_EQ(a->channel_count(), 1u);

  // The peer sees its channel closed; the other channel and the link go on.
  char byte;
  boost::system::error_code end;
  bool ended = false;
  // The link ended the channel on its side; the raw side learns of it through a read that
  // completes with channel_closed. `byte`, `end` and `ended` are written by the pending read, so
  // the wait below has to finish before they go.
  bad->async_read_some(&byte, 1, [&](boost::system::error_code ec, std::size_t) {
    end = ec;
    ended = true;
  });
  run_until([&] { return ended; });
  EXPECT_EQ(end, zt::ssh::make_error_code(zt::ssh::channel_closed));

  write_raw(*good, vx::test::frame("other one"));
  run_until([&] { return !other.messages.empty(); });
  EXPECT_EQ(other.messages, std::vector<std::string>{"other one"});
  EXPECT_TRUE(a->is_open());
  EXPECT_TRUE(owner_a.errors.empty());
  bad.reset();
  good.reset();
  // The link holds a pointer to the local acceptor, so it is destroyed while `accept` still
  // exists.
  a.reset();
}

TEST_F(link_raw_peer_test, an_empty_message_is_handed_over_at_once) {
  auto& take = users.emplace_back("taken");
  acceptor_t accept([&](const std::string&, const std::string&, link_t::channel_request_t&& request) {
    a->accept_channel(std::move(request), "", &take);
  });
  a->register_channel_acceptor(link_type, &accept);
  auto channel = open_raw();
  // The frame is a header with length 0 and no body. No further byte will come, so the message has
  // to be delivered on the header alone and not by a following read.
  write_raw(*channel, vx::test::frame(""));
  run_until([&] { return !take.messages.empty(); });
  EXPECT_EQ(take.messages, std::vector<std::string>{""});
  channel.reset();
  a.reset();
}

TEST_F(link_raw_peer_test, global_requests_are_refused) {
  std::vector<bool> replies;
  // The peer gets an explicit refusal rather than silence, so its callback runs with `success`
  // false.
  raw->send_global_request("anything@vexad.invalid", {}, [&](bool success, boost::asio::const_buffer) {
    replies.push_back(success);
  });
  run_until([&] { return !replies.empty(); });
  EXPECT_EQ(replies, std::vector<bool>{false});
  a.reset();
}

// A link over a scripted transport: what goes on the wire, and when.
class link_wire_test : public ::testing::Test {
protected:
  using fake_transport_t = zt::ssh::test::fake_transport_layer_t;

  // Builds the link on a transport that only records what is sent and accepts payloads by hand.
  // `state` is shared with the transport, so the test can still read it after the link is gone.
  // The delegate is taken after start(), and tests fail the connection by calling its on_error.
  void SetUp() override {
    auto connection = std::make_unique<connection_t>(io, std::make_unique<fake_transport_t>(state));
    link = std::make_unique<link_t>(io, std::move(connection));
    link->name = "F";
    link->start(&owner);
    delegate = state->delegate;
  }

  // The payload is handled inside this call: acceptors have run when it returns. Whatever the link
  // puts off to the loop shows only after poll(), and several tests check the two moments
  // separately.
  void deliver(const std::string& payload) { fake_transport_t::deliver(state, payload); }
  void poll() {
    // The loop stops each time it runs out of work, and poll() on a stopped loop does nothing.
    io.restart();
    io.poll();
  }
  // The sent payloads with this message number, without it.
  std::vector<std::string> sent(unsigned char number) const {
    // The first payload byte is the SSH message number: 90 opens a channel, 91 confirms, 92
    // refuses, 94 carries data. The list covers everything sent since the transport was made, so
    // later counts include earlier packets. The cast keeps numbers above 127 from comparing as
    // negative where char is signed.
    std::vector<std::string> result;
    for (const auto& payload : state->sent) {
      if (!payload.empty() && static_cast<unsigned char>(payload[0]) == number) result.push_back(payload.substr(1));
    }
    return result;
  }

  log_lines_t log;
  boost::asio::io_context io;
  // Created with the fixture, since SetUp() hands it to the transport. A test that wants a fresh
  // transport has to replace it before calling SetUp() again.
  std::shared_ptr<fake_transport_t::state_t> state = std::make_shared<fake_transport_t::state_t>();
  zt::ssh::transport::transport_layer_t::delegate_t* delegate = nullptr;
  std::deque<channel_user_t> users;
  owner_t owner;
  std::unique_ptr<link_t> link;
};

TEST_F(link_wire_test, an_unknown_type_is_refused_after_the_handler_returns) {
  // 7 is the peer's number for the channel it wants, and the refusal must be addressed to it, as
  // the recipient check shows.
  deliver(zt::ssh::connection::build_channel_open("nope", 7, 0x30000, 0x8000, "data"));
  // Nothing has been sent when the packet's handler returns; the refusal is put off to the loop
  // and appears after poll().
  EXPECT_TRUE(sent(92).empty());
  poll();
  const auto failures = sent(92);
  ASSERT_EQ(failures.size(), 1u);
  const auto failure = zt::ssh::connection::parse_open_failure(failures[0]);
  EXPECT_EQ(failure.recipient, 7u);
  EXPECT_EQ(failure.reason, 1u);
  EXPECT_EQ(failure.description, "");
}

TEST_F(link_wire_test, a_channel_type_reaches_the_log_escaped) {
  // The type name is chosen by the peer. Its newline is logged as the four characters \x0A, so one
  // request stays one log line and cannot appear as a second one with the link's own prefix.
  deliver(zt::ssh::connection::build_channel_open("evil\nLink F: forged", 7, 0x30000, 0x8000, ""));
  EXPECT_TRUE(log.has("0 Link F: channel evil\\x0ALink F: forged request received"));
  EXPECT_TRUE(log.has("0 Link F: no channel acceptors are registered for channel evil\\x0ALink F: forged; rejecting"));
}

TEST_F(link_wire_test, a_global_request_is_answered_with_failure_later) {
  // `true` asks for an answer, so the link must send one, number 82 for failure, and again only
  // from the loop.
  deliver(zt::ssh::connection::build_global_request("what@vexad.invalid", true, ""));
  EXPECT_TRUE(sent(82).empty());
  poll();
  EXPECT_EQ(sent(82).size(), 1u);
}

TEST_F(link_wire_test, sends_during_a_write_go_together_in_the_next_one) {
  auto& near = users.emplace_back();
  request_t request;
  link->request_channel(link_type, "props", &near, request.callback());
  const auto opens = sent(90);
  ASSERT_EQ(opens.size(), 1u);
  const auto open = zt::ssh::connection::parse_channel_open(opens[0]);
  EXPECT_EQ(open.type, link_type);
  EXPECT_EQ(open.window, idle_window) << "the idle window: wider only once busy";
  EXPECT_EQ(open.max_packet, 49152u);
  EXPECT_EQ(open.data, "props");
  // The window of 1 MiB and packet size of 32 KiB leave ample room for all three messages, so any
  // split seen below comes from timing and not from these limits.
  deliver(zt::ssh::connection::build_open_confirmation(open.sender, 55, 0x100000, 0x8000, "answer"));
  ASSERT_EQ(request.calls, 1);
  ASSERT_FALSE(request.error);
  EXPECT_EQ(request.reply, "answer");

  link->send(request.position, "one");
  link->send(request.position, "two");
  link->send(request.position, "three");
  auto data = sent(94);
  // "one" goes out at once as its own packet and keeps the write busy. "two" and "three" wait
  // until it completes, which takes a turn of the loop, and then leave in a single packet.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(zt::ssh::connection::parse_data(data[0]).data, vx::test::frame("one"));
  poll();
  data = sent(94);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(zt::ssh::connection::parse_data(data[1]).data, vx::test::frame("two") + vx::test::frame("three"));
}

// A list of messages goes out together: in one packet while the window and
// the peer's packet size allow, in several within both otherwise, and the
// rest once the peer opens its window again.
TEST_F(link_wire_test, a_list_of_messages_goes_in_as_few_packets_as_the_window_and_packet_size_allow) {
  struct case_t {
    std::uint32_t window;
    std::uint32_t max_packet;
    // Each framed message takes 64 bytes, 6400 in all. With window 3000 and packets of 1000, three
    // full packets use up the window; the remaining 3400 bytes go as 1000, 1000, 1000 and 400
    // after the adjustment, hence 3 and 4. With the wide window and packets of 1000 it is six full
    // ones and one of 400, hence 7 and 0.
    std::size_t packets_before_adjust;
    std::size_t packets_after_adjust;
  };
  // 100 messages of 60 bytes: 6,400 bytes framed.
  const case_t cases[] = {{0x100000, 0x8000, 1, 0}, {0x100000, 1000, 7, 0}, {3000, 0x8000, 1, 1}, {3000, 1000, 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window << "/" << c.max_packet);
    // The link goes first because it holds pointers to the users cleared next. SetUp() is then
    // called by hand to put a new link on the new state, so packets of the previous case are not
    // counted.
    link.reset();
    users.clear();
    state = std::make_shared<fake_transport_t::state_t>();
    SetUp();
    std::vector<link_t::channel_position_t> positions;
    acceptor_t accept([&](const std::string&, const std::string&, link_t::channel_request_t&& request) {
      positions.push_back(link->accept_channel(std::move(request), "", &users.emplace_back()));
    });
    link->register_channel_acceptor(link_type, &accept);
    deliver(zt::ssh::connection::build_channel_open(link_type, 10, c.window, c.max_packet, ""));
    ASSERT_EQ(positions.size(), 1u);
    std::vector<std::string> messages;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
      // 58 letters, a digit and a dot make 60 bytes. Letter and digit change from one message to
      // the next, so frames out of order would show in the joined bytes.
      messages.push_back(std::string(58, static_cast<char>('a' + i % 26)) + std::to_string(i % 10) + ".");
      expected += vx::test::frame(messages.back());
    }
    link->send(positions[0], messages);
    poll();
    std::string got;
    // Rebuilds `got` from all data packets so far and returns their number, which is why the
    // second check expects the sum of both columns.
    const auto data = [&] {
      got.clear();
      const auto packets = sent(94);
      for (const auto& packet : packets) {
        const auto parsed = zt::ssh::connection::parse_data(packet);
        EXPECT_EQ(parsed.recipient, 10u);
        EXPECT_LE(parsed.data.size(), c.max_packet);
        got += parsed.data;
      }
      return packets.size();
    };
    EXPECT_EQ(data(), c.packets_before_adjust);
    // The cut falls wherever the window ends, even inside a frame: 3000 bytes are 46 whole frames
    // of 64 and 56 bytes of the 47th.
    EXPECT_TRUE(got == expected.substr(0, std::min<std::size_t>(expected.size(), c.window)));
    // Channel 0 is the link's own number for its first channel; 10 is the peer's, which the data
    // packets are addressed to.
    deliver(zt::ssh::connection::build_window_adjust(0, 0x100000));
    poll();
    EXPECT_EQ(data(), c.packets_before_adjust + c.packets_after_adjust);
    EXPECT_TRUE(got == expected);
  }
}

// Frames that came in one packet reach the user in one turn; once none is
// whole at hand, the next read waits for the loop.
TEST_F(link_wire_test, frames_of_one_packet_reach_the_user_in_one_turn) {
  std::vector<channel_user_t*> accepted;
  acceptor_t accept([&](const std::string&, const std::string&, link_t::channel_request_t&& request) {
    accepted.push_back(&users.emplace_back());
    link->accept_channel(std::move(request), "", accepted.back());
  });
  link->register_channel_acceptor(link_type, &accept);
  deliver(zt::ssh::connection::build_channel_open(link_type, 10, 0x30000, 0x8000, ""));
  ASSERT_EQ(accepted.size(), 1u);
  // Lets the channel's first read start, so that the data arriving next meets a waiting read.
  poll();
  // The closing \x05 is the first byte of the next frame's header. The length is sent lowest byte
  // first, so with the three zero bytes delivered later it reads 5, the size of "hello". Until
  // then the header is incomplete and only the three whole frames may be handed over.
  deliver(zt::ssh::connection::build_data(0, 0, vx::test::frame("a") + vx::test::frame("") + vx::test::frame("ccc") + "\x05"));
  // Handlers are run one at a time and the loop stops at the first message, so finding all three
  // then shows that they came in the same turn.
  io.restart();
  while (accepted[0]->messages.empty()) ASSERT_EQ(io.run_one(), 1u);
  EXPECT_EQ(accepted[0]->messages, (std::vector<std::string>{"a", "", "ccc"}));
  // The length is given explicitly because the string begins with zero bytes and would otherwise
  // end up empty.
  deliver(zt::ssh::connection::build_data(0, 0, std::string("\0\0\0hello", 8)));
  poll();
  EXPECT_EQ(accepted[0]->messages, (std::vector<std::string>{"a", "", "ccc", "hello"}));
}

TEST_F(link_wire_test, a_failed_connection_ends_channels_then_requests_then_the_owner) {
  std::vector<std::string> events;
  owner.events = &events;
  std::vector<channel_user_t*> accepted;
  acceptor_t accept([&](const std::string&, const std::string&, link_t::channel_request_t&& request) {
    auto& u = users.emplace_back("ch" + std::to_string(accepted.size()));
    u.events = &events;
    accepted.push_back(&u);
    link->accept_channel(std::move(request), "", &u);
  });
  link->register_channel_acceptor(link_type, &accept);
  deliver(zt::ssh::connection::build_channel_open(link_type, 10, 0x30000, 0x8000, ""));
  deliver(zt::ssh::connection::build_channel_open(link_type, 11, 0x30000, 0x8000, ""));
  ASSERT_EQ(accepted.size(), 2u);
  request_t pending;
  link->request_channel(link_type, "", &users.emplace_back(), pending.callback(&events));

  // ch0 receives a message; its next read waits for the loop.
  deliver(zt::ssh::connection::build_data(0, 0, vx::test::frame("m")));
  // Single steps stop right after "m" is delivered, before ch0 has started its next read; a full
  // poll() would start it. With no read pending, ch0 has to be told by the link, with the "SSH
  // connection:" prefix, while ch1's waiting read fails with the connection's own error.
  io.restart();
  while (accepted[0]->messages.empty()) ASSERT_EQ(io.run_one(), 1u);
  EXPECT_EQ(accepted[0]->messages, std::vector<std::string>{"m"});

  const auto lost = zt::ssh::make_disconnect_error_code(zt::ssh::disconnect_connection_lost);
  // All reports are made inside this call, so the list is compared without running the loop.
  delegate->on_error(zt::ssh::exception_t(lost, zt::ssh::disconnect_connection_lost, ""));
  // Each in the order its channel opened; ch0, between two reads, hears the link's error.
  EXPECT_EQ(events, (std::vector<std::string>{"ch0 Disconnect:10 SSH connection: Disconnected: connection lost",
                                              "ch1 Disconnect:10 Disconnected: connection lost",
                                              "request Disconnect:10 SSH connection: Disconnected: connection lost",
                                              "owner Disconnect:10 SSH connection: Disconnected: connection lost"}));
  EXPECT_FALSE(link->is_open());
  EXPECT_EQ(link->channel_count(), 0u);
  EXPECT_FALSE(state->disconnected) << "nothing goes out on a lost connection";
  poll();
  // The loop has run what was left over and the count is still 4: nobody is told twice.
  EXPECT_EQ(events.size(), 4u);
}

TEST_F(link_wire_test, opens_past_the_channel_cap_are_refused_with_reason_4_and_the_link_stays) {
  acceptor_t accept([&](const std::string&, const std::string&, link_t::channel_request_t&& request) {
    link->accept_channel(std::move(request), "", &users.emplace_back());
  });
  link->register_channel_acceptor(link_type, &accept);
  // The bound is inclusive, so with a limit of 256 this sends 257 opens, numbered 1000 to 1256.
  // Only the last is refused, hence the recipient 1000 + max_channels below.
  for (std::uint32_t i = 0; i <= link_t::max_channels; ++i) {
    deliver(zt::ssh::connection::build_channel_open(link_type, 1000 + i, 0x30000, 0x8000, ""));
  }
  poll();
  EXPECT_EQ(sent(91).size(), link_t::max_channels);
  // The refused open never reached the acceptor: the limit is checked before it is asked.
  EXPECT_EQ(accept.requests, static_cast<int>(link_t::max_channels));
  auto failures = sent(92);
  ASSERT_EQ(failures.size(), 1u);
  auto failure = zt::ssh::connection::parse_open_failure(failures[0]);
  EXPECT_EQ(failure.recipient, 1000 + link_t::max_channels);
  EXPECT_EQ(failure.reason, 4u);
  EXPECT_EQ(failure.description, "resource shortage");
  EXPECT_TRUE(log.has("0 Link F: channel limit of 256 reached; rejecting"));
  EXPECT_TRUE(link->is_open());
  EXPECT_EQ(link->channel_count(), link_t::max_channels);
  EXPECT_TRUE(owner.errors.empty());

  // Once the peer closes one, the next open is taken again; ours too are refused meanwhile.
  request_t ours;
  // The limit counts channels whichever side opens them, so the link's own request fails with the
  // same reason 4.
  link->request_channel(link_type, "", &users.emplace_back(), ours.callback());
  poll();
  ASSERT_EQ(ours.calls, 1);
  EXPECT_EQ(describe(ours.error), "Open channel:4 resource shortage");
  // 97 is the SSH close message, here for the link's channel 0. It frees one place, leaving 255,
  // and the next open brings the confirmations to 257 while the refusals stay at 1.
  deliver(zt::ssh::connection::build_channel_message(97, 0));
  poll();
  EXPECT_EQ(link->channel_count(), link_t::max_channels - 1);
  deliver(zt::ssh::connection::build_channel_open(link_type, 2000, 0x30000, 0x8000, ""));
  poll();
  EXPECT_EQ(sent(91).size(), link_t::max_channels + 1);
  EXPECT_EQ(sent(92).size(), 1u);
}

// The link lets its channels together queue a limited number of bytes to
// send: a send passing it ends that channel only.
TEST_F(link_wire_test, a_channel_whose_sends_pass_the_link_allowance_ends_alone) {
  // 16 << 10 is 16384, the figure in the expected error and log texts. It is far below the window
  // of 1 MiB the peer grants, so the allowance is what stops the send and not flow control.
  constexpr std::size_t limit = 16 << 10;
  link->set_buffer_limit(limit);
  const std::string exceeded = "Link buffer limit of 16384 bytes exceeded";
  std::vector<link_t::channel_position_t> positions;
  std::vector<channel_user_t*> accepted;
  acceptor_t accept([&](const std::string&, const std::string&, link_t::channel_request_t&& request) {
    accepted.push_back(&users.emplace_back("ch" + std::to_string(accepted.size())));
    positions.push_back(link->accept_channel(std::move(request), "", accepted.back()));
  });
  link->register_channel_acceptor(link_type, &accept);
  for (std::uint32_t peer : {10u, 11u}) {
    deliver(zt::ssh::connection::build_channel_open(link_type, peer, 0x100000, 0x8000, ""));
  }
  ASSERT_EQ(accepted.size(), 2u);

  // Channel 0: a send larger than the allowance ends it, later, without a byte sent.
  const std::size_t data_before = sent(94).size();
  link->send(positions[0], std::string(limit + 1, 's'));
  EXPECT_TRUE(accepted[0]->errors.empty()) << "never inside send";
  poll();
  EXPECT_EQ(accepted[0]->errors, std::vector<std::string>{exceeded});
  EXPECT_TRUE(log.has("0 Link F: buffer limit of 16384 bytes reached; ending channel"));
  // The message is turned away whole: no data packet has been added, not even a first part that
  // would have fitted the allowance.
  EXPECT_EQ(sent(94).size(), data_before);

  // Channel 1 and the link go on.
  deliver(zt::ssh::connection::build_data(1, 0, vx::test::frame("still here")));
  poll();
  EXPECT_EQ(accepted[1]->messages, std::vector<std::string>{"still here"});
  EXPECT_EQ(link->channel_count(), 1u);
  EXPECT_TRUE(link->is_open());
  EXPECT_TRUE(owner.errors.empty());
  // The ended channel has given back what it counted, so channel 1 has the full allowance again.
  EXPECT_EQ(link->buffered_bytes(), 0u);
}

TEST_F(link_wire_test, an_acceptor_answering_after_the_connection_ended_changes_nothing) {
  // The request is moved out of the handler to be answered later, as an acceptor may do; by then
  // the connection it belongs to has failed.
  std::optional<link_t::channel_request_t> kept;
  acceptor_t keep([&](const std::string&, const std::string&, link_t::channel_request_t&& request) {
    kept.emplace(std::move(request));
  });
  link->register_channel_acceptor(link_type, &keep);
  deliver(zt::ssh::connection::build_channel_open(link_type, 10, 0x30000, 0x8000, ""));
  ASSERT_TRUE(kept);
  const auto lost = zt::ssh::make_disconnect_error_code(zt::ssh::disconnect_connection_lost);
  delegate->on_error(zt::ssh::exception_t(lost, zt::ssh::disconnect_connection_lost, ""));
  auto& u = users.emplace_back();
  // Accepting too late is no error: it returns the no_channel() position, adds nothing to the
  // count and sends no confirmation. A caller that answers late has to compare with no_channel()
  // before using the position.
  EXPECT_EQ(link->accept_channel(std::move(*kept), "", &u), link->no_channel());
  EXPECT_EQ(link->channel_count(), 0u);
  EXPECT_TRUE(sent(91).empty());
}

}  // namespace
}  // namespace vx::link::test
