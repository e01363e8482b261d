/*
 * Drives an uplink_ipc_t over a scripted in-memory stream and checks what it reports to its
 * delegate and which frames it sends. A test queues incoming frames on the script or calls the
 * codec's send methods, runs the loop's ready work, then compares the recorder's short strings and
 * the script's sent frames. An error makes the recorder destroy its codec, and the stream with it,
 * so a test that expects failure also checks that the script saw the stream destroyed. The script
 * is held by shared pointer and can still be questioned after that.
 */
#include "vx/channel/file/uplink_ipc.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "support/fake_message_stream.hpp"
#include "support/log_lines.hpp"
#include "support/run_ready.hpp"
#include "support/wire_bytes.hpp"
#include "vx/channel/file/protocol.hpp"

namespace {

using namespace vx::channel::file;
using vx::test::fake_message_stream_t;
using strings_t = std::vector<std::string>;

// Turns each callback into one short string, so that a whole exchange compares as a list, e.g.
// "answer 1" then "get_file 3". It also owns the codec that calls it, and must therefore exist
// before the codec is built.
struct uplink_recorder_t : uplink_ipc_t::delegate_t {
  void on_answer_received(Answer answer) override
  {
    calls.push_back("answer " + std::to_string(answer.pair_size()));
    // Thrown after the call is written down, so the list shows the answer first and then the error
    // it caused.
    if (throw_from_handler) throw std::runtime_error("handler failed");
  }
  void on_get_file_received(GetFile get) override { calls.push_back("get_file " + std::to_string(get.size())); }
  void on_error(std::exception_ptr error) override
  {
    calls.push_back("error " + vx::util::exception_text(error));
    // Destroys the codec from inside its own callback, so uplink_ipc_t must not touch its members
    // once on_error returns.
    codec.reset();
  }

  strings_t calls;
  std::unique_ptr<uplink_ipc_t> codec;
  bool throw_from_handler = false;
};

class UplinkIpc : public ::testing::Test {
protected:
  UplinkIpc()
  {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    // The script has to be taken before the stream is moved into the codec.
    script_ = stream->script();
    recorder_.codec = std::make_unique<uplink_ipc_t>(recorder_, std::move(stream));
  }
  // The trace switch is static, so a test that turns it on would otherwise leave it on for the
  // tests that follow.
  ~UplinkIpc() override { uplink_ipc_t::trace = false; }

  void push(const std::function<void(Post&)>& fill)
  {
    Post post;
    fill(post);
    // Partial serialization lets a test send a Post that lacks required fields; the receiving side
    // has to reject it.
    script_->push_message(post.SerializePartialAsString());
  }

  // The kind of every Post sent so far.
  std::vector<int> sent_kinds() const
  {
    std::vector<int> kinds;
    for (const auto& send : script_->sends()) {
      // One send may carry several frames, and each frame must parse as a Post of its own.
      for (const auto& frame : send) {
        Post post;
        EXPECT_TRUE(post.ParseFromString(frame));
        kinds.push_back(post.kind_case());
      }
    }
    return kinds;
  }

  void run() { vx::test::run_ready(io_); }

