// The serving codec of the ENGINE channel: dispatch of every member, the
// errors that end the channel, the senders and the traces.

#include "vx/channel/engine/serving/client_ipc.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "remote_engine/region_spans.hpp"
#include "remote_engine/engine_fixture.hpp"
#include "support/fake_message_stream.hpp"
#include "support/run_ready.hpp"

namespace vx::channel::engine {
namespace {

using remote_engine::test::log_capture_t;
using vx::test::fake_message_stream_t;

// Stands in for the owner of the codec. Each delegate call becomes one line of text in `calls`, so
// a test can compare what was delivered, and in what order, with a single list of strings.
struct recorder_t : client_ipc_t::delegate_t {
  void on_start_session(std::uint32_t id, zt::StartSession m) override { add("start_session", id, m); }
  void on_call_received(std::uint32_t id, zt::Call m) override { add("call", id, m); }
  void on_callback_result(std::uint32_t id, zt::CallbackResult m) override { add("callback_result", id, m); }
  void on_update_session(std::uint32_t id, zt::UpdateSession m) override { add("update_session", id, m); }
  void on_alarm(std::uint32_t id, zt::Alarm m) override { add("alarm", id, m); }
  void on_aux_start(std::string id, StartSession m) override { add_aux("aux_start", id, m); }
  void on_aux_data(std::string id, Data m) override { add_aux("aux_data", id, m); }
  void on_aux_alarm(std::string id, Alarm m) override { add_aux("aux_alarm", id, m); }
  void on_subscribe() override { record("subscribe"); }
  void on_unsubscribe() override { record("unsubscribe"); }
  // Destroys the codec from inside the codec's own call, once the text is safely in `calls`. The
  // codec must therefore touch none of its members after it has reported an error. Tests read a
  // null `codec` as the end of the channel.
  void on_error(std::exception_ptr error) override {
    calls.push_back("error " + util::exception_text(error));
    codec.reset();
  }

  void add(const char* what, std::uint32_t id, const google::protobuf::Message& m) {
    record(std::string(what) + " " + std::to_string(id) + " " + m.ShortDebugString());
  }
  // An empty message prints as nothing, so its line ends in the space after the id: "aux_alarm a
  // ".
  void add_aux(const char* what, const std::string& id, const google::protobuf::Message& m) {
    record(std::string(what) + " " + id + " " + m.ShortDebugString());
  }
  // Stores the line before it throws, so a failing operation still shows up ahead of its error.
  // `throw_on` is compared with the whole line; for an operation with a message it would have to
  // hold the id and the message text too.
  void record(const std::string& call) {
    calls.push_back(call);
    if (call == throw_on) throw std::runtime_error("Unexpected callback result");
  }

  std::vector<std::string> calls;
  std::string throw_on;
  std::unique_ptr<client_ipc_t> codec;
};

class ClientIpc : public ::testing::Test {
protected:
  ClientIpc() {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    // The script has to be fetched before the stream moves into the codec. It is shared, so a test
    // can still ask it about the sends and the stream's destruction when the codec is gone.
    script_ = stream->script();
    recorder_.codec = std::make_unique<client_ipc_t>(recorder_, std::move(stream), "ENGINE channel client 0000000A x");
  }
  // The trace switch is static and so common to all codecs. Clearing it here keeps a test that
  // turns it on from adding log lines to the tests after it.
  ~ClientIpc() override { client_ipc_t::trace = false; }

  // Partial messages are allowed at both steps, so that a message without a required field, such
  // as an aux without its id, gets as far as the codec and is refused by the codec's parse, not by
  // this helper.
  void push(const std::string& text) {
    ClientMessage message;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    ASSERT_TRUE(parser.ParseFromString(text, &message)) << text;
    script_->push_message(message.SerializePartialAsString());
  }
  void run() { vx::test::run_ready(io_); }
  // Flattens the frames of all sends into one list: the order is checked, the grouping of frames
  // into sends is not. A frame lacking a required field fails the parse here.
  std::vector<std::string> sent() const {
    std::vector<std::string> texts;
    for (const auto& call : script_->sends())
      for (const auto& frame : call) {
        UplinkMessage message;
        EXPECT_TRUE(message.ParseFromString(frame));
        texts.push_back(message.ShortDebugString());
      }
    return texts;
  }

