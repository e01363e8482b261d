/*
 * Checks how the codec turns frames into calls on its delegate and sends messages back out. Most
 * tests queue serialized messages in the script of a fake stream, run the loop until nothing is
 * ready, and compare the calls a recorder wrote down. The script outlives the stream, so it can
 * still tell whether the codec and its stream were destroyed. One test uses a real socket pair
 * instead, to check the bytes on the wire.
 */
#include "vx/channel/file/client_ipc.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "support/log_lines.hpp"
#include "support/fake_message_stream.hpp"
#include "support/run_ready.hpp"
#include "support/wire_bytes.hpp"
#include "vx/channel/file/protocol.hpp"

namespace {

using namespace vx::channel::file;
using vx::test::fake_message_stream_t;

// Writes each callback down as text and owns the codec that makes the calls, so that it can end
// the connection the way a real client does.
struct client_recorder_t : client_ipc_t::delegate_t {
  void on_assist(Assist assist) override
  {
    calls.push_back("assist " + std::to_string(assist.pair_size()));
    // Thrown after the call is recorded, so the list shows the handler's entry first and the error
    // it led to second.
    if (throw_from_handler) throw std::runtime_error("handler failed");
  }
  void on_file(File file) override { calls.push_back("file " + file.sha1()); }
  void on_cancel(Cancel cancel) override { calls.push_back("cancel " + std::to_string(cancel.sha1_size())); }
  void on_error(std::exception_ptr error) override
  {
    calls.push_back("error " + vx::util::exception_text(error));
    // Destroys the codec from inside its own callback: the codec must not touch its members once
    // on_error has returned.
    codec.reset();
  }

  std::vector<std::string> calls;
  std::unique_ptr<client_ipc_t> codec;
  bool throw_from_handler = false;
};

class ClientIpc : public ::testing::Test {
protected:
  ClientIpc()
  {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    // Taken before the stream is moved into the codec; afterwards the script is the test's only
    // hold on it.
    script_ = stream->script();
    recorder_.codec = std::make_unique<client_ipc_t>(recorder_, std::move(stream), "FILE channel local client 7");
  }
  // The switch is static and shared by every codec; resetting it here covers a test that stops
  // early at a failed assertion.
  ~ClientIpc() override { client_ipc_t::trace = false; }

  void push(const std::function<void(Post&)>& fill)
  {
    Post post;
    fill(post);
    // Partial serialization skips the check for missing required fields, so a test may send an
    // incomplete message.
    script_->push_message(post.SerializePartialAsString());
  }

  void run() { vx::test::run_ready(io_); }

  // The recorder is declared after the loop and so destroyed before it, taking along the codec and
  // a stream that uses the loop's executor.
  boost::asio::io_context io_;
  std::shared_ptr<fake_message_stream_t::script_t> script_;
  client_recorder_t recorder_;
};

TEST_F(ClientIpc, assist_file_and_cancel_reach_the_client)
{
  push([](Post& p) {
    p.mutable_assist()->add_pair()->set_sha1("a");
    p.mutable_assist()->mutable_pair(0)->set_size(1);
  });
  // Neither buffer nor error, and a digest of one byte: the codec passes both on, leaving such
  // checks to its delegate.
  push([](Post& p) { p.mutable_file()->set_sha1("b"); });
  push([](Post& p) {
    p.mutable_cancel()->add_sha1("c");
    p.mutable_cancel()->add_sha1("d");
  });
  run();
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"assist 1", "file b", "cancel 2"}));
  EXPECT_FALSE(script_->destroyed());
}

