// The ENGINE channel's schema and type: what parses on either end, and how
// aux ids are written.

#include "vx/channel/engine/protocol.hpp"

#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "text/printable.hpp"
#include "vx/channel/engine/fault_spans.hpp"

namespace vx::channel::engine {
namespace {

template <class Message>
std::string encode(const std::string& text) {
  Message message;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  EXPECT_TRUE(parser.ParseFromString(text, &message)) << text;
  return message.SerializePartialAsString();
}

template <class Parse>
std::string error_of(Parse parse, const std::string& bytes) {
  try {
    parse(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST(EngineProtocol, the_channel_type_is_engine_at_the_domain_version_3_2) {
  EXPECT_EQ(channel_type().name, "engine@vexad.invalid");
  EXPECT_EQ(version_string(channel_type()), "3.2");
}

TEST(EngineProtocol, client_messages_parse_only_with_every_required_field) {
  const std::string bad = "vx.channel.engine.ClientMessage: invalid message format";
  struct case_t {
    const char* text;
    std::string error;
  };
  const std::vector<case_t> cases{
      {"", ""},
      {"aux { id: \"\" data { offset: 0 buf: \"\" } }", ""},
      {"aux { id: \"a\" data { offset: 3 } }", bad},
      {"aux { id: \"a\" data { buf: \"x\" } }", bad},
      {"aux { data { offset: 0 buf: \"\" } }", bad},
      {"aux { id: \"a\" }", ""},
      {"aux { id: \"a\" start_session { } }", bad},
      {"aux { id: \"a\" start_session { file_size: 0 } }", ""},
      {"aux { id: \"a\" alarm { } }", ""},
      {"engine { start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } } }", bad},
      {"engine { session_id: 0 }", ""},
      {"engine { session_id: 0 start_session { environment { host_system: 7 } } }", bad},
      {"subscribe { }", ""},
      {"unsubscribe { }", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(parse_client_message, encode<ClientMessage>(c.text)), c.error) << c.text;
  // Unknown fields are kept and do not spoil a frame.
  const std::string unknown = encode<ClientMessage>("subscribe { }") + std::string("\xa0\x06\x01", 3);
  EXPECT_EQ(error_of(parse_client_message, unknown), "");
  EXPECT_EQ(parse_client_message(unknown.data(), unknown.size()).SerializeAsString(), unknown);
}

TEST(EngineProtocol, uplink_messages_check_the_virus_bases_of_the_information) {
  const std::string bad = "vx.channel.engine.UplinkMessage: invalid message format";
  struct case_t {
    const char* text;
    std::string error;
  };
  const std::vector<case_t> cases{
      {"info { kv_station_id: \"\" }", ""},
      {"info { ql_info { core_engine_version: \"1\" } }", ""},
      {"info { ql_info { virus_base { path: \"/b\" virus_records: 1 version: 2 timestamp: 3 md5: \"m\" } } }", bad},
      {"info { ql_info { virus_base { path: \"/b\" virus_records: 1 version: 2 timestamp: 3 md5: \"m\" "
       "load_result: EC_OK } } }",
       ""},
      {"aux { id: \"\\000\" alarm { what: \"Internal server error\" } }", ""},
      {"aux { alarm { } }", bad},
      {"engine { callback { get_hdd_num { } } }", bad},
      {"engine { session_id: 1 call_result { return_value: 0 } }", ""},
      {"engine { session_id: 1 callback { region_fault { missed_region { offset: 1 size: 2 } } } }", ""},
      {"engine { session_id: 1 callback { region_fault { missed_region { offset: 1 } } } }", bad},
      {"engine { callback { region_fault { missed_region { offset: 1 size: 2 } } } }", bad},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(parse_uplink_message, encode<UplinkMessage>(c.text)), c.error) << c.text;
}

// A fault of more regions than the planner takes arrives as at most that
// many spans holding every missed byte; no message per region is built.
TEST(EngineProtocol, a_fault_of_many_regions_arrives_as_at_most_the_bound) {
  UplinkMessage message;
  message.mutable_engine()->set_session_id(4);
  auto* fault = message.mutable_engine()->mutable_callback()->mutable_region_fault();
  const int count = static_cast<int>(max_fault_regions) * 3;
  for (int i = 0; i < count; ++i) {
    auto* region = fault->add_missed_region();
    region->set_offset(100 + 3 * static_cast<std::uint64_t>(i));
    region->set_size(1);
  }
  const std::string frame = message.SerializeAsString();
  const UplinkMessage parsed = parse_uplink_message(frame.data(), static_cast<std::uint32_t>(frame.size()));
  const auto& spans = parsed.engine().callback().region_fault().missed_region();
  ASSERT_LE(static_cast<std::size_t>(spans.size()), max_fault_regions);
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans.Get(0).offset(), 100u);
  const auto& last = spans.Get(spans.size() - 1);
  EXPECT_EQ(last.offset() + last.size(), 100u + 3 * static_cast<std::uint64_t>(count - 1) + 1);
  EXPECT_EQ(parsed.engine().session_id(), 4u);
}

TEST(EngineProtocol, aux_ids_are_written_as_upper_case_hex_in_stored_order) {
  EXPECT_EQ(aux_id_text(std::string(8, '\0')), "0000000000000000");
  EXPECT_EQ(aux_id_text(std::string("\x01\0\0\0\0\0\0\0", 8)), "0100000000000000");
  EXPECT_EQ(aux_id_text(std::string("\x00\x01\xab", 3)), "0001AB");
  EXPECT_EQ(aux_id_text(""), "");
}

TEST(EngineProtocol, an_aux_id_too_long_for_a_log_line_is_cut_with_its_size) {
  const std::size_t shown = util::max_logged_text / 2;
  EXPECT_EQ(aux_id_text(std::string(shown, '\xff')), std::string(2 * shown, 'F'));
  EXPECT_EQ(aux_id_text(std::string(10'000'000, '\xff')), std::string(2 * shown, 'F') + "...(10000000 bytes)");
}

}  // namespace
}  // namespace vx::channel::engine