  // Declared first so that it is destroyed last: the recorder's codec and stream go before the
  // loop whose executor they were given.
  boost::asio::io_context io_;
  std::shared_ptr<fake_message_stream_t::script_t> script_;
  uplink_recorder_t recorder_;
};

void fill_get_file(Post& p)
{
  p.mutable_get_file()->set_sha1("a");
  p.mutable_get_file()->set_offset(0);
  p.mutable_get_file()->set_size(3);
}

TEST_F(UplinkIpc, answers_and_chunk_requests_reach_the_uplink)
{
  push([](Post& p) { p.mutable_answer()->add_pair()->set_sha1("a"); });
  push(fill_get_file);
  run();
  EXPECT_EQ(recorder_.calls, (strings_t{"answer 1", "get_file 3"}));
  EXPECT_FALSE(script_->destroyed());
}

TEST(uplink_ipc, any_other_kind_fails_the_channel_with_unexpected_message)
{
  const std::vector<std::pair<const char*, std::function<void(Post&)>>> cases = {
      {"no kind", [](Post&) {}},
      {"ASSIST", [](Post& p) { p.mutable_assist(); }},
      {"CANCEL", [](Post& p) { p.mutable_cancel(); }},
      {"FILE", [](Post& p) { p.mutable_file()->set_sha1("a"); }},
      {"ASK", [](Post& p) { p.mutable_ask(); }},
      {"EXTENSIONS", [](Post& p) { p.mutable_extensions(); }},
      {"GET_URL", [](Post& p) { p.mutable_get_url()->set_sha1("a"); }},
  };
  // Each case builds its own loop, recorder and stream, because the error ends the channel.
  for (const auto& [name, fill] : cases) {
    SCOPED_TRACE(name);
    boost::asio::io_context io;
    uplink_recorder_t recorder;
    auto stream = std::make_unique<fake_message_stream_t>(io.get_executor());
    auto script = stream->script();
    recorder.codec = std::make_unique<uplink_ipc_t>(recorder, std::move(stream));
    Post post;
    fill(post);
    script->push_message(post.SerializePartialAsString());
    // A second bad message waits behind the first; the single recorded error shows that it is not
    // handled once the channel has failed.
    script->push_message(Post().SerializeAsString());
    vx::test::run_ready(io);
    EXPECT_EQ(recorder.calls, strings_t{"error Unexpected message"});
    EXPECT_TRUE(script->destroyed());
  }
}

TEST_F(UplinkIpc, a_body_that_does_not_parse_fails_the_channel)
{
  // A GET_FILE without its size.
  push([](Post& p) {
    p.mutable_get_file()->set_sha1("a");
    p.mutable_get_file()->set_offset(0);
  });
  run();
  EXPECT_EQ(recorder_.calls, strings_t{"error vx.channel.file.Post: invalid message format"});
  EXPECT_TRUE(script_->destroyed());
}

// An answer within the frame size, of more pairs than a Post may build
// objects: the channel fails before protobuf builds them.
TEST_F(UplinkIpc, a_frame_of_too_many_empty_entries_fails_the_channel)
{
  using vx::test::wire_bytes;
  // answer (1) { pair (1) { sha1 (1) } ... }, as many as the frame holds.
  const std::string pair = wire_bytes(1, wire_bytes(1, ""));
  // Each entry takes 4 bytes: tag and length of the pair, then tag and zero length of its sha1.
  // The 8 bytes held back leave room for the outer answer's tag and length, so the frame passes
  // the size limit and only the object count can fail it.
  const std::string frame = wire_bytes(1, vx::test::wire_times((max_request_message_size - 8) / pair.size(), pair));
  ASSERT_LE(frame.size(), max_request_message_size);
  script_->push_message(frame);
  run();
  EXPECT_EQ(recorder_.calls, strings_t{"error vx.channel.file.Post: more than the 262144 objects one message may build"});
  EXPECT_TRUE(script_->destroyed());
}

// An exception from the delegate's own handler comes back through on_error, and the GET_FILE
// queued behind the answer is not delivered.
TEST_F(UplinkIpc, a_handler_that_throws_fails_the_channel_with_its_error)
{
  recorder_.throw_from_handler = true;
  push([](Post& p) { p.mutable_answer(); });
  push(fill_get_file);
  run();
  EXPECT_EQ(recorder_.calls, (strings_t{"answer 0", "error handler failed"}));
  EXPECT_TRUE(script_->destroyed());
}

TEST_F(UplinkIpc, a_send_that_fails_reaches_the_uplink_once_and_nothing_goes_out_after_it)
{
  script_->fail_operation(1, std::make_exception_ptr(std::runtime_error("Broken pipe")));
  recorder_.codec->send_cancel(Cancel());
  run();
  EXPECT_EQ(recorder_.calls, strings_t{"error Broken pipe"});
  EXPECT_TRUE(script_->destroyed());
}

// A hostile uplink's frame past the largest answer ends the channel when its
// length arrives: an answer names no more files than the request it answers.
TEST_F(UplinkIpc, the_channel_takes_no_frame_past_the_largest_answer)
{
  // The limit is already on the stream once the codec is built, before the loop has run.
  EXPECT_EQ(script_->message_limit(), max_request_message_size);
  Post largest;
  // 65536 pairs with one verdict each make 131072 nested messages, half of the 262144 objects a
  // Post may build.
  for (std::size_t i = 0; i < max_request_files; ++i) {
    auto* pair = largest.mutable_answer()->add_pair();
    pair->set_sha1(std::string(sha1_size, '\xff'));
    pair->mutable_unknown();
  }
  EXPECT_LE(largest.ByteSizeLong(), max_request_message_size);
  // Nor more objects than a Post may build.
  script_->push_message(largest.SerializeAsString());
  run();
  EXPECT_EQ(recorder_.calls, strings_t{"answer 65536"});
}

// An uplink takes at most max_request_files in one request: a longer list
// goes out in parts, in order.
TEST_F(UplinkIpc, a_long_assist_goes_out_in_parts_the_uplink_takes)
{
  Assist assist;
  // Two full parts and a remainder: 2 * 65536 + 3 = 131075 pairs.
  const std::size_t count = 2 * max_request_files + 3;
  for (std::size_t i = 0; i < count; ++i) {
    auto* pair = assist.add_pair();
    pair->set_sha1(std::string(sha1_size, '\x01'));
    // The size doubles as a sequence number. The parts should carry 0 to 65535, 65536 to 131071
    // and 131072 to 131074, so a lost, repeated or reordered pair breaks the running count below.
    pair->set_size(i);
  }
  recorder_.codec->send_assist(assist);
  run();
  std::vector<int> sizes;
  std::uint64_t next = 0;
  for (const auto& send : script_->sends()) {
    for (const auto& frame : send) {
      Post post;
      ASSERT_TRUE(post.ParseFromString(frame));
      EXPECT_LE(frame.size(), max_request_message_size);
      sizes.push_back(post.assist().pair_size());
      for (const auto& pair : post.assist().pair()) EXPECT_EQ(pair.size(), next++);
    }
  }
  EXPECT_EQ(sizes, (std::vector<int>{65536, 65536, 3}));
}

TEST_F(UplinkIpc, each_send_is_one_post_of_its_kind_traced_behind_the_switch)
{
  vx::test::log_lines_t log;
  Assist assist;
  assist.add_pair()->set_sha1("\x01");
  assist.mutable_pair(0)->set_size(9);
  recorder_.codec->send_assist(assist);
  run();
  EXPECT_TRUE(log.lines.empty());

  // From here each Post leaves one log line, "<--" for those sent and "-->" for those received.
  // File data shows only as its length, so "abcd" becomes "(4 bytes)".
  uplink_ipc_t::trace = true;
  recorder_.codec->send_assist(assist);
  File file;
  file.set_sha1("\x02");
  file.mutable_buffer()->set_data("abcd");
  file.mutable_buffer()->set_offset(7);
  recorder_.codec->send_file(file);
  File refusal;
  refusal.set_sha1("\x03");
  refusal.set_error(NOT_AVAILABLE);
  recorder_.codec->send_file(refusal);
  Cancel cancel;
  cancel.add_sha1("\x04");
  recorder_.codec->send_cancel(cancel);
  push(fill_get_file);
  push([](Post& p) {
    p.mutable_answer()->add_pair()->set_sha1("\x05");
    p.mutable_answer()->mutable_pair(0)->mutable_detect()->set_name("Test.Eicar");
  });
  run();
  const std::string prefix = "Debug: FILE channel uplink: ";
  EXPECT_EQ(log.lines, (strings_t{
                           prefix + "<-- ASSIST pair: { sha1: 01 size: 9 }",
                           prefix + "<-- FILE sha1: 02 buffer: { data: (4 bytes) offset: 7 }",
                           prefix + "<-- FILE sha1: 03 error: NOT_AVAILABLE",
                           prefix + "<-- CANCEL sha1: 04",
                           prefix + "--> GET_FILE sha1: 61 offset: 0 size: 3",
                           prefix + "--> ANSWER pair: { sha1: 05 detect: { name: \"Test.Eicar\" } }",
                       }));
  // ASSIST appears twice because the one sent with tracing off went out too; the two pushed
  // messages are incoming and do not count as sends.
  EXPECT_EQ(sent_kinds(), (std::vector<int>{Post::kAssist, Post::kAssist, Post::kFile, Post::kFile, Post::kCancel}));
}

}  // namespace
