// The requesting codec of the ENGINE channel: what each sender writes, where
// each received member goes, the errors that end the channel, and traces.

#include "vx/channel/engine/requesting/uplink_ipc.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "support/log_lines.hpp"
#include "support/run_ready.hpp"
#include "vx/channel/engine/requesting/uplink_peer.hpp"

namespace vx::channel::engine::test {
namespace {

using strings_t = std::vector<std::string>;

// Both delegates of the codec, recording every call in order.
struct recorder_t : remote_engine::ipc_t::delegate_t, uplink_ipc_t::delegate_t {
  // Each handler flattens its call to one line, such as "call_result 3 return_value: 0", so a test
  // compares order, session id and content at once. A message with no fields set leaves a trailing
  // space, as in "alarm 3 ".
  void on_callback_received(std::uint32_t id, zt::Callback m) override { add("callback", id, m); }
  void on_call_result(std::uint32_t id, zt::CallResult m) override { add("call_result", id, m); }
  void on_call_result_part(std::uint32_t id, zt::CallResultPart m) override { add("call_result_part", id, m); }
  void on_info(std::uint32_t id, zt::ScanFileInfo m) override { add("scan_info", id, m); }
  void on_alarm(std::uint32_t id, zt::Alarm m) override { add("alarm", id, m); }
  // The id is raw bytes, so it is turned into readable text first; an empty id leaves two spaces
  // after the name.
  void on_aux_alarm(std::string id, Alarm m) override { record("aux_alarm " + aux_id_text(id) + " " + m.ShortDebugString()); }
  void on_info(Info m) override { record("info " + m.ShortDebugString()); }
  // Destroys the codec from inside its own callback, so the codec must not touch its members once
  // this returns. The text is pushed directly and not through record(), so throw_on cannot make
  // this handler throw.
  void on_error(std::exception_ptr error) override {
    calls.push_back("error " + util::exception_text(error));
    codec.reset();
  }

  void add(const char* what, std::uint32_t id, const google::protobuf::Message& m) {
    record(std::string(what) + " " + std::to_string(id) + " " + m.ShortDebugString());
  }
  void record(const std::string& call) {
    calls.push_back(call);
    // The call is already in the list, so a call that throws still shows up ahead of the error it
    // leads to.
    if (call == throw_on) throw std::runtime_error("Out-of-order callback");
  }

  strings_t calls;
  std::string throw_on;
  // Owned here so that on_error can end the channel; null afterwards, which the tests use as the
  // sign that it ended.
  std::unique_ptr<uplink_ipc_t> codec;
};

class UplinkIpc : public ::testing::Test {
protected:
  UplinkIpc() {
    // The script has to be taken before the stream moves into the codec; through it the peer plays
    // the other end.
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io_.get_executor());
    peer_ = std::make_unique<peer_t>(stream->script());
    recorder_.codec = std::make_unique<uplink_ipc_t>(recorder_, recorder_, std::move(stream));
  }
  // The switch is static and outlives the fixture, so it is turned off here even when a test fails
  // halfway.
  ~UplinkIpc() override { uplink_ipc_t::trace = false; }

  void run() { vx::test::run_ready(io_); }