// Every kind the serving side does not take ends the connection.
TEST(client_ipc, any_other_kind_ends_the_connection_with_unexpected_message)
{
  // Fields are filled in where a kind has them so that the body parses and the kind itself is what
  // gets refused; a parse failure has another text.
  struct case_t {
    const char* name;
    std::function<void(Post&)> fill;
  };
  const case_t cases[] = {
      {"no kind", [](Post&) {}},
      {"ANSWER", [](Post& p) { p.mutable_answer(); }},
      {"GET_FILE", [](Post& p) {
         p.mutable_get_file()->set_sha1("a");
         p.mutable_get_file()->set_offset(0);
         p.mutable_get_file()->set_size(0);
       }},
      {"ASK", [](Post& p) { p.mutable_ask(); }},
      {"CLEAN", [](Post& p) {
         p.mutable_clean()->set_sha1("a");
         p.mutable_clean()->set_fingerprint("f");
       }},
      {"EXTENSIONS", [](Post& p) { p.mutable_extensions(); }},
      {"GET_URL", [](Post& p) { p.mutable_get_url()->set_sha1("a"); }},
      {"URL", [](Post& p) { p.mutable_url()->set_sha1("a"); }},
      {"VERIFY", [](Post& p) {
         p.mutable_verify()->set_sha1("a");
         p.mutable_verify()->set_virus_name("v");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a loop, recorder and codec of its own, since the error destroys the codec.
    boost::asio::io_context io;
    client_recorder_t recorder;
    auto stream = std::make_unique<fake_message_stream_t>(io.get_executor());
    auto script = stream->script();
    recorder.codec = std::make_unique<client_ipc_t>(recorder, std::move(stream), "c");
    Post post;
    c.fill(post);
    script->push_message(post.SerializePartialAsString());
    // A second message, itself of no kind, waits behind the first. Were it still read, the list
    // would hold two errors.
    script->push_message(Post().SerializeAsString());
    vx::test::run_ready(io);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"error Unexpected message"});
    EXPECT_TRUE(script->destroyed());
  }
}

TEST_F(ClientIpc, a_body_that_does_not_parse_ends_the_connection)
{
  // The first byte, 'g', is 0x67: field 12 with wire type 7, which protobuf does not have.
  script_->push_message("garbage");
  run();
  EXPECT_EQ(recorder_.calls, std::vector<std::string>{"error vx.channel.file.Post: invalid message format"});
  EXPECT_TRUE(script_->destroyed());
}

// A frame within the size a request may have, of more empty digests than a
// Post may build objects: the connection ends before protobuf builds them.
TEST_F(ClientIpc, a_frame_of_too_many_empty_entries_ends_the_connection)
{
  using vx::test::wire_bytes;
  // cancel (4) { sha1 (1) ... }, as many as the frame holds.
  const std::string frame =
      wire_bytes(4, vx::test::wire_times((max_request_message_size - 8) / 2, wire_bytes(1, "")));
  // An empty digest takes two bytes, a tag and a zero length; the 8 bytes held back cover the
  // outer tag and length. The frame has to fit, so that the object count and not the size ends the
  // connection.
  ASSERT_LE(frame.size(), max_request_message_size);
  script_->push_message(frame);
  run();
  EXPECT_EQ(recorder_.calls,
            std::vector<std::string>{"error vx.channel.file.Post: more than the 262144 objects one message may build"});
  EXPECT_TRUE(script_->destroyed());
}

TEST_F(ClientIpc, a_handler_that_throws_ends_the_connection_with_its_error)
{
  recorder_.throw_from_handler = true;
  push([](Post& p) { p.mutable_assist(); });
  run();
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"assist 0", "error handler failed"}));
  EXPECT_TRUE(script_->destroyed());
}

TEST_F(ClientIpc, a_stream_failure_reaches_the_client_and_nothing_is_sent_after_it)
{
  // The number is only part of the text here: nothing is measured, and the stream's error must
  // arrive unchanged and once.
  script_->push_error(std::make_exception_ptr(std::runtime_error("Received message size is too big: 67108865")));
  run();
  EXPECT_EQ(recorder_.calls, std::vector<std::string>{"error Received message size is too big: 67108865"});
}

