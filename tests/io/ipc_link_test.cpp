/*
 * Drives ipc_link_t through a delegate that owns the link and logs its callbacks as text, so that
 * a test can compare whole sequences of events. Most tests put a scripted fake stream under the
 * link: the test pushes messages and errors or holds sends through the script, turns the
 * io_context, and then looks at what the link wrote and reported. The later tests use the framed
 * stream over a socket pair instead, and the last one checks the send total that links of one
 * group share. Completions run only while the io_context is turned, and a context that ran out of
 * work needs restart() before it is run again.
 */
#include "io/ipc_link.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/send_queue_total.hpp"
#include "support/fake_message_stream.hpp"
#include "support/socket_pair.hpp"

namespace {

using vx::io::ipc_link_t;
using vx::test::fake_message_stream_t;

// A codec in miniature: records what the link tells it and, like every codec,
// destroys the link when it fails.
struct codec_t : ipc_link_t::delegate_t {
  // Owned by the delegate, so a reset inside a callback destroys the link while its own code is
  // still on the stack. Several tests do just that.
  std::unique_ptr<ipc_link_t> link;
  std::vector<std::string> events;  // "message:<bytes>" and "error:<text>", in order
  // Kept beside the text because two exception_ptr compare equal only when they refer to the same
  // exception object, which shows that an error was passed on and not rebuilt.
  std::vector<std::exception_ptr> errors;
  // Runs after the message was logged, so a hook that destroys the link or sends more still leaves
  // the message in events.
  std::function<void(const std::string&)> on_message_hook;
  // Cleared by the test that goes on using a link after its error. Otherwise link is null once
  // on_error returns.
  bool destroy_on_error = true;

  void on_message(const void* data, std::uint32_t size) override {
    // Built with the given size, so an empty message gives an empty string and a zero byte does
    // not cut one short.
    std::string bytes(static_cast<const char*>(data), size);
    events.push_back("message:" + bytes);
    if (on_message_hook) on_message_hook(bytes);
  }

  void on_error(std::exception_ptr error) override {
    events.push_back("error:" + vx::util::exception_text(error));
    errors.push_back(error);
    // Comes last because it destroys the object that is making this call; the event and the error
    // are stored by then.
    if (destroy_on_error) link.reset();
  }

  // Fetches the script before the stream moves into the link, which owns it from then on. The
  // script is shared and outlives the stream, so a test can still ask for sends() or destroyed()
  // when the link is gone.
  std::shared_ptr<fake_message_stream_t::script_t> start_fake(boost::asio::io_context& io) {
    auto stream = std::make_unique<fake_message_stream_t>(io.get_executor());
    auto script = stream->script();
    link = std::make_unique<ipc_link_t>(*this, std::move(stream));
    return script;
  }