  // Declared before the recorder so that it is destroyed after it: the codec's stream was made
  // with this context's executor.
  boost::asio::io_context io_;
  std::shared_ptr<fake_message_stream_t::script_t> script_;
  recorder_t recorder_;
};

TEST_F(ClientIpc, every_member_reaches_its_operation_in_order) {
  push("aux { id: \"a\" start_session { file_size: 10 } }");
  push("aux { id: \"a\" data { offset: 0 buf: \"\" } }");
  push("aux { id: \"a\" alarm { } }");
  push("engine { session_id: 4 start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } } }");
  push("engine { session_id: 4 call { get_api_version { } } }");
  push("engine { session_id: 4 callback_result { return_value: 1 } }");
  push("engine { session_id: 4 update_session { priority: 2 } }");
  push("engine { session_id: 4 alarm { } }");
  push("subscribe { }");
  push("subscribe { }");
  push("unsubscribe { }");
  // Nothing is delivered before this point, so the list below shows that messages already queued
  // come out in the order they were pushed. The two subscribes arrive as two calls; the codec does
  // not merge them.
  run();
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{
                "aux_start a file_size: 10",
                "aux_data a offset: 0 buf: \"\"",
                "aux_alarm a ",
                "start_session 4 environment { host_system: 7 shell_version: 600 os_type: 0 }",
                "call 4 get_api_version { }",
                "callback_result 4 return_value: 1",
                "update_session 4 priority: 2",
                "alarm 4 ",
                "subscribe",
                "subscribe",
                "unsubscribe",
            }));
  EXPECT_NE(recorder_.codec, nullptr);
}

TEST_F(ClientIpc, bad_messages_end_the_channel_with_their_texts) {
  struct case_t {
    std::string frame;
    std::string error;
  };
  // A fault's answer of more regions than one message may list.
  ClientMessage long_answer;
  long_answer.mutable_engine()->set_session_id(4);
  auto* result = long_answer.mutable_engine()->mutable_callback_result();
  result->set_return_value(0);
  // The bound is included, so this makes one region too many: 0 to 65536 is 65537 regions. With
  // offset 2 * i and size 1 they lie at 0, 2, 4 and so on, and no two touch.
  for (std::uint64_t i = 0; i <= remote_engine::max_fault_regions; ++i) {
    auto* region = result->mutable_region_fault()->add_swapped_in_region();
    region->set_offset(2 * i);
    region->set_size(1);
  }
  // Two kinds of refusal are told apart by their texts. A frame that fails to parse or breaks the
  // region bound names the message type; one that parses but has no member set is called
  // "Unexpected".
  const std::vector<case_t> cases{
      {"", "Unexpected message"},
      {long_answer.SerializeAsString(), "vx.channel.engine.ClientMessage: 65537 regions, more than the 65536 one "
                                        "message may list"},
      {std::string("\x0a\x00", 2) /* aux without id */, "vx.channel.engine.ClientMessage: invalid message format"},
      {std::string("\x0a\x03\x0a\x01\x61", 5) /* aux with an id and nothing */, "Unexpected aux message"},
      {std::string("\x12\x02\x08\x01", 4) /* engine with a session and nothing */, "Unexpected engine message"},
      {std::string("\x12\x02\x42\x00", 4) /* engine without session id */,
       "vx.channel.engine.ClientMessage: invalid message format"},
      {std::string("\xff", 1), "vx.channel.engine.ClientMessage: invalid message format"},
  };
  for (const auto& c : cases) {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    auto script = stream->script();
    recorder_.calls.clear();
    // Every case needs a fresh codec and stream, because the error of the case before has ended
    // its channel and reset the codec.
    recorder_.codec = std::make_unique<client_ipc_t>(recorder_, std::move(stream), "c");
    script->push_message(c.frame);
    script->push_message(std::string("\x1a\x00", 2));  // a subscribe behind it
    run();
    // Exactly one line is expected, which also proves that the subscribe queued behind the bad
    // frame was not delivered.
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"error " + c.error}) << c.error;
    EXPECT_TRUE(script->destroyed());
  }
}