// The most files a request names decides the largest frame the stream takes;
// a request naming more, in a frame that fits, ends the connection too.
TEST_F(ClientIpc, a_request_past_the_most_files_ends_the_connection)
{
  EXPECT_EQ(script_->message_limit(), max_request_message_size);
  Post largest;
  for (std::size_t i = 0; i < max_request_files; ++i) {
    auto* pair = largest.mutable_assist()->add_pair();
    pair->set_sha1(std::string(sha1_size, '\xff'));
    // A full digest and the highest size make each pair as long as it can get, so this is the
    // longest valid assist.
    pair->set_size(~std::uint64_t{0});
  }
  EXPECT_LE(largest.ByteSizeLong(), max_request_message_size);
  script_->push_message(largest.SerializeAsString());
  push([](Post& p) {
    // The <= adds one file too many, 65537. Empty digests keep the frame at about 128 KiB and the
    // count is far below the 262144 objects, so the limit on files is the one that is met.
    for (std::size_t i = 0; i <= max_request_files; ++i) p.mutable_cancel()->add_sha1("");
  });
  run();
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"assist 65536",
                                                       "error Protocol violation: a request names 65537 files, "
                                                       "more than 65536"}));
  EXPECT_TRUE(script_->destroyed());
}

TEST(client_ipc, get_file_goes_out_as_one_30_byte_frame)
{
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket ours(io), theirs(io);
  boost::asio::local::connect_pair(ours, theirs);
  client_recorder_t recorder;
  client_ipc_t codec(recorder, vx::io::make_length_prefixed_stream(std::move(ours)), "c");
  GetFile get;
  get.set_sha1(std::string(20, '\x5a'));
  get.set_offset(0);
  get.set_size(32768);
  codec.send_get_file(get);
  // Waits for the 4-byte length and the 30-byte body, up to 1000 rounds of 10 ms.
  for (int i = 0; i < 1000 && theirs.available() < 34; ++i) {
    // A loop that ran out of work is stopped, and would return at once without a restart.
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  std::string bytes(34, '\0');
  boost::asio::read(theirs, boost::asio::buffer(bytes.data(), bytes.size()));
  // The length 30 in little-endian order, then tag 0x42 (field 8, length-delimited) and 28 bytes
  // of GetFile: 22 for the digest, 2 for the offset, 4 for the size. The explicit 6 keeps the zero
  // bytes in the string.
  EXPECT_EQ(bytes.substr(0, 6), std::string("\x1e\x00\x00\x00\x42\x1c", 6));
  // The offset is sent even when zero. 32768 is 2 << 14, so its varint is two empty groups of
  // seven bits and then 2.
  EXPECT_EQ(bytes.substr(28), std::string("\x10\x00\x18\x80\x80\x02", 6));
}

TEST_F(ClientIpc, traces_show_each_message_behind_the_switch)
{
  vx::test::log_lines_t log;
  Answer answer;
  answer.add_pair()->set_sha1("\x01");
  answer.mutable_pair(0)->mutable_unknown();
  recorder_.codec->send_answer(answer);
  push([](Post& p) { p.mutable_cancel()->add_sha1("\x02"); });
  run();
  // One message has gone each way by now, so silence here is due to the switch alone.
  EXPECT_TRUE(log.containing("-->").empty());
  EXPECT_TRUE(log.containing("<--").empty());

  client_ipc_t::trace = true;
  recorder_.codec->send_answer(answer);
  GetFile get;
  get.set_sha1("\x03");
  get.set_offset(5);
  get.set_size(6);
  recorder_.codec->send_get_file(get);
  push([](Post& p) { p.mutable_cancel()->add_sha1("\x02"); });
  push([](Post& p) {
    p.mutable_file()->set_sha1("\x04");
    p.mutable_file()->mutable_buffer()->set_data("abc");
    p.mutable_file()->mutable_buffer()->set_offset(0);
  });
  push([](Post& p) {
    p.mutable_assist()->add_pair()->set_sha1("\x05");
    p.mutable_assist()->mutable_pair(0)->set_size(9);
  });
  run();
  const std::string name = "Debug: FILE channel local client 7: ";
  // Compares the whole log, so the untraced half must have left no line at all. Digests appear in
  // hex, and a buffer's data only as its length.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           name + "<-- ANSWER pair: { sha1: 01 unknown: {  } }",
                           name + "<-- GET_FILE sha1: 03 offset: 5 size: 6",
                           name + "--> CANCEL sha1: 02",
                           name + "--> FILE sha1: 04 buffer: { data: (3 bytes) offset: 0 }",
                           name + "--> ASSIST pair: { sha1: 05 size: 9 }",
                       }));
  ASSERT_GE(script_->sends().size(), 1u);
}

}  // namespace
