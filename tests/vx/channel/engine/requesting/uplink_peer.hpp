#pragma once

// The requesting side under test: channel providers whose requests the test
// answers, and the uplink node as the test plays it on a scripted channel.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "support/fake_message_stream.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/fake_channel_provider.hpp"

namespace vx::channel::engine::test {

using script_t = std::shared_ptr<vx::test::fake_message_stream_t::script_t>;

using vx::channel::test::fake_provider_t;
using vx::channel::test::give_channel;
using vx::channel::test::provider_record_t;
using vx::channel::test::refuse_channel;

// The aux id of counter value n on this host.
inline std::string aux_id(std::uint64_t n) {
  std::string id(8, '\0');
  std::memcpy(id.data(), &n, 8);
  return id;
}

// One received ClientMessage in a short form: "aux <id> start <size>",
// "aux <id> data <offset> <length>", "aux <id> alarm", "subscribe",
// "unsubscribe", or "engine " and the envelope's one-line text.
inline std::string describe(const ClientMessage& message) {
  switch (message.kind_case()) {
  case ClientMessage::kAux: {
    const auto& aux = message.aux();
    std::string text = "aux " + aux_id_text(aux.id());
    if (aux.has_start_session()) return text + " start " + std::to_string(aux.start_session().file_size());
    if (aux.has_data())
      return text + " data " + std::to_string(aux.data().offset()) + " " + std::to_string(aux.data().buf().size());
    if (aux.has_alarm()) return text + " alarm" + (aux.alarm().has_what() ? " " + aux.alarm().what() : "");
    return text;
  }
  case ClientMessage::kEngine:
    return "engine " + message.engine().ShortDebugString();
  case ClientMessage::kSubscribe:
    return "subscribe";
  case ClientMessage::kUnsubscribe:
    return "unsubscribe";
  case ClientMessage::KIND_NOT_SET:
    break;
  }
  return "?";
}

// The uplink node on one scripted channel.
class peer_t {
public:
  explicit peer_t(script_t script) : script_(std::move(script)) {}

  // The messages written since the last call.
  std::vector<ClientMessage> take() {
    std::vector<ClientMessage> messages;
    std::size_t index = 0;
    for (const auto& call : script_->sends())
      for (const auto& frame : call) {
        if (index++ < seen_) continue;
        ClientMessage message;
        EXPECT_TRUE(message.ParseFromString(frame));
        messages.push_back(std::move(message));
      }
    seen_ = index;
    return messages;
  }

  std::vector<std::string> take_texts() {
    std::vector<std::string> texts;
    for (const auto& message : take()) texts.push_back(describe(message));
    return texts;
  }

  // An UplinkMessage in text form; required fields may be left out on purpose.
  void push(const std::string& text) {
    UplinkMessage message;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    ASSERT_TRUE(parser.ParseFromString(text, &message)) << text;
    script_->push_message(message.SerializePartialAsString());
  }
  void push(const UplinkMessage& message) { script_->push_message(message.SerializePartialAsString()); }

  // An engine message for session `session`: `body` is the envelope's kind.
  void engine(std::uint32_t session, const std::string& body) {
    push("engine { session_id: " + std::to_string(session) + " " + body + " }");
  }

  const script_t& script() const { return script_; }

private:
  script_t script_;
  std::size_t seen_ = 0;
};

}  // namespace vx::channel::engine::test
