// The codec of the connection to Quillon: what it writes, what it accepts,
// how every bad frame ends the connection, and its traces.

#include "ql/ipc.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "ql_client_ipc.pb.h"
#include "remote_engine/engine_fixture.hpp"
#include "io/send_account.hpp"
#include "support/fake_message_stream.hpp"
#include "support/heap_in_use.hpp"
#include "support/run_ready.hpp"

namespace {

using vx::remote_engine::test::log_capture_t;
using vx::test::fake_message_stream_t;

// Drives the codec over an in-memory stream and checks both of its sides. Frames a test pushes
// through the script come out as text lines in the engine recorder, as error texts in the owner,
// or as trace lines; the shell-side calls come out as the frames the script saw sent. Callbacks
// and sends are looked at after run(), which lets the handlers on the io_context proceed. The
// owner destroys the codec as soon as it hears of an error, so a test that expects one must not
// use the codec afterwards.
struct engine_recorder_t : vx::remote_engine::ipc_t::delegate_t {
  void on_callback_received(std::uint32_t id, zt::Callback c) override { add(id, "callback", c); }
  void on_call_result(std::uint32_t id, zt::CallResult r) override { add(id, "call_result", r); }
  void on_call_result_part(std::uint32_t id, zt::CallResultPart p) override { add(id, "part", p); }
  void on_info(std::uint32_t id, zt::ScanFileInfo i) override { add(id, "info", i); }
  void on_alarm(std::uint32_t id, zt::Alarm a) override {
    // Thrown before add(), so a refused alarm leaves no entry in calls.
    if (throw_on_alarm) throw std::runtime_error("Out-of-order call result");
    add(id, "alarm", a);
  }
  void add(std::uint32_t id, const char* kind, const google::protobuf::Message& m) {
    // The one-line debug text holds the set fields, so comparing strings checks the session id,
    // the kind, the content and the order at once.
    calls.push_back(std::to_string(id) + " " + kind + " " + m.ShortDebugString());
  }
  std::vector<std::string> calls;
  bool throw_on_alarm = false;
};

// Holds the codec and is also its delegate, so reset() in on_error destroys the codec while it is
// still reporting the error. The codec must therefore touch none of its own members after that
// call. The errors are kept in a vector rather than a single slot, so a second report would show.
struct owner_t : vx::ql::ipc_t::delegate_t {
  void on_error(std::exception_ptr error) override {
    errors.push_back(vx::util::exception_text(error));
    codec.reset();
  }
  std::vector<std::string> errors;
  std::unique_ptr<vx::ql::ipc_t> codec;
};

::ql::ServerMessage server(const std::string& text) {
  ::ql::ServerMessage message;
  google::protobuf::TextFormat::Parser parser;
  // Lets a test write a message without its required fields, such as an engine message with no
  // session id. Text that does not parse at all throws instead, so a typo in a test is not taken
  // for a bad frame.
  parser.AllowPartialMessage(true);
  if (!parser.ParseFromString(text, &message)) throw std::invalid_argument(text);
  return message;
}

class QlIpc : public ::testing::Test {
protected:
  QlIpc() {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    // Taken before the stream is moved into the codec. The script is shared and outlives the
    // stream, which is how a test can still ask whether the stream was destroyed.
    script_ = stream->script();
    owner_.codec = std::make_unique<vx::ql::ipc_t>(engine_, owner_, std::move(stream));
  }
  // The switch is static, so a test that turns it on would otherwise leave it on for the tests
  // after it.
  ~QlIpc() override { vx::ql::ipc_t::trace = false; }

  // The partial form serializes without demanding the required fields, so it is the codec under
  // test that has to refuse such a message.
  void push(const std::string& text) { script_->push_message(server(text).SerializePartialAsString()); }
  void run() { vx::test::run_ready(io_); }
  // Flattens the sends, each of which may carry several frames, into one list in the order
  // written. Parsing also fails on a missing required field, so each frame is checked for
  // completeness here.
  std::vector<::ql::ClientMessage> sent() const {
    std::vector<::ql::ClientMessage> messages;
    for (const auto& call : script_->sends())
      for (const auto& frame : call) {
        messages.emplace_back();
        EXPECT_TRUE(messages.back().ParseFromString(frame));
      }
    return messages;
  }

