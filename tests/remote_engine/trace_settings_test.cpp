// How each engine codec's traces show the scan engine's messages: bulk data
// as sizes, paths and names as escaped text, sparse-scan ids by codec.

#include "remote_engine/trace_settings.hpp"

#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "ql_client_ipc.pb.h"
#include "remote_engine.pb.h"
#include "vx/channel/engine/protocol.pb.h"

namespace vx::remote_engine {
namespace {

// Builds a message from protobuf's text format. A text that does not parse fails the test but does
// not stop it, and the text is printed to show which one it was.
template <class Message>
Message parse(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// One codec's expected dump of a message; the message itself is the key of the table's row, so
// several codecs can be compared on the same one.
struct case_t {
  const char* what;
  const io::message_dumper_t& settings;
  std::string dump;
};

TEST(TraceSettings, each_codec_shows_bulk_fields_as_sizes_and_text_fields_as_text) {
  // The doubled backslashes leave octal escapes for the text format to read, so buf holds the
  // three bytes 01 02 03. The adaptor's settings have no rule for this field and show it as hex.
  const auto update = parse<zt::Callback>("region_update { offset: 8 buf: \"\\001\\002\\003\" }");
  const auto read = parse<zt::CallbackResult>("return_value: 3 read_file { buf: \"abc\" }");
  // A single log line is shown by its size, four bytes here, while two or more are shown by their
  // number, as the next message checks.
  const auto one_log = parse<zt::ScanReport>("object: \"/a\\tb\" log: \"line\"");
  const auto two_logs = parse<zt::ScanReport>("object: \"/a\" log: \"one\" log: \"two\" new_path: \"/n\\377\"");
  // The id is eight raw bytes. The ql client shows it as escaped text, the uplink and client
  // codecs as hex, so the same id reads differently in their traces.
  const auto sparse = parse<zt::ScanSparseFile>(
      "id: \"\\000\\000\\000\\000\\000\\000\\000\\001\" orig_path: \"/home/\\001x\" "
      "inode_info { size: 1 timestamp: 2 attributes: 3 }");
  // Octal 253 is hex ab, so the id reads 01ab. The ql client's row shows the fallback for buf: xyz
  // comes out as 78797a, not as a size.
  const auto data = parse<vx::channel::engine::ClientMessage>("aux { id: \"\\001\\253\" data { offset: 4 buf: \"xyz\" } }");
  const auto rename = parse<zt::Callback>("rename_file { src_file: \"/a b\" dest_file: \"/c\\nd\" }");
  const auto parts = parse<zt::PartedScanReport>("object: \"/p\" log: \"a\" log: \"b\" log: \"c\"");

  // Rows point at the messages above, which must outlive the table. Fields are not dumped in the
  // order the texts give them: return_value is written first above but comes after read_file, and
  // log comes after new_path.
  const std::vector<std::pair<const google::protobuf::Message*, std::vector<case_t>>> table{
      {&update,
       {{"ql client", ql_client_trace(), "region_update: { offset: 8 buf: (3 bytes) }"},
        {"uplink", engine_uplink_trace(), "region_update: { offset: 8 buf: (3 bytes) }"},
        {"client", engine_client_trace(), "region_update: { offset: 8 buf: (3 bytes) }"},
        {"adaptor", ql_adaptor_trace(), "region_update: { offset: 8 buf: 010203 }"}}},
      {&read,
       {{"ql client", ql_client_trace(), "read_file: { buf: (3 bytes) } return_value: 3"},
        {"adaptor", ql_adaptor_trace(), "read_file: { buf: 616263 } return_value: 3"}}},
      {&one_log,
       {{"ql client", ql_client_trace(), "object: /a\\x09b log: (4 bytes)"},
        {"client", engine_client_trace(), "object: /a\\x09b log: (4 bytes)"},
        {"adaptor", ql_adaptor_trace(), "object: /a\\x09b log: (4 bytes)"}}},
      {&two_logs,
       {{"ql client", ql_client_trace(), "object: /a new_path: /n\\xff log: (2 items)"},
        {"adaptor", ql_adaptor_trace(), "object: /a new_path: /n\\xff log: (2 items)"}}},
      {&sparse,
       {{"ql client", ql_client_trace(),
         "id: \\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01 orig_path: /home/\\x01x inode_info: { size: 1 timestamp: 2 "
         "attributes: 3 }"},
        {"uplink", engine_uplink_trace(),
         "id: 0000000000000001 orig_path: /home/\\x01x inode_info: { size: 1 timestamp: 2 attributes: 3 }"},
        {"client", engine_client_trace(),
         "id: 0000000000000001 orig_path: /home/\\x01x inode_info: { size: 1 timestamp: 2 attributes: 3 }"}}},
      {&data,
       {{"uplink", engine_uplink_trace(), "aux: { id: 01ab data: { offset: 4 buf: (3 bytes) } }"},
        {"client", engine_client_trace(), "aux: { id: 01ab data: { offset: 4 buf: (3 bytes) } }"},
        {"ql client", ql_client_trace(), "aux: { id: 01ab data: { offset: 4 buf: 78797a } }"}}},
      {&rename,
       {{"client", engine_client_trace(), "rename_file: { src_file: /a b dest_file: /c\\x0ad }"},
        {"adaptor", ql_adaptor_trace(), "rename_file: { src_file: 2f612062 dest_file: 2f630a64 }"}}},
      {&parts,
       {{"client", engine_client_trace(), "object: /p log: (3 items)"},
        {"adaptor", ql_adaptor_trace(), "object: /p log: (3 items)"}}},
  };
  // A failure names the codec and prints the message, since all rows share this one check.
  for (const auto& [message, cases] : table)
    for (const auto& c : cases) EXPECT_EQ(c.settings.dump(*message), c.dump) << c.what << ": " << message->ShortDebugString();
}

// The report is nested in a ql::ServerMessage here, so this checks that the adaptor's rules for
// object and log also hold one level down: the path's byte 01 is escaped and the two logs become a
// count, while tag and serial stay plain.
TEST(TraceSettings, the_adaptor_names_the_report_paths_in_a_server_message) {
  const auto answer = parse<::ql::ServerMessage>(
      "tag: SCAN_FILE_RESULT serial: 4 scan_report { object: \"/f\\001\" log: \"x\" log: \"y\" }");
  EXPECT_EQ(ql_adaptor_trace().dump(answer),
            "tag: SCAN_FILE_RESULT serial: 4 scan_report: { object: /f\\x01 log: (2 items) }");
}

}  // namespace
}  // namespace vx::remote_engine