  // Copies the text into a heap buffer that the link takes over, so the caller's string need not
  // live on. The link has to exist at this point. An empty on_sent means that no callback is
  // wanted.
  void send(const std::string& bytes, std::function<void()> on_sent = {}) {
    auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(data.get(), bytes.data(), bytes.size());
    link->send(std::move(data), static_cast<std::uint32_t>(bytes.size()), std::move(on_sent));
  }
};

using batches_t = std::vector<std::vector<std::string>>;

TEST(ipc_link, first_receive_starts_in_the_constructor) {
  boost::asio::io_context io;
  codec_t codec;
  auto script = codec.start_fake(io);
  // The context has not run yet, so this call can only come from the constructor.
  EXPECT_EQ(script->receive_calls(), 1u);
  EXPECT_TRUE(script->receive_pending());
}

TEST(ipc_link, delivers_messages_in_order_and_receives_again_only_after_each_returned) {
  boost::asio::io_context io;
  codec_t codec;
  auto script = codec.start_fake(io);
  std::vector<std::size_t> receives_during_message;
  // Counts the receives from inside the callback. The first message must see 1, the constructor's
  // own; a link that started its next receive before the callback returned would make the list
  // begin with 2.
  codec.on_message_hook = [&](const std::string&) { receives_during_message.push_back(script->receive_calls()); };
  for (const char* m : {"a", "", "ccc"}) script->push_message(m);
  io.run();
  EXPECT_EQ(codec.events, (std::vector<std::string>{"message:a", "message:", "message:ccc"}));
  EXPECT_EQ(receives_during_message, (std::vector<std::size_t>{1, 2, 3}));
  // The fourth receive waits for a message that never comes. It does not keep run() from
  // returning, so a waiting receive of the fake stream is no work for the context.
  EXPECT_TRUE(script->receive_pending());
}

// Sends that pile up during a write go out together, in order. A gathering
// link writes nothing before the loop turns: what was sent until then goes
// out in one write, and what comes during a write in the next.
TEST(ipc_link, sends_that_pile_up_go_out_together_in_order_and_a_gathering_link_waits_for_the_turn) {
  struct case_t {
    const char* name;
    std::function<void(codec_t&, boost::asio::io_context&)> act;
    // The writes of a link that does not gather (none checked when absent),
    // and of one that does.
    std::optional<batches_t> writes;
    batches_t gathered;
  };
  const case_t cases[] = {
      {"three sends on an idle link",
       [](codec_t& c, boost::asio::io_context&) {
         // Without gathering, the first send finds the link idle and is written at once. 2 and 3
         // come while that write is under way and share the next one.
         c.send("1");
         c.send("2");
         c.send("3");
       },
       batches_t{{"1"}, {"2", "3"}},
       {{"1", "2", "3"}}},
      {"idle again after each write",
       [](codec_t& c, boost::asio::io_context& io) {
         c.send("1");
         io.run();
         // Needed because a context that ran out of work stays stopped, and the later run() would
         // return without doing anything.
         io.restart();
         c.send("2");
         c.send("3");
         c.send("4");
       },
       batches_t{{"1"}, {"2"}, {"3", "4"}},
       {{"1"}, {"2", "3", "4"}}},
      {"sends from on_sent join what is queued, or go in the next write",
       [](codec_t& c, boost::asio::io_context&) {
         // This on_sent runs when the write that carried 1 is done. Without gathering, 2 and 3 are
         // still queued then, so 4 and 5 join them in one write. A gathering link has already sent
         // 1, 2 and 3 together, which leaves 4 and 5 for the second write.
         c.send("1", [&c] {
           c.send("4");
           c.send("5");
         });
         c.send("2");
         c.send("3");
       },
       batches_t{{"1"}, {"2", "3", "4", "5"}},
       {{"1", "2", "3"}, {"4", "5"}}},
      {"a send of a later handler of the same turn joins the write",
       [](codec_t& c, boost::asio::io_context& io) {
         // Both handlers are queued before either send is made, so whatever the link queues during
         // the first send comes behind the second handler and finds both messages.
         boost::asio::post(io, [&c] { c.send("1"); });
         boost::asio::post(io, [&c] { c.send("2"); });
       },
       std::nullopt,
       {{"1", "2"}}},
  };
  for (const bool gathering : {false, true}) {
    for (const auto& c : cases) {
      // This also guards the dereference of c.writes further down, which needs a value whenever
      // the link does not gather.
      if (!gathering && !c.writes) continue;
      boost::asio::io_context io;
      codec_t codec;
      auto script = codec.start_fake(io);
      if (gathering) codec.link->gather_turns();
      c.act(codec, io);
      // A case with several gathered writes may have run the context inside act, as the second one
      // does, so only a case with a single write can demand that nothing is written yet.
      if (gathering)
        EXPECT_TRUE(script->sends().empty() || c.gathered.size() > 1) << c.name << ": written inside send";
      io.run();
      EXPECT_EQ(script->sends(), gathering ? c.gathered : *c.writes) << c.name << (gathering ? ", gathering" : "");
      EXPECT_TRUE(codec.events.empty()) << c.name;
    }
  }
}

// A gathering link goes on gathering while each turn brings more, up to
// gather_enough messages or gather_most_turns turns; a lone message waits
// one turn.
TEST(ipc_link, a_gathering_link_writes_once_a_turn_brings_no_more_or_enough_wait) {
  constexpr std::size_t enough = ipc_link_t::gather_enough;
  constexpr std::size_t most_turns = ipc_link_t::gather_most_turns;
  struct case_t {
    const char* name;
    // The number of messages each turn sends, first turn first; writes holds the expected number
    // of messages in each write.
    std::vector<std::size_t> sends_per_turn;
    std::vector<std::size_t> writes;
  };
  // With {2, 3} the second turn brings more and the third nothing, so one write takes all 5. The
  // long case sends 2 * most_turns + 3 messages, one a turn: a write takes the message that starts
  // the wait and one for each of most_turns turns, which gives most_turns + 1 twice and leaves 1.
  const case_t cases[] = {
      {"one message alone", {1}, {1}},
      {"one turn's messages", {5}, {5}},
      {"more in the next turn, then none", {2, 3}, {5}},
      {"enough at once", {enough + 4}, {enough + 4}},
      {"enough after two turns", {enough / 2, enough / 2, 1}, {enough, 1}},
      // Waits no longer than the most turns however they keep coming; what
      // comes meanwhile goes in the next write.
      {"one a turn for long", std::vector<std::size_t>(2 * most_turns + 3, 1), {most_turns + 1, most_turns + 1, 1}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    codec_t codec;
    auto script = codec.start_fake(io);
    codec.link->gather_turns();
    std::size_t turn = 0, serial = 0;
    // Each turn's sends come from a handler queued before the link's next
    // look, as a turn's completions come before what that turn posts.
    std::function<void()> produce = [&] {
      // Taken before turn moves on, since it picks this turn's count of sends.
      const std::size_t now = turn;
      if (++turn < c.sends_per_turn.size()) boost::asio::post(io, produce);
      for (std::size_t i = 0; i < c.sends_per_turn[now]; ++i) codec.send(std::to_string(serial++));
    };
    // The first turn's sends are made right here, outside the loop; the later ones come from
    // posted handlers.
    produce();
    io.run();
    std::vector<std::size_t> writes;
    // Runs on across the batches. The messages are numbered as they are sent, so a lost, doubled
    // or reordered frame breaks the comparison, and the final check against serial shows that none
    // was left behind.
    std::size_t next = 0;
    for (const auto& batch : script->sends()) {
      writes.push_back(batch.size());
      for (const auto& frame : batch) EXPECT_EQ(frame, std::to_string(next++)) << c.name;
    }
    EXPECT_EQ(writes, c.writes) << c.name;
    EXPECT_EQ(next, serial) << c.name;
  }
}

// A gathering link that goes, or fails, while its write is due writes
// nothing and runs no on_sent.
TEST(ipc_link, a_gathering_link_gone_or_failed_before_its_write_sends_nothing) {
  for (const bool fail : {false, true}) {
    boost::asio::io_context io;
    codec_t codec;
    auto script = codec.start_fake(io);
    codec.link->gather_turns();
    int sent = 0;
    // The failure is already on its way when the sends come.
    if (fail) script->push_error(vx::util::make_exception_ptr(boost::asio::error::connection_reset));
    codec.send("a", [&sent] { ++sent; });
    codec.send("b", [&sent] { ++sent; });
    if (!fail) codec.link.reset();
    // Either way the link is gone before its due write is made: it was reset above, or the codec
    // destroys it when the pushed error arrives.
    io.run();
    EXPECT_TRUE(script->sends().empty()) << fail;
    EXPECT_EQ(sent, 0) << fail;
    EXPECT_FALSE(codec.link) << fail;
    EXPECT_EQ(codec.errors.size(), fail ? 1u : 0u);
  }
}

TEST(ipc_link, on_sent_runs_in_send_order_after_the_whole_batch) {
  boost::asio::io_context io;
  codec_t codec;
  auto script = codec.start_fake(io);
  // A held write ends only when complete_send() is called, so the test decides when each batch is
  // done.
  script->hold_sends(true);
  std::vector<std::string> sent;
  for (const char* m : {"a", "b", "c"}) codec.send(m, [&sent, m] { sent.push_back(m); });
  // An empty on_sent inside a batch has to be skipped: calling an empty std::function throws
  // bad_function_call.
  codec.send("d");  // no on_sent
  io.run();
  io.restart();
  EXPECT_TRUE(sent.empty());
  script->complete_send();
  io.run();
  io.restart();
  // The first write carried only a, since the link was idle when it was sent. b, c and d waited
  // behind it and form the second write, whose callbacks are not due yet.
  EXPECT_EQ(sent, (std::vector<std::string>{"a"}));
  script->complete_send();
  io.run();
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(script->sends(), (batches_t{{"a"}, {"b", "c", "d"}}));
}

TEST(ipc_link, write_failure_with_queued_messages_reports_once_and_nothing_after) {
  boost::asio::io_context io;
  codec_t codec;
  auto script = codec.start_fake(io);
  script->hold_sends(true);
  int sent = 0;
  for (const char* m : {"a", "b", "c"}) codec.send(m, [&sent] { ++sent; });
  io.run();
  io.restart();
  const auto error = vx::util::make_exception_ptr(boost::asio::error::broken_pipe);
  script->complete_send(error);
  // Pushed after the failure, so a link that went on receiving would deliver it and add a second
  // event.
  script->push_message("late");
  io.run();
  EXPECT_EQ(codec.events, (std::vector<std::string>{"error:" + vx::util::exception_text(error)}));
  ASSERT_EQ(codec.errors.size(), 1u);
  EXPECT_EQ(codec.errors[0], error) << "the stream's exception is passed on unchanged";
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(script->destroyed());
  EXPECT_FALSE(codec.link);
}

TEST(ipc_link, receive_failure_reports_the_streams_exception_once) {
  boost::asio::io_context io;
  codec_t codec;
  auto script = codec.start_fake(io);
  const auto error = std::make_exception_ptr(std::runtime_error("Received message size is too big: 67108865"));
  script->push_message("first");
  script->push_error(error);
  // Stays undelivered because the codec destroys the link on the error, and the stream goes with
  // it.
  script->push_message("never");
  io.run();
  EXPECT_EQ(codec.events,
            (std::vector<std::string>{"message:first", "error:Received message size is too big: 67108865"}));
  ASSERT_EQ(codec.errors.size(), 1u);
  EXPECT_EQ(codec.errors[0], error);
  EXPECT_TRUE(script->destroyed());
}

TEST(ipc_link, codec_destroying_its_link_in_on_message_gets_no_further_call) {
  boost::asio::io_context io;
  codec_t codec;
  auto script = codec.start_fake(io);
  // Keeps the write open, so its on_sent is still owed when the hook destroys the link.
  script->hold_sends(true);
  codec.send("pending", [&codec] { codec.events.push_back("sent"); });
  codec.on_message_hook = [&codec](const std::string&) { codec.link.reset(); };
  script->push_message("one");
  script->push_message("two");
  io.run();
  EXPECT_EQ(codec.events, (std::vector<std::string>{"message:one"}));
  EXPECT_TRUE(script->destroyed());
  // Just the constructor's receive: once the callback has destroyed the link, no further receive
  // may be started through it.
  EXPECT_EQ(script->receive_calls(), 1u);
}

TEST(ipc_link, destroying_the_link_with_operations_pending_calls_nothing) {
  boost::asio::io_context io;
  codec_t codec;
  auto script = codec.start_fake(io);
  // One write under way, one message queued behind it and one message arriving: each would leave
  // an event if its completion still reached the codec.
  codec.send("in flight", [&codec] { codec.events.push_back("sent"); });
  codec.send("queued", [&codec] { codec.events.push_back("sent"); });
  script->push_message("arrived");
  // Completions are posted, not run: the link goes before any of them.
  codec.link.reset();
  io.run();
  EXPECT_TRUE(codec.events.empty());
  EXPECT_TRUE(script->destroyed());
}

// Fails each stream operation of an echo exchange in turn: the codec hears of
// the failure exactly once, as its last event.
TEST(ipc_link, nth_stream_operation_failure_ends_the_link_once) {
  // Has no end condition: the loop stops at the first n that no operation reached, so the number
  // of operations need not be known.
  for (std::size_t n = 0;; ++n) {
    boost::asio::io_context io;
    codec_t codec;
    auto stream = std::make_unique<fake_message_stream_t>(io.get_executor());
    auto script = stream->script();
    // Planned before the link is made, because its constructor already starts the first receive.
    // start_fake would leave no time for that.
    script->fail_operation(n, vx::util::make_exception_ptr(boost::asio::error::connection_reset, "injected"));
    codec.link = std::make_unique<ipc_link_t>(codec, std::move(stream));
    int sent = 0;
    codec.on_message_hook = [&](const std::string& m) {
      codec.send("echo " + m, [&sent] { ++sent; });
      codec.send("again " + m);
    };
    for (const char* m : {"a", "b", "c"}) script->push_message(m);
    io.run();
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // prefix.
    const auto errors = std::count_if(codec.events.begin(), codec.events.end(),
                                      [](const std::string& e) { return e.rfind("error:", 0) == 0; });
    if (!script->failed_operation()) {
      EXPECT_EQ(errors, 0);
      EXPECT_EQ(sent, 3);
      // The exchange takes at least five operations, four receives and a write, so the first n
      // that hits nothing is 5 or more. A lower one would mean that failures were not injected.
      EXPECT_GT(n, 4u);
      break;
    }
    EXPECT_EQ(errors, 1) << n;
    EXPECT_EQ(codec.events.back(), "error:injected") << n;
    EXPECT_FALSE(codec.link) << n;
  }
}

TEST(ipc_link, send_on_a_failed_link_is_dropped) {
  boost::asio::io_context io;
  codec_t codec;
  // Keeps the failed link alive, so that there is something to call send on afterwards.
  codec.destroy_on_error = false;
  auto script = codec.start_fake(io);
  script->push_error(vx::util::make_exception_ptr(boost::asio::error::eof));
  io.run();
  io.restart();
  ASSERT_EQ(codec.errors.size(), 1u);
  codec.send("after", [&codec] { codec.events.push_back("sent"); });
  io.run();
  EXPECT_EQ(codec.events.size(), 1u);
  EXPECT_TRUE(script->sends().empty());
}

// Over a real socket pair and the framed stream.
struct socket_codec_t : codec_t {
  // The link is made in the body because pair, a member of this class, is ready only by then. Its
  // near end moves into the stream, and the far end stays with the test.
  explicit socket_codec_t(boost::asio::io_context& io) : pair(io) {
    link = std::make_unique<ipc_link_t>(*this, vx::io::make_length_prefixed_stream(std::move(pair.near)));
  }
  vx::test::socket_pair_t pair;
};

TEST(ipc_link, peer_closing_gives_one_end_of_file_error) {
  boost::asio::io_context io;
  socket_codec_t codec(io);
  // Both frames and the end of the stream are on their way before the loop runs, so the messages
  // have to be delivered ahead of the error.
  codec.pair.write_far(vx::test::frame("") + vx::test::frame("x"));
  codec.pair.shutdown_far();
  io.run();
  ASSERT_EQ(codec.errors.size(), 1u);
  EXPECT_EQ(vx::util::error_code_of(codec.errors[0]), boost::system::error_code(boost::asio::error::eof));
  EXPECT_EQ(codec.events.size(), 3u);
  EXPECT_EQ(codec.events[0], "message:");
  EXPECT_EQ(codec.events[1], "message:x");
}

// The next receive starts as the codec returns: frames that came in one read
// reach it in that same turn, each after the codec is done with the last.
TEST(ipc_link, frames_read_together_reach_the_codec_in_one_turn) {
  boost::asio::io_context io;
  socket_codec_t codec(io);
  // depth would reach 2 if a message were delivered from inside the callback of the one before;
  // deepest keeps the peak.
  std::size_t depth = 0, deepest = 0;
  codec.on_message_hook = [&](const std::string&) {
    deepest = std::max(deepest, ++depth);
    --depth;
  };
  codec.pair.write_far(vx::test::frame("a") + vx::test::frame("") + vx::test::frame("ccc") + vx::test::frame("d"));
  // Runs a single handler, so the four messages found below must all have come out of that one
  // turn.
  ASSERT_EQ(io.run_one(), 1u);
  EXPECT_EQ(codec.events, (std::vector<std::string>{"message:a", "message:", "message:ccc", "message:d"}));
  EXPECT_EQ(deepest, 1u);
}

TEST(ipc_link, codec_destroying_its_link_over_a_socket_gets_no_further_call) {
  boost::asio::io_context io;
  socket_codec_t codec(io);
  // 8 MiB is meant to exceed what the socket takes while the far end does not read, so this write
  // is still under way when the link goes.
  codec.send(std::string(8 << 20, 'w'), [&codec] { codec.events.push_back("sent"); });
  codec.on_message_hook = [&codec](const std::string&) { codec.link.reset(); };
  codec.pair.write_far(vx::test::frame("one") + vx::test::frame("two"));
  io.run();
  EXPECT_EQ(codec.events, (std::vector<std::string>{"message:one"}));
}

TEST(ipc_link, oversized_send_fails_the_link_and_writes_nothing) {
  boost::asio::io_context io;
  socket_codec_t codec(io);
  vx::io::serialized_message_t small{std::make_unique<std::uint8_t[]>(3), 3};
  // One byte more than 64 MiB, the largest body the framed stream sends.
  vx::io::serialized_message_t huge{std::make_unique<std::uint8_t[]>(67108865), 67108865};
  codec.link->send(std::move(huge), [&codec] { codec.events.push_back("sent"); });
  // A valid message behind the refused one: it must not be written either.
  codec.link->send(std::move(small));
  io.run();
  EXPECT_EQ(codec.events, (std::vector<std::string>{"error:Message size is too big to send: 67108865"}));
  EXPECT_FALSE(codec.link);
  // With the link gone the far end reads to the end of the stream. Nothing before that end means
  // that not even a header went out.
  EXPECT_EQ(codec.pair.read_far_until_eof(), "");
}

// A stream of a group whose sends are bounded together, and whose first
// receive cannot start.
class unreceivable_stream_t : public vx::test::fake_message_stream_t {
public:
  unreceivable_stream_t(boost::asio::any_io_executor executor, std::shared_ptr<vx::io::send_queue_total_t> total)
      : fake_message_stream_t(std::move(executor)), total_(std::move(total)) {}
  // Throws from within the link's constructor, which starts the first receive, so make_unique
  // fails and no link comes to exist.
  void receive(receive_handler_t) override { throw std::bad_alloc(); }
  std::shared_ptr<vx::io::send_queue_total_t> send_queue_total() const override { return total_; }

private:
  std::shared_ptr<vx::io::send_queue_total_t> total_;
};

// Belongs to the group in the same way but keeps the fake stream's working receive, for the link
// that stays alive.
class grouped_stream_t : public vx::test::fake_message_stream_t {
public:
  grouped_stream_t(boost::asio::any_io_executor executor, std::shared_ptr<vx::io::send_queue_total_t> total)
      : fake_message_stream_t(std::move(executor)), total_(std::move(total)) {}
  std::shared_ptr<vx::io::send_queue_total_t> send_queue_total() const override { return total_; }

private:
  std::shared_ptr<vx::io::send_queue_total_t> total_;
};

// A link whose construction failed is no member of its group's total: the
// next sender that needs room looks only at live links.
TEST(ipc_link, a_link_whose_first_receive_throws_leaves_no_trace_in_the_send_total) {
  boost::asio::io_context io;
  auto total = std::make_shared<vx::io::send_queue_total_t>(10);
  codec_t live;
  auto stream = std::make_unique<grouped_stream_t>(io.get_executor(), total);
  auto script = stream->script();
  // The open write keeps its 8 bytes counted, so the next send finds room for only 2.
  script->hold_sends(true);
  live.link = std::make_unique<ipc_link_t>(live, std::move(stream));

  codec_t stillborn;
  EXPECT_THROW(stillborn.link = std::make_unique<ipc_link_t>(
                   stillborn, std::make_unique<unreceivable_stream_t>(io.get_executor(), total)),
               std::bad_alloc);

  // 8 of 10 taken, then 5 more: the only other member would be the one that never was.
  live.send("12345678");
  // 5 bytes do not fit into the 2 that are left, so room has to be made among the members. The
  // live link holds the 8 waiting bytes and is the one that is ended.
  live.send("12345");
  io.run();
  ASSERT_EQ(live.events.size(), 1u);
  // Only the start of the text is compared; what follows the byte count is left open.
  EXPECT_EQ(live.events[0].rfind("error:Client does not read: 8 bytes wait to be sent", 0), 0u) << live.events[0];
  EXPECT_EQ(total->queued(), 0u);
}

}  // namespace