  // Declared first and so destroyed last: the stream runs on its executor. In the same way owner_,
  // which holds the codec, comes after engine_ and goes before it.
  boost::asio::io_context io_;
  std::shared_ptr<fake_message_stream_t::script_t> script_;
  engine_recorder_t engine_;
  owner_t owner_;
};

TEST_F(QlIpc, a_shell_message_goes_out_with_the_tag_and_nothing_else) {
  zt::StartSession start;
  start.mutable_environment()->set_host_system(7);
  start.mutable_environment()->set_shell_version(600);
  start.mutable_environment()->set_os_type(0);
  owner_.codec->start_session(4, start);
  run();
  const auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m.tag(), ::ql::ClientMessage::REMOTE_SHELL_MESSAGE);
  EXPECT_FALSE(m.has_serial());
  EXPECT_FALSE(m.has_priority());
  EXPECT_FALSE(m.has_scan_file_request());
  EXPECT_EQ(m.shell_message().session_id(), 4u);
  // Exactly the two fields on the wire: the tag and the envelope.
  ::ql::ClientMessage two;
  two.set_tag(::ql::ClientMessage::REMOTE_SHELL_MESSAGE);
  *two.mutable_shell_message() = m.shell_message();
  // Compares whole bytes, because the has_ checks above name single fields and would miss another
  // one. The expected frame borrows the received envelope, so a third top-level field would make
  // the two differ.
  EXPECT_EQ(script_->sends()[0][0], two.SerializeAsString());
}

TEST_F(QlIpc, engine_messages_reach_the_engine_in_order) {
  push("tag: REMOTE_ENGINE_MESSAGE engine_message { session_id: 1 callback { get_hdd_num {} } }");
  push("tag: REMOTE_ENGINE_MESSAGE engine_message { session_id: 1 call_result { return_value: 3 } }");
  push("tag: REMOTE_ENGINE_MESSAGE engine_message { session_id: 2 info { object: \"/x\" } }");
  run();
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"1 callback get_hdd_num { }", "1 call_result return_value: 3",
                                                     "2 info object: \"/x\""}));
  EXPECT_TRUE(owner_.errors.empty());
  // The owner drops the codec in on_error, so a codec still there means the connection lives on.
  EXPECT_NE(owner_.codec, nullptr);
}

TEST_F(QlIpc, every_bad_frame_ends_the_connection_once) {
  struct case_t {
    const char* what;
    std::string frame;
    std::string error;
  };
  // The first two tags are declared in the schema but are not for this codec, so the error names
  // their number. The next two frames parse but hold nothing to pass on. The last two fail in the
  // parser for want of a required field.
  const std::vector<case_t> cases{
      {"a scan result", server("tag: SCAN_FILE_RESULT").SerializeAsString(), "Unexpected message tag: 2"},
      {"an information notification", server("tag: INFO_NOTIFICATION").SerializeAsString(),
       "Unexpected message tag: 5"},
      {"no envelope", server("tag: REMOTE_ENGINE_MESSAGE").SerializeAsString(), "Unexpected message"},
      {"an envelope without a kind", server("tag: REMOTE_ENGINE_MESSAGE engine_message { session_id: 1 }").SerializeAsString(),
       "Unexpected message"},
      {"no session id", server("tag: REMOTE_ENGINE_MESSAGE engine_message { alarm {} }").SerializePartialAsString(),
       "ql.ServerMessage: invalid message format"},
      {"an empty frame", "", "ql.ServerMessage: invalid message format"},
  };
  for (const auto& c : cases) {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    auto script = stream->script();
    owner_.errors.clear();
    engine_.calls.clear();
    // Each case needs a codec of its own, since the one before it was destroyed by its error. The
    // local script belongs to this stream; script_ still belongs to the fixture's.
    owner_.codec = std::make_unique<vx::ql::ipc_t>(engine_, owner_, std::move(stream));
    script->push_message(c.frame);
    // A good frame behind the bad one. It must not reach the engine, which shows that reading
    // stops at the error.
    script->push_message(server("tag: REMOTE_ENGINE_MESSAGE engine_message { session_id: 1 alarm {} }").SerializeAsString());
    run();
    // Equality with a list of one also fails on a second report.
    EXPECT_EQ(owner_.errors, std::vector<std::string>{c.error}) << c.what;
    EXPECT_TRUE(engine_.calls.empty()) << c.what;
    EXPECT_TRUE(script->destroyed()) << c.what;
  }
}

TEST_F(QlIpc, an_error_of_the_session_machinery_ends_the_connection) {
  // The frame itself is valid; the exception comes out of the delegate. The codec has to catch it
  // and hand it to the owner instead of letting it escape through run().
  engine_.throw_on_alarm = true;
  push("tag: REMOTE_ENGINE_MESSAGE engine_message { session_id: 1 alarm {} }");
  run();
  EXPECT_EQ(owner_.errors, std::vector<std::string>{"Out-of-order call result"});
  EXPECT_TRUE(script_->destroyed());
}