  vx::test::log_lines_t log_;
  // Declared before recorder_, so it is destroyed after the codec and the stream built on its
  // executor.
  boost::asio::io_context io_;
  recorder_t recorder_;
  std::unique_ptr<peer_t> peer_;
};

TEST_F(UplinkIpc, senders_write_one_client_message_each_in_call_order) {
  StartSession start;
  start.set_file_size(20000);
  recorder_.codec->send_aux_start_session(aux_id(0), start);
  Data data;
  data.set_offset(8192);
  data.set_buf(std::string(1808, 'x'));
  int written = 0;
  recorder_.codec->send_aux_data(aux_id(0), data, [&] { ++written; });
  recorder_.codec->send_aux_alarm(aux_id(1), Alarm());
  recorder_.codec->send_subscribe();
  recorder_.codec->send_unsubscribe();
  zt::ShellToEngine envelope;
  envelope.set_session_id(4);
  envelope.mutable_alarm();
  recorder_.codec->send(envelope, nullptr);
  // Builds the envelope itself: session 5 comes out in the same form as the hand-made one for
  // session 4 above.
  recorder_.codec->alarm(5, zt::Alarm());
  EXPECT_EQ(written, 0);  // only once written
  run();

  // Ids are eight bytes with the low one first, so aux_id(1) reads 0100000000000000. Data is shown
  // as offset and size, 8192 and 1808, not as content.
  EXPECT_EQ(peer_->take_texts(), (strings_t{"aux 0000000000000000 start 20000", "aux 0000000000000000 data 8192 1808",
                                            "aux 0100000000000000 alarm", "subscribe", "unsubscribe",
                                            "engine session_id: 4 alarm { }", "engine session_id: 5 alarm { }"}));
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(UplinkIpc, each_received_member_reaches_its_handler) {
  peer_->push("engine { session_id: 3 callback { region_fault { missed_region { offset: 0 size: 5 } } } }");
  peer_->push("engine { session_id: 3 call_result { return_value: 0 } }");
  peer_->push("engine { session_id: 3 call_result_part { } }");
  peer_->push("engine { session_id: 3 info { object: \"a\" } }");
  peer_->push("engine { session_id: 3 alarm { } }");
  peer_->push("info { kv_station_id: \"\" }");
  peer_->push("info { ql_info { core_engine_version: \"1.2\" } }");
  peer_->push("aux { id: \"\\001\\000\\000\\000\\000\\000\\000\\000\" alarm { what: \"Internal server error\" } }");
  // An empty id counts as present and is delivered; the next test shows that a missing one ends
  // the channel.
  peer_->push("aux { id: \"\" alarm { } }");
  run();
  EXPECT_EQ(recorder_.calls,
            (strings_t{"callback 3 region_fault { missed_region { offset: 0 size: 5 } }",
                       "call_result 3 return_value: 0", "call_result_part 3 ", "scan_info 3 object: \"a\"",
                       "alarm 3 ", "info kv_station_id: \"\"", "info ql_info { core_engine_version: \"1.2\" }",
                       "aux_alarm 0100000000000000 what: \"Internal server error\"", "aux_alarm  "}));
  ASSERT_TRUE(recorder_.codec);
}

TEST_F(UplinkIpc, a_bad_frame_ends_the_channel_once_and_nothing_after_it_is_delivered) {
  struct case_t {
    const char* name;
    std::string frame;
    std::string error;
  };
  // Builds frames that lack required fields on purpose: the partial parse and the partial
  // serialisation let them through, where the ordinary calls would reject or complain.
  auto text = [](const std::string& t) {
    UplinkMessage message;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    EXPECT_TRUE(parser.ParseFromString(t, &message)) << t;
    return message.SerializePartialAsString();
  };
  // Two stages fail here. Bytes that do not parse, or lack a required field at whatever depth,
  // give the format error; frames that are well-formed but carry no known kind give an
  // "Unexpected" one.
  const std::vector<case_t> cases = {
      {"garbage", "\xff\xff\xff", "vx.channel.engine.UplinkMessage: invalid message format"},
      {"no session id", text("engine { call_result { return_value: 0 } }"),
       "vx.channel.engine.UplinkMessage: invalid message format"},
      {"aux without id", text("aux { alarm { } }"), "vx.channel.engine.UplinkMessage: invalid message format"},
      {"virus base without path", text("info { ql_info { virus_base { virus_records: 1 } } }"),
       "vx.channel.engine.UplinkMessage: invalid message format"},
      {"no kind", text(""), "Unexpected message"},
      {"aux without alarm", text("aux { id: \"x\" }"), "Unexpected aux message"},
      {"engine without kind", text("engine { session_id: 1 }"), "Unexpected message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    recorder_t recorder;
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io.get_executor());
    auto script = stream->script();
    recorder.codec = std::make_unique<uplink_ipc_t>(recorder, recorder, std::move(stream));
    script->push_message(c.frame);
    // A valid frame queued behind the bad one; were it delivered, the list below would hold a
    // second entry.
    script->push_message(text("info { kv_station_id: \"later\" }"));
    vx::test::run_ready(io);
    EXPECT_EQ(recorder.calls, strings_t{"error " + c.error});
    EXPECT_FALSE(recorder.codec);
    EXPECT_TRUE(script->destroyed());
  }
}

TEST_F(UplinkIpc, an_exception_of_a_handler_ends_the_channel) {
  // Has to equal the recorded text exactly, or nothing throws.
  recorder_.throw_on = "call_result 2 return_value: 7";
  peer_->engine(2, "call_result { return_value: 7 }");
  peer_->push("info { kv_station_id: \"later\" }");
  run();
  EXPECT_EQ(recorder_.calls, (strings_t{"call_result 2 return_value: 7", "error Out-of-order callback"}));
  EXPECT_FALSE(recorder_.codec);
}

TEST_F(UplinkIpc, a_broken_stream_ends_the_channel) {
  peer_->script()->push_error(std::make_exception_ptr(std::runtime_error("Connection reset by peer")));
  run();
  EXPECT_EQ(recorder_.calls, strings_t{"error Connection reset by peer"});
}

TEST_F(UplinkIpc, traces_show_data_by_size_with_the_switch_on_only) {
  Data data;
  data.set_offset(4);
  data.set_buf("abc");
  recorder_.codec->send_aux_data(aux_id(1), data, {});
  peer_->push("info { kv_station_id: \"S1\" }");
  run();
  EXPECT_TRUE(log_.starting_with("Debug: ENGINE channel uplink: ").empty());

  // The same traffic as above is repeated, so the switch is the one difference.
  uplink_ipc_t::trace = true;
  recorder_.codec->send_aux_data(aux_id(1), data, {});
  peer_->push("info { kv_station_id: \"S1\" }");
  run();
  // Sent messages are marked <-- and received ones -->; "abc" appears as its size.
  EXPECT_EQ(log_.starting_with("Debug: ENGINE channel uplink: "),
            (strings_t{"Debug: ENGINE channel uplink: <-- aux: { id: 0100000000000000 data: { offset: 4 buf: (3 bytes) } }",
                       "Debug: ENGINE channel uplink: --> info: { kv_station_id: \"S1\" }"}));
}

}  // namespace
}  // namespace vx::channel::engine::test
