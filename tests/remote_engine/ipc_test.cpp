// The link-independent half of the engine codecs: envelopes built from one
// session id and one payload, and received envelopes dispatched by kind.

#include "remote_engine/ipc.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_engine/engine_fixture.hpp"  // tests/remote_engine

namespace vx::remote_engine::test {
namespace {

using strings_t = std::vector<std::string>;

// Writes down each delegate call; throws when told to.
class recording_delegate_t : public ipc_t::delegate_t {
public:
  // Each override adds the name of its kind and hands over to seen(), so the recorded text shows
  // which method the dispatcher chose.
  void on_callback_received(std::uint32_t id, zt::Callback m) override { seen("callback", id, m); }
  void on_call_result(std::uint32_t id, zt::CallResult m) override { seen("call_result", id, m); }
  void on_call_result_part(std::uint32_t id, zt::CallResultPart m) override { seen("call_result_part", id, m); }
  void on_info(std::uint32_t id, zt::ScanFileInfo m) override { seen("info", id, m); }
  void on_alarm(std::uint32_t id, zt::Alarm m) override { seen("alarm", id, m); }

  strings_t calls;
  // When set, each delegate method throws after recording its call.
  bool fail = false;

private:
  void seen(const char* what, std::uint32_t id, const google::protobuf::Message& m) {
    // Recorded before the throw, so a failing call is still visible in the list. An empty payload
    // leaves the entry ending in a space.
    calls.push_back(std::string(what) + " " + std::to_string(id) + " " + m.ShortDebugString());
    if (fail) throw std::logic_error("from the delegate");
  }
};

// The receiver tells messages apart by which member is set, so an empty payload must still be
// marked present. Session id 0 must be written explicitly for the same reason.
TEST(ipc, senders_mark_the_member_even_for_an_empty_payload) {
  recording_delegate_t delegate;
  recording_ipc_t ipc(delegate);
  ipc.start_session(0, zt::StartSession());
  ipc.call(1, zt::Call());
  ipc.callback_result(2, zt::CallbackResult());
  ipc.update_session(3, zt::UpdateSession());
  ipc.alarm(0, zt::Alarm());
  ASSERT_EQ(ipc.sent.size(), 5u);
  // kind_case() gives the field number of the member that is set, so these are the numbers of the
  // five payload fields, in sending order.
  const int kinds[] = {5, 6, 7, 8, 20};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(ipc.sent[i].has_session_id());
    EXPECT_EQ(ipc.sent[i].kind_case(), kinds[i]);
  }
  // Field 1 is written as 08 with value 00. Field 20 with a length has the tag 20 * 8 + 2 = 162,
  // which takes two bytes, a2 01, followed by length 00. The explicit count of 5 is needed because
  // the literal contains zero bytes.
  EXPECT_EQ(ipc.sent[4].SerializeAsString(), std::string("\x08\x00\xa2\x01\x00", 5));
  EXPECT_TRUE(delegate.calls.empty());
}

TEST(ipc, received_envelopes_go_to_the_delegate_by_kind) {
  recording_delegate_t delegate;
  recording_ipc_t ipc(delegate);
  // The last id is the largest 32-bit value, which would show up as -1 if it passed through a
  // signed type.
  const strings_t messages = {
      "session_id: 0 callback { prompt_on { prompt: 1 } }",
      "session_id: 1 call_result { return_value: 2 }",
      "session_id: 2 call_result_part { parted_scan_report { level: 1 } }",
      "session_id: 3 info { object: \"o\" }",
      "session_id: 4294967295 alarm { }",
  };
  for (const auto& text : messages) {
    // Must not be const: dispatching takes the payload out of the envelope.
    auto envelope = engine_message(text);
    ipc.on_engine_message(envelope);
    // The payload was moved out, not copied.
    const auto* member = envelope.GetDescriptor()->FindFieldByNumber(envelope.kind_case());
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(envelope.GetReflection()->GetMessage(envelope, member).ByteSizeLong(), 0u) << text;
  }
  EXPECT_EQ(delegate.calls, (strings_t{"callback 0 prompt_on { prompt: 1 }", "call_result 1 return_value: 2",
                                       "call_result_part 2 parted_scan_report { level: 1 }", "info 3 object: \"o\"",
                                       "alarm 4294967295 "}));
  // Dispatching only informs the delegate; the ipc sends no reply of its own.
  EXPECT_TRUE(ipc.sent.empty());
}

TEST(ipc, an_envelope_without_kind_is_unexpected_and_delegate_errors_pass) {
  recording_delegate_t delegate;
  recording_ipc_t ipc(delegate);
  auto bare = engine_message("session_id: 0");
  try {
    ipc.on_engine_message(bare);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected message");
  }
  EXPECT_TRUE(delegate.calls.empty());

  // The delegate throws a logic_error, a type distinct from the runtime_error above, so the check
  // shows that the delegate's own exception comes through. The caller depends on this to fail the
  // link with the real cause.
  delegate.fail = true;
  auto alarm = engine_message("session_id: 0 alarm { }");
  EXPECT_THROW(ipc.on_engine_message(alarm), std::logic_error);
}

}  // namespace
}  // namespace vx::remote_engine::test