// The frames a peer's sessions queue count on their account while they wait
// to be written, and no longer once written or dropped with the link.
TEST_F(QlIpc, a_frame_counts_on_its_account_until_written_or_dropped) {
  auto node = std::make_shared<vx::io::send_account_t>();
  // A child of node: what is charged to link shows up in node as well.
  auto link = std::make_shared<vx::io::send_account_t>(node);
  // Keeps a send pending until complete_send(), so later frames stay in the queue where they can
  // be counted.
  script_->hold_sends(true);
  zt::Call call;
  call.mutable_get_api_version();
  owner_.codec->call(3, call, link);
  owner_.codec->alarm(3, zt::Alarm(), link);
  owner_.codec->alarm(4, zt::Alarm());
  run();
  ASSERT_TRUE(script_->send_pending());
  ASSERT_EQ(script_->sends().size(), 1u) << "the first frame is being written, the others wait";
  const std::uint64_t first = script_->sends()[0][0].size();
  EXPECT_GT(first, 0u);
  EXPECT_GT(link->bytes(), first) << "both frames of the link count";
  EXPECT_EQ(node->bytes(), link->bytes()) << "the frame without an account counts nowhere";
  script_->complete_send();
  run();
  ASSERT_EQ(script_->sends().size(), 2u);
  // The second send is now pending and its frame still counts, since a frame is released when its
  // write completes and not when it starts. The charge is the queued cost of the frame, not its
  // bare size.
  EXPECT_EQ(link->bytes(), vx::io::queued_message_cost(script_->sends()[1][0].size()))
      << "the written frame no longer counts";

  // The link fails with frames still waiting: they no longer count either.
  owner_.codec->callback_result(3, zt::CallbackResult(), link);
  script_->complete_send(std::make_exception_ptr(std::runtime_error("Broken pipe")));
  run();
  EXPECT_EQ(owner_.errors, std::vector<std::string>{"Broken pipe"});
  EXPECT_EQ(node->bytes(), 0u);
}

// A peer's messages of a few bytes each, an update or an alarm, cost the
// queue far more than their bytes: what they count covers what the heap
// holds for them while Quillon does not read.
TEST_F(QlIpc, tiny_frames_count_what_they_cost_the_heap) {
  auto node = std::make_shared<vx::io::send_account_t>();
  auto link = std::make_shared<vx::io::send_account_t>(node);
  script_->hold_sends(true);
  // Occupies the held write, so that the updates below all queue. Both baselines are taken after
  // it, which keeps this frame out of the two differences.
  owner_.codec->alarm(1, zt::Alarm(), link);
  run();
  ASSERT_TRUE(script_->send_pending());
  const std::uint64_t counted_before = node->bytes();
  const std::size_t heap_before = vx::test::heap_in_use();
  zt::UpdateSession update;
  update.set_priority(1);
  // There is no run() before the count is read, so the charge has to be made inside the call
  // itself.
  for (int n = 0; n < 20000; ++n) owner_.codec->update_session(1, update, link);
  const std::size_t heap_after = vx::test::heap_in_use();
  // The sizes are unsigned; a heap that shrank would otherwise wrap round to a huge number.
  const std::size_t held = heap_after > heap_before ? heap_after - heap_before : 0;
  EXPECT_GE(node->bytes() - counted_before, held);
  EXPECT_EQ(script_->sends().size(), 1u) << "all wait behind the first";
}

TEST_F(QlIpc, a_read_error_ends_the_connection) {
  script_->push_error(std::make_exception_ptr(std::runtime_error("End of file")));
  run();
  EXPECT_EQ(owner_.errors, std::vector<std::string>{"End of file"});
}

TEST_F(QlIpc, traces_show_the_whole_request_and_the_received_envelope_alone) {
  log_capture_t log;
  vx::ql::ipc_t::trace = true;
  zt::Call call;
  auto* sparse = call.mutable_scan_sparse_file();
  // The control byte must come out escaped in the trace, as the four characters \x01, so that a
  // peer's string cannot put raw control characters in the log.
  sparse->set_id("/tmp/tmp-abc\x01");
  sparse->set_orig_path("/home/f");
  sparse->mutable_inode_info()->set_size(1);
  sparse->mutable_inode_info()->set_timestamp(2);
  sparse->mutable_inode_info()->set_attributes(3);
  owner_.codec->call(9, call);
  push("tag: REMOTE_ENGINE_MESSAGE engine_message { session_id: 9 callback { region_update { offset: 4 buf: \"abcd\" } } }");
  // Leaves no line of its own: the expected log below ends with the engine envelope before it.
  push("tag: SCAN_FILE_RESULT");
  run();
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{
                "0 Quillon: <-- tag: REMOTE_SHELL_MESSAGE shell_message: { session_id: 9 call: { scan_sparse_file: { id: "
                "/tmp/tmp-abc\\x01 orig_path: /home/f inode_info: { size: 1 timestamp: 2 attributes: 3 } } } }",
                "0 Quillon: --> REMOTE_ENGINE_MESSAGE session_id: 9 callback: { region_update: { offset: 4 buf: (4 bytes) } }",
            }));
}

TEST_F(QlIpc, no_trace_without_the_switch_or_below_the_threshold) {
  log_capture_t log;
  owner_.codec->alarm(1, zt::Alarm());
  vx::ql::ipc_t::trace = true;
  // With the switch on, this threshold alone must silence both directions, the alarm sent and the
  // one received.
  vx::util::log_threshold = vx::util::log_info;
  owner_.codec->alarm(2, zt::Alarm());
  push("tag: REMOTE_ENGINE_MESSAGE engine_message { session_id: 1 alarm {} }");
  run();
  EXPECT_TRUE(log.take().empty());
}

}  // namespace