TEST_F(ClientIpc, a_failing_operation_ends_the_channel_and_what_follows_is_not_delivered) {
  recorder_.throw_on = "unsubscribe";
  push("subscribe { }");
  push("unsubscribe { }");
  push("subscribe { }");
  run();
  // The operation that throws is recorded first, then its exception comes back through on_error
  // with its text unchanged. The third message, already queued, is absent.
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"subscribe", "unsubscribe", "error Unexpected callback result"}));
  EXPECT_EQ(recorder_.codec, nullptr);
  EXPECT_TRUE(script_->destroyed());
}

TEST_F(ClientIpc, a_read_error_ends_the_channel) {
  // The stream's own exception has to reach on_error as it is, with no text added by the codec.
  script_->push_error(std::make_exception_ptr(std::runtime_error("Channel closed")));
  run();
  EXPECT_EQ(recorder_.calls, std::vector<std::string>{"error Channel closed"});
}

TEST_F(ClientIpc, senders_write_uplink_messages_in_call_order) {
  auto& codec = *recorder_.codec;
  zt::Callback callback;
  callback.mutable_read_file()->set_file(3);
  callback.mutable_read_file()->set_size(10);
  codec.send_callback(2, std::move(callback));
  zt::CallResult result;
  result.set_return_value(0);
  codec.send_call_result(2, std::move(result));
  zt::CallResultPart part;
  part.add_parted_scan_report()->set_object("/p");
  codec.send_call_result_part(2, std::move(part));
  zt::ScanFileInfo info;
  info.add_object("/o");
  codec.send_scan_info(2, std::move(info));
  codec.send_alarm(2, zt::Alarm());
  Alarm aux_alarm;
  aux_alarm.set_what("Internal server error");
  // The length is given because the id is raw bytes and starts with a zero, at which a plain C
  // string would end. Text format prints the two bytes as \000\001.
  codec.send_aux_alarm(std::string("\0\1", 2), std::move(aux_alarm));
  Info station;
  station.set_kv_station_id("");
  codec.send_info(std::move(station));
  run();
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "engine { session_id: 2 callback { read_file { file: 3 size: 10 } } }",
                        "engine { session_id: 2 call_result { return_value: 0 } }",
                        "engine { session_id: 2 call_result_part { parted_scan_report { object: \"/p\" } } }",
                        "engine { session_id: 2 info { object: \"/o\" } }",
                        "engine { session_id: 2 alarm { } }",
                        "aux { id: \"\\000\\001\" alarm { what: \"Internal server error\" } }",
                        "info { kv_station_id: \"\" }",
                    }));
}

TEST_F(ClientIpc, traces_name_the_client_and_collapse_the_data) {
  log_capture_t log;
  client_ipc_t::trace = true;
  push("aux { id: \"\\001\" data { offset: 2 buf: \"abcdef\" } }");
  push("aux { data { offset: 2 buf: \"abcdef\" } }");  // refused by its parse: not traced
  run();
  recorder_.codec.reset();
  auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
  recorder_.codec = std::make_unique<client_ipc_t>(recorder_, std::move(stream), "c");
  // No run follows, so the outgoing trace must be written during the send call itself. The new
  // codec has the name "c", which shows that the name in a trace is that of its own codec.
  recorder_.codec->send_alarm(1, zt::Alarm());
  // The id appears in hex and the six bytes of data as their count, so file contents stay out of
  // the log.
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "0 ENGINE channel client 0000000A x: --> aux: { id: 01 data: { offset: 2 buf: (6 bytes) } }",
                            "0 c: <-- engine: { session_id: 1 alarm: {  } }",
                        }));
}

TEST_F(ClientIpc, no_trace_without_the_switch) {
  log_capture_t log;
  push("subscribe { }");
  run();
  // One message in each direction, and neither may leave a line while the switch is off.
  recorder_.codec->send_alarm(1, zt::Alarm());
  EXPECT_TRUE(log.take().empty());
}

}  // namespace
}  // namespace vx::channel::engine
