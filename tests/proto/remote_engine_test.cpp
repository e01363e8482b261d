// The scan engine's shell protocol: the exact bytes the engine and the shells
// exchange, which messages a receiver must refuse as incomplete, what survives
// a relay, and the callback set that ties the three callback messages.

#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "remote_engine.pb.h"
#include "proto/wire.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using vx::test::from_hex;
using vx::test::golden_case_t;
using vx::test::make;
using vx::test::parse_whole;
using vx::test::to_hex;

// Fills the three Environment fields that the session cases share. They encode to the seven bytes
// 08 07 10 d8 04 18 00: 600 is 4 * 128 + 88, so its varint is d8 04. The zero os_type is set on
// purpose, because an environment without that field counts as incomplete.
void set_daemon_environment(zt::Environment& e)
{
  e.set_host_system(7);
  e.set_shell_version(600);
  e.set_os_type(0);
}

// The options a requesting node builds from a request that names only a
// path: thirteen fields present with the request's defaults.
void set_request_default_options(zt::ScanOptions& o)
{
  // Several of these values equal the declared defaults, but a set field is present in proto2 and
  // goes on the wire whatever its value. A fresh ScanOptions encodes to nothing, while this one
  // gives the long options_request_defaults string. The order of the setters has no effect on the
  // bytes, since fields are written by number.
  o.set_scan_timeout_ms(0);
  o.set_cure(false);
  o.set_heuristic_analysis(true);
  o.set_packer_max_level(8);
  o.set_archive_max_level(8);
  o.set_mail_max_level(8);
  o.set_container_max_level(8);
  o.set_max_compression_ratio(500);
  // The largest 64-bit value takes the longest varint, nine ff bytes and a closing 01. It follows
  // key 70, which is field 14.
  o.set_max_size_to_extract(18446744073709551615ULL);
  o.set_info_interval_ms(0);
  o.set_shell_trace(false);
  o.set_list_clean_items(false);
  o.set_report_component_info(false);
}

// Builds the table behind both golden tests: a case name, a builder and the expected hex. The same
// row is encoded and decoded, so a record here has to have its required fields set, or the
// decoding test stops at its IsInitialized check. Names become part of the test names, so they
// must be unique and made of letters, digits and underscores.
std::vector<golden_case_t> remote_engine_golden_cases()
{
  return {
      // Session envelopes
      {"start_session", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(0);
         // The lengths nest: the environment body is 7 bytes (0a 07), which makes the
         // start_session body 9 bytes (2a 09). A field added to the environment changes both
         // length bytes as well as the body.
         set_daemon_environment(*m.mutable_start_session()->mutable_environment());
       }),
       "08 00 2a 09 0a 07 08 07 10 d8 04 18 00"},
      {"start_session_priority_4", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(0);
         set_daemon_environment(*m.mutable_start_session()->mutable_environment());
         // Priority is zigzag encoded, so 4 goes out as 08, 1 as 02 and 7 as 0e. A plain int32
         // field would give 04 here, and the two sides would read different priorities.
         m.mutable_start_session()->set_priority(4);
       }),
       "08 00 2a 0b 0a 07 08 07 10 d8 04 18 00 18 08"},
      {"start_session_priority_1", make<zt::StartSession>([](auto& m) {
         set_daemon_environment(*m.mutable_environment());
         m.set_priority(1);
       }),
       "0a 07 08 07 10 d8 04 18 00 18 02"},
      {"start_session_priority_7", make<zt::StartSession>([](auto& m) {
         set_daemon_environment(*m.mutable_environment());
         m.set_priority(7);
       }),
       "0a 07 08 07 10 d8 04 18 00 18 0e"},
      {"start_session_empty_callback_set", make<zt::StartSession>([](auto& m) {
         set_daemon_environment(*m.mutable_environment());
         // Calling the mutable accessor is enough to make a submessage present, which gives 12 00.
         // An empty callback set therefore differs on the wire from one that was not sent.
         m.mutable_supported_callbacks();
       }),
       "0a 07 08 07 10 d8 04 18 00 12 00"},
      {"close_alarm", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(0);
         // The alarm is field 20 in both envelopes. Its key is 20 * 8 + 2 = 162, which no longer
         // fits in one varint byte and becomes a2 01. The closing 00 is the length of the empty
         // body.
         m.mutable_alarm();
       }),
       "08 00 a2 01 00"},
      {"update_session", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(3);
         m.mutable_update_session()->set_priority(4);
       }),
       "08 03 42 02 18 08"},
      {"update_session_without_priority", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(3);
         // An update without a priority still has its member on the wire as 42 00, and the
         // decoding test accepts it as complete.
         m.mutable_update_session();
       }),
       "08 03 42 00"},
      {"engine_callback_tag", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(1);
         // Here 32 is the key of the callback member, field 6, and 03 its length. Inside, ca 01 is
         // the key of field 25, the same number that get_hdd_num has in the callback table below.
         m.mutable_callback()->mutable_get_hdd_num();
       }),
       "08 01 32 03 ca 01 00"},
      {"engine_call_result_tag", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(1);
         // return_value is field 500, so its key is 500 * 8 = 4000, written a0 1f. The same key
         // appears in the CallbackResult cases.
         m.mutable_call_result()->set_return_value(0);
       }),
       "08 01 3a 03 a0 1f 00"},
      {"engine_call_result_part_tag", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(1);
         m.mutable_call_result_part();
       }),
       "08 01 4a 00"},
      {"engine_info_tag", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(1);
         m.mutable_info()->add_object("a");
       }),
       "08 01 52 03 0a 01 61"},
      {"engine_alarm_tag", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(1);
         m.mutable_alarm();
       }),
       "08 01 a2 01 00"},

      // Calls and call results
      {"call_result_zero", make<zt::CallResult>([](auto& m) { m.set_return_value(0); }), "a0 1f 00"},
      {"call_unknown_virus_type", make<zt::Call>([](auto& m) { m.mutable_unknown_virus_type(); }), "3a 00"},
      {"call_get_api_version", make<zt::Call>([](auto& m) { m.mutable_get_api_version(); }), "8a 01 00"},
      {"call_without_member", make<zt::Call>([](auto&) {}), ""},
      {"scan_boot_type_minus_one", make<zt::ScanBoot>([](auto& m) {
         m.set_cure(false);
         m.set_heuristic_analysis(true);
         m.set_boot_buffer("");
         m.set_drive(0);
         m.set_head(0);
         m.set_cylinder(0);
         m.set_sector(1);
         // boot_type is zigzag encoded, so minus one takes the single byte 01 and the field ends
         // as 40 01. The empty boot_buffer is set explicitly and leaves 1a 00 in the record.
         m.set_boot_type(-1);
       }),
       "08 00 10 01 1a 00 20 00 28 00 30 00 38 01 40 01"},
      {"scan_boot_lba_type_minus_one", make<zt::ScanBootLba>([](auto& m) {
         m.set_cure(false);
         m.set_heuristic_analysis(false);
         m.set_boot_buffer("");
         m.set_drive(0);
         m.set_head(0);
         m.set_cylinder(0);
         m.set_sector(0);
         m.set_boot_type(-1);
         // The LBA variant has the same first eight field numbers as ScanBoot and adds the two
         // offset halves as fields 9 and 10.
         m.set_lbaoffset_low(1);
         m.set_lbaoffset_high(2);
       }),
       "08 00 10 00 1a 00 20 00 28 00 30 00 38 00 40 01 48 01 50 02"},

      // File callbacks: the three seeks with minus one
      {"seek_from_start_minus_one", make<zt::SeekFromStart>([](auto& m) {
         m.set_file(3);
         // This offset is a plain varint, so minus one is sign-extended to 64 bits and takes ten
         // bytes. The other two seeks use zigzag, where minus one is the single byte 01. Giving
         // the three messages one common offset type would break the wire format of at least one
         // of them.
         m.set_offset(-1);
       }),
       "08 03 10 ff ff ff ff ff ff ff ff ff 01"},
      {"seek_from_curr_minus_one", make<zt::SeekFromCurr>([](auto& m) {
         m.set_file(3);
         m.set_offset(-1);
       }),
       "08 03 10 01"},
      {"seek_from_end_minus_one", make<zt::SeekFromEnd>([](auto& m) {
         m.set_file(3);
         m.set_offset(-1);
       }),
       "08 03 10 01"},
      {"write_file_result", make<zt::CallbackResult>([](auto& m) { m.set_return_value(0); }), "a0 1f 00"},
      {"read_file_result", make<zt::CallbackResult>([](auto& m) {
         m.mutable_read_file()->set_buf("ab");
         // The result member comes first on the wire even when return_value is set before it,
         // because field 6 sorts before field 500.
         m.set_return_value(2);
       }),
       "32 04 0a 02 61 62 a0 1f 02"},
      {"open_tmp_file_failed", make<zt::CallbackResult>([](auto& m) {
         m.mutable_open_tmp_file()->set_file("");
         // As an unsigned 32-bit value, 0xFFFFFFFF takes five varint bytes, ff ff ff ff 0f. A
         // signed int32 of minus one would take ten. The empty file name is still present, as 0a
         // 00 inside the member.
         m.set_return_value(0xFFFFFFFF);
       }),
       "da 01 02 0a 00 a0 1f ff ff ff ff 0f"},

      // Other callbacks
      {"get_ifs_result_field_2", make<zt::GetIfsResult>([](auto& m) { m.set_addr_name(5); }), "10 05"},
      {"write_mem_order", make<zt::WriteMem>([](auto& m) {
         m.set_data("x");
         m.set_dest(2);
         m.set_vm_number(3);
       }),
       "0a 01 78 10 02 18 03"},
      {"write_proc_mem_order", make<zt::WriteProcMem>([](auto& m) {
         // The field order differs from WriteMem: there data is field 1 and dest field 2, here
         // dest is field 1 and data field 2. The two messages can't share an encoder or be swapped
         // for one another.
         m.set_dest(2);
         m.set_data("x");
         m.set_proc_number(3);
       }),
       "08 02 12 01 78 18 03"},
      {"call_ztshieldex_optional_between", make<zt::CallZtshieldex>([](auto& m) {
         // Field 2 is left out, so the bytes go from key 08 straight to key 18. The decoding test
         // then shows that a receiver takes the record without it.
         m.set_command(1);
         m.set_size(3);
       }),
       "08 01 18 03"},
      {"fieldless_callbacks_are_members", make<zt::Callback>([](auto& m) { m.mutable_close_win(); }), "92 02 00"},

      // Sparse-file scans
      {"region_update", make<zt::RegionUpdate>([](auto& m) {
         m.set_offset(16);
         m.set_buf("z");
       }),
       "08 10 12 01 7a"},
      {"region_fault_result_empty", make<zt::CallbackResult>([](auto& m) {
         // Field 100 gives the key 802, written a2 06. The member has no content but is still
         // present, which is how the receiver knows what this result answers.
         m.mutable_region_fault();
         m.set_return_value(0);
       }),
       "a2 06 00 a0 1f 00"},

      // Options and parted reports
      {"options_fresh", make<zt::ScanOptions>([](auto&) {}), ""},
      {"options_request_defaults", make<zt::ScanOptions>(set_request_default_options),
       "08 00 10 00 18 01 20 08 28 08 30 08 38 08 40 f4 03 48 00 50 00 70 ff ff ff ff ff ff ff ff ff 01 "
       "78 00 80 01 00"},
      {"options_timeout_zero_present", make<zt::ScanOptions>([](auto& m) { m.set_scan_timeout_ms(0); }),
       "08 00"},
      {"parted_report_empty", make<zt::PartedScanReport>([](auto&) {}), ""},
      {"parted_report_user_time_half", make<zt::PartedScanReport>([](auto& m) { m.set_user_time(0.5); }),
       "a9 01 00 00 00 00 00 00 e0 3f"},
      {"parted_report_two_byte_keys", make<zt::PartedScanReport>([](auto& m) {
         m.add_log("l");
         // A double has a fixed width, so a zero that is set explicitly costs eight zero bytes
         // after its key b1 01. Left unset, the field would cost nothing.
         m.set_system_time(0);
         m.set_ql_version("q");
         m.set_core_engine_version("c");
         m.set_virus_records(1);
         m.set_base_stamp(2);
       }),
       "a2 01 01 6c b1 01 00 00 00 00 00 00 00 00 b2 04 01 71 ba 04 01 63 c0 04 01 c8 04 02"},
      {"parted_report_nested_names", make<zt::PartedScanReport>([](auto& m) {
         auto* p = m.add_packer();
         // The name is field 10 (key 52) in the packer, the archive and the virus entry alike, but
         // the numbers before it differ. A packer has its code in field 2 and no type here, an
         // archive has type 1 and code 2, and a virus has type 1.
         p->set_code(1);
         p->set_name("p");
         auto* a = m.mutable_archive();
         a->set_type(zt::QL_MAIL);
         a->set_code(0);
         a->set_name("a");
         auto* v = m.add_virus();
         v->set_type(9);
         v->set_name("v");
       }),
       "2a 05 10 01 52 01 70 32 07 08 02 10 00 52 01 61 3a 05 08 09 52 01 76"},
      {"options_archive_limit_key", make<zt::ScanOptions>([](auto& m) {
         // archive_limit is field 30, so its key is 242, written f2 01. The entry body is four
         // bytes, one key and one value for each of its two fields.
         auto* l = m.add_archive_limit();
         l->set_archive_type(1);
         l->set_max_size(2);
       }),
       "f2 01 04 08 01 10 02"},
  };
}

class remote_engine_golden_test : public ::testing::TestWithParam<golden_case_t>
{
};

// Checks the sending side. The expected text goes through from_hex and back through to_hex, so
// letter case in the table doesn't matter. ByteSizeLong is compared separately because enclosing
// messages take their length prefixes from it.
TEST_P(remote_engine_golden_test, encodes_to_exact_bytes)
{
  const auto record = GetParam().build();
  EXPECT_EQ(to_hex(record->SerializePartialAsString()), to_hex(from_hex(GetParam().hex)));
  EXPECT_EQ(record->ByteSizeLong(), from_hex(GetParam().hex).size());
}

TEST_P(remote_engine_golden_test, decodes_to_same_record)
{
  const auto expected = GetParam().build();
  // parse_whole refuses incomplete messages, so a table row that lacks a required field is
  // reported here by name and not as a puzzling parse failure.
  ASSERT_TRUE(expected->IsInitialized()) << GetParam().name;
  // New() makes an empty message of the same concrete type as the expected one and hands over
  // ownership, so one test body serves every message type in the table.
  std::unique_ptr<Message> parsed(expected->New());
  const std::string bytes = from_hex(GetParam().hex);
  ASSERT_TRUE(parse_whole(*parsed, bytes));
  // Equals compares presence as well as values: a field set to its default and an absent field are
  // different. That catches a zero that was lost on the way. The re-encoding below then checks
  // that the parsed record gives the same bytes again.
  EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *expected)) << parsed->ShortDebugString();
  EXPECT_EQ(to_hex(parsed->SerializeAsString()), to_hex(bytes));
}

INSTANTIATE_TEST_SUITE_P(records, remote_engine_golden_test, ::testing::ValuesIn(remote_engine_golden_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Completeness: what a receiver must refuse as a whole.

struct completeness_case_t
{
  // Used as the suffix of the test name, so it must be unique over the whole suite and hold only
  // letters, digits and underscores.
  std::string name;
  std::function<std::unique_ptr<Message>()> build;
  // The verdict expected twice: from IsInitialized on the built message and from parse_whole on
  // its bytes.
  bool complete;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as the struct. Without it a failing case would be printed as raw bytes of the struct.
void PrintTo(const completeness_case_t& c, std::ostream* os)
{
  *os << c.name;
}

// Sets just the object, which is enough for a scan report to be complete, as the
// alarm_report_complete case shows.
void fill_report(zt::ScanReport& r)
{
  r.set_object("f");
}

void fill_inode(zt::InodeInfo& i)
{
  i.set_size(1);
  i.set_timestamp(2);
  i.set_attributes(3);
}

void fill_sparse_call(zt::ScanSparseFile& s)
{
  // The id is eight zero bytes. It is built with a count because a string literal of NUL
  // characters would end at the first one and give an empty id. scan_options stays absent, and the
  // call still counts as complete.
  s.set_id(std::string(8, '\0'));
  s.set_orig_path("/f");
  fill_inode(*s.mutable_inode_info());
}

// A parted report inside each message that carries one.
std::vector<completeness_case_t> parted_carriers(const std::string& what,
                                                 std::function<void(zt::PartedScanReport&)> fill, bool complete)
{
  // Puts the same report into the three engine messages that can carry one, with one shared
  // verdict, since the required-field check descends into present submessages at whatever depth.
  // The builders run long after this function has returned, so they capture fill by value; a
  // reference would dangle.
  return {
      {"call_result_part_" + what, make<zt::EngineToShell>([fill](auto& m) {
         m.set_session_id(0);
         fill(*m.mutable_call_result_part()->add_parted_scan_report());
       }),
       complete},
      {"engine_alarm_" + what, make<zt::EngineToShell>([fill](auto& m) {
         m.set_session_id(0);
         fill(*m.mutable_alarm()->add_parted_scan_report());
       }),
       complete},
      {"parted_result_" + what, make<zt::EngineToShell>([fill](auto& m) {
         m.set_session_id(0);
         auto* r = m.mutable_call_result();
         // return_value is required in a call result, so it is set here to leave the carried
         // report as the thing that decides the verdict.
         r->set_return_value(0);
         fill(*r->mutable_scan_sparse_file_parted()->add_parted_scan_report());
       }),
       complete},
  };
}

std::vector<completeness_case_t> completeness_cases()
{
  // The engine_without_kind row passes because a oneof can't be marked required. A receiver can
  // therefore be handed an envelope with a session_id and no member, and has to deal with that
  // case itself.
  std::vector<completeness_case_t> cases = {
      {"shell_without_session_id", make<zt::ShellToEngine>([](auto& m) { m.mutable_alarm(); }), false},
      {"engine_without_session_id", make<zt::EngineToShell>([](auto& m) { m.mutable_alarm(); }), false},
      {"engine_without_kind", make<zt::EngineToShell>([](auto& m) { m.set_session_id(0); }), true},
      {"environment_without_os_type", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(0);
         auto* e = m.mutable_start_session()->mutable_environment();
         e->set_host_system(7);
         e->set_shell_version(600);
       }),
       false},
      {"start_session_without_environment", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(0);
         m.mutable_start_session();
       }),
       false},
      {"alarm_report_without_object", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(0);
         m.mutable_alarm()->mutable_scan_report()->set_size(1);
       }),
       false},
      {"alarm_report_complete", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(0);
         fill_report(*m.mutable_alarm()->mutable_scan_report());
       }),
       true},
      {"call_result_without_return_value", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(0);
         m.mutable_call_result();
       }),
       false},
      {"callback_result_without_return_value", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(0);
         // The member is whole here, an empty buf being present, so the missing return_value is
         // what makes the message incomplete. The next case turns this round: return_value is set
         // and read_file lacks its buf.
         m.mutable_callback_result()->mutable_read_file()->set_buf("");
       }),
       false},
      {"callback_result_member_incomplete", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(0);
         m.mutable_callback_result()->set_return_value(0);
         m.mutable_callback_result()->mutable_read_file();
       }),
       false},
      {"callback_member_incomplete", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(0);
         m.mutable_callback()->mutable_open_file()->set_file("/f");
       }),
       false},
      {"callback_optional_only_member", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(0);
         // An empty print_proc_name passes because its fields are optional. Compare open_file just
         // above, where a file name alone is not enough.
         m.mutable_callback()->mutable_print_proc_name();
       }),
       true},
      {"region_fault_region_without_size", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(0);
         m.mutable_callback()->mutable_region_fault()->add_missed_region()->set_offset(0);
       }),
       false},
      {"sparse_call_complete", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(0);
         fill_sparse_call(*m.mutable_call()->mutable_scan_sparse_file());
       }),
       true},
      {"sparse_call_inode_incomplete", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(0);
         fill_sparse_call(*m.mutable_call()->mutable_scan_sparse_file());
         // Starts from the complete call and removes one inode field, so this case and
         // sparse_call_complete differ by nothing but attributes.
         m.mutable_call()->mutable_scan_sparse_file()->mutable_inode_info()->clear_attributes();
       }),
       false},
      {"sparse_call_archive_limit_incomplete", make<zt::ShellToEngine>([](auto& m) {
         m.set_session_id(0);
         auto* s = m.mutable_call()->mutable_scan_sparse_file();
         fill_sparse_call(*s);
         // Options may be missing altogether, but once present their entries are checked too. A
         // limit with a type and no max_size makes the whole call incomplete, and the receiver
         // refuses the envelope.
         s->mutable_scan_options()->add_archive_limit()->set_archive_type(1);
       }),
       false},
      {"sparse_result_report_without_object", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(0);
         m.mutable_call_result()->set_return_value(0);
         m.mutable_call_result()->mutable_scan_sparse_file()->mutable_scan_report();
       }),
       false},
      {"archive_info_incomplete", make<zt::EngineToShell>([](auto& m) {
         m.set_session_id(0);
         m.mutable_call_result()->set_return_value(0);
         auto* i = m.mutable_call_result()->mutable_get_next_file_header()->mutable_archive_info();
         i->set_len(1);
         i->set_compressed_len(1);
         i->set_name("n");
       }),
       false},
  };
  auto add = [&](std::vector<completeness_case_t> more) {
    cases.insert(cases.end(), more.begin(), more.end());
  };
  // An empty parted report is complete, unlike a plain scan report, which needs its object. Each
  // call to add yields three cases, one per carrier, with this text as the end of their names.
  add(parted_carriers("empty_report", [](auto&) {}, true));
  add(parted_carriers("packer_without_name", [](auto& r) { r.add_packer()->set_code(1); }, false));
  add(parted_carriers("virus_without_type", [](auto& r) { r.add_virus()->set_name("v"); }, false));
  add(parted_carriers("archive_without_code",
                      [](auto& r) {
                        // The code would read as 0 through its getter, but absence isn't the same
                        // as zero: without the field on the wire the archive is incomplete. The
                        // archive_complete case sets code to 0 explicitly and passes.
                        r.mutable_archive()->set_type(zt::QL_ARCHIVE);
                        r.mutable_archive()->set_name("a");
                      },
                      false));
  add(parted_carriers("archive_complete",
                      [](auto& r) {
                        auto* a = r.mutable_archive();
                        a->set_type(zt::QL_CONTAINER);
                        a->set_code(0);
                        a->set_name("a");
                      },
                      true));
  return cases;
}

class remote_engine_completeness_test : public ::testing::TestWithParam<completeness_case_t>
{
};

// Checks the verdict at both ends: on the message as built, and on a new message parsed from its
// bytes. The second check matters most, because a sender can put an incomplete message on the wire
// without an error.
TEST_P(remote_engine_completeness_test, receiver_takes_only_complete_messages)
{
  const auto built = GetParam().build();
  EXPECT_EQ(built->IsInitialized(), GetParam().complete);
  // Senders write without the check; the receiver's whole parse decides.
  const std::string bytes = built->SerializePartialAsString();
  std::unique_ptr<Message> parsed(built->New());
  EXPECT_EQ(parse_whole(*parsed, bytes), GetParam().complete);
}

INSTANTIATE_TEST_SUITE_P(messages, remote_engine_completeness_test, ::testing::ValuesIn(completeness_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(remote_engine_schema, archive_type_outside_enum_is_kept_unknown_and_refused)
{
  // A parted report whose archive says type 4.
  const std::string archive = "08 04 10 00 52 01 61";
  zt::PartedScanReport report;
  // The partial parse is needed to look inside: a proto2 parser moves an enum number it doesn't
  // know to the unknown fields, so the required type stays unset and a full parse would fail.
  ASSERT_TRUE(report.ParsePartialFromString(from_hex("32 07 " + archive)));
  EXPECT_FALSE(report.archive().has_type());
  EXPECT_EQ(report.archive().GetReflection()->GetUnknownFields(report.archive()).field_count(), 1);
  EXPECT_FALSE(report.IsInitialized());
  // Unknown fields are written after the known ones, so 08 04 moves from the front of the archive
  // to its end. The value survives, but the bytes are no longer the ones received.
  EXPECT_EQ(to_hex(report.SerializePartialAsString()), to_hex(from_hex("32 07 10 00 52 01 61 08 04")));

  zt::EngineToShell envelope;
  // Here the same archive is wrapped in a call_result_part. The lengths count outwards: 7 bytes of
  // archive, 9 with its key and length (0a 09), 11 with the report's (4a 0b). One unknown archive
  // type makes the receiver refuse the whole envelope.
  EXPECT_FALSE(parse_whole(envelope, from_hex("08 00 4a 0b 0a 09 32 07 " + archive)));
}

TEST(remote_engine_schema, absent_members_read_as_defaults)
{
  const zt::PartedScanReport report;
  EXPECT_FALSE(report.has_archive());
  // Reading an absent archive returns the default instance, whose type reads as QL_ARCHIVE. A
  // reader has to ask has_archive() first, or it would take a report without an archive for one
  // with an archive of that type.
  EXPECT_EQ(report.archive().type(), zt::QL_ARCHIVE);
  EXPECT_EQ(report.archive().code(), 0u);
  EXPECT_EQ(report.archive().name(), "");
  EXPECT_EQ(report.error(), 0u);

  const zt::ScanSparseFile call;
  // A call without options reads as if it had the declared defaults: heuristics on, the four level
  // limits at 8 and a ratio limit of 500. The receiver needs no separate branch for absent
  // options.
  const zt::ScanOptions& o = call.scan_options();
  EXPECT_FALSE(call.has_scan_options());
  EXPECT_TRUE(o.heuristic_analysis());
  EXPECT_EQ(o.packer_max_level(), 8u);
  EXPECT_EQ(o.archive_max_level(), 8u);
  EXPECT_EQ(o.mail_max_level(), 8u);
  EXPECT_EQ(o.container_max_level(), 8u);
  EXPECT_EQ(o.max_compression_ratio(), 500u);
  // set_request_default_options doesn't set this field, so for such a request the receiver relies
  // on this declared default.
  EXPECT_EQ(o.max_archive_size(), 18446744073709551615ULL);
  EXPECT_EQ(o.max_size_to_extract(), 18446744073709551615ULL);
  EXPECT_EQ(o.info_interval_ms(), 0u);
  EXPECT_FALSE(o.cure());

  EXPECT_EQ(zt::PrintProcName().name(), "");
  EXPECT_EQ(zt::CallZtshield().data(), "");
}

TEST(remote_engine_schema, clearing_options_restores_declared_defaults)
{
  zt::ScanOptions o;
  set_request_default_options(o);
  // These values are moved away from the defaults first. Otherwise the checks after Clear() would
  // also pass if Clear() left the values alone.
  o.set_heuristic_analysis(false);
  o.set_packer_max_level(1);
  o.set_max_size_to_extract(2);
  o.add_archive_limit();
  o.Clear();
  // A size of zero shows that presence is gone too, not just that the values are back. The next
  // checks show that the levels return to 8, not to 0.
  EXPECT_EQ(o.ByteSizeLong(), 0u);
  EXPECT_TRUE(o.heuristic_analysis());
  EXPECT_EQ(o.packer_max_level(), 8u);
  EXPECT_EQ(o.max_size_to_extract(), 18446744073709551615ULL);
  EXPECT_EQ(o.archive_limit_size(), 0);
}

// Covers the three merge rules a reader of parted reports depends on: repeated fields are
// appended, the archive is merged field by field, and a scalar present in the source replaces the
// target's. The archive ends up with the name from the target and the code from the source.
TEST(remote_engine_schema, merging_parted_reports_appends_and_merges_archive)
{
  zt::PartedScanReport target;
  target.add_log("a");
  target.mutable_archive()->set_name("t");
  target.set_level(1);
  zt::PartedScanReport source;
  source.add_log("b");
  source.mutable_archive()->set_code(5);
  // Zero but present, so it overwrites the 1 in the target. Had the source left level unset, the
  // target would have kept its value.
  source.set_level(0);
  target.MergeFrom(source);
  ASSERT_EQ(target.log_size(), 2);
  EXPECT_EQ(target.log(1), "b");
  EXPECT_EQ(target.archive().name(), "t");
  EXPECT_EQ(target.archive().code(), 5u);
  EXPECT_TRUE(target.has_level());
  EXPECT_EQ(target.level(), 0u);
}

// ---------------------------------------------------------------------------
// Unknown members and oneofs.

TEST(remote_engine_schema, unknown_field_survives_after_known_ones)
{
  // session_id, an unknown field 3, then the alarm member.
  zt::ShellToEngine envelope;
  ASSERT_TRUE(parse_whole(envelope, from_hex("08 02 18 09 a2 01 00")));
  EXPECT_EQ(envelope.kind_case(), zt::ShellToEngine::kAlarm);
  // The unknown 18 09 is kept but written after the alarm. A relay preserves the content of a
  // message and not its byte order, so relayed bytes can't be compared with the original ones.
  EXPECT_EQ(to_hex(envelope.SerializeAsString()), to_hex(from_hex("08 02 a2 01 00 18 09")));
}

TEST(remote_engine_schema, unknown_members_survive_a_relay)
{
  struct case_t
  {
    std::string name;
    // The owning pointer makes the struct move-only. That is why the cases are pushed one at a
    // time: an initializer list would have to copy them.
    std::unique_ptr<Message> message;
    std::string hex;
    // What comes out after parsing and writing. It differs from the input where an unknown field
    // stood before a known one.
    std::string relayed;
  };
  std::vector<case_t> cases;
  // Field 62 (print_dump) and 101 carry no callback.
  cases.push_back({"callback_62", std::make_unique<zt::Callback>(), "f2 03 00", "f2 03 00"});
  cases.push_back({"callback_101", std::make_unique<zt::Callback>(), "aa 06 00", "aa 06 00"});
  // A call with a number that is no operation.
  cases.push_back({"call_9", std::make_unique<zt::Call>(), "4a 00", "4a 00"});
  // A known number with another wire type does not set the member.
  cases.push_back({"callback_result_wire_type", std::make_unique<zt::CallbackResult>(), "30 05 a0 1f 00",
                   "a0 1f 00 30 05"});
  // Field 1 is unknown to this message, while addr_name is field 2. The input 08 01 10 02
  // therefore comes out as 10 02 08 01.
  cases.push_back({"get_ifs_result_field_1", std::make_unique<zt::GetIfsResult>(), "08 01 10 02", "10 02 08 01"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This parse checks required fields, which is why the CallbackResult case carries a0 1f 00
    // along with its mismatched field 6.
    ASSERT_TRUE(c.message->ParseFromString(from_hex(c.hex)));
    // oneof_decl(0) may be asked for only when the message has a oneof, hence the count first.
    // Messages without one skip the check below.
    const auto* oneof = c.message->GetDescriptor()->oneof_decl_count() > 0
                            ? c.message->GetDescriptor()->oneof_decl(0)
                            : nullptr;
    if (oneof != nullptr) {
      // An unknown member doesn't select a case. The receiver sees a oneof that isn't set,
      // although the bytes are kept for whoever gets the message next.
      EXPECT_FALSE(c.message->GetReflection()->HasOneof(*c.message, oneof));
    }
    EXPECT_EQ(to_hex(c.message->SerializeAsString()), to_hex(from_hex(c.relayed)));
  }
}

TEST(remote_engine_schema, oneof_keeps_the_last_member)
{
  zt::ShellToEngine envelope;
  envelope.set_session_id(0);
  set_daemon_environment(*envelope.mutable_start_session()->mutable_environment());
  envelope.mutable_call()->mutable_get_engine_version();
  // The case value is the field number of the chosen member, so call is 6, matching its key 32 in
  // the bytes below. Selecting call has discarded start_session together with its environment.
  EXPECT_EQ(envelope.kind_case(), 6);
  EXPECT_FALSE(envelope.has_start_session());
  EXPECT_EQ(to_hex(envelope.SerializeAsString()), to_hex(from_hex("08 00 32 02 42 00")));

  // A parsed call listing two members keeps the last one on the wire.
  zt::Call call;
  // Two empty members, fields 7 and 8. The parser applies them in order, and each one replaces the
  // member before it, so writing the call back gives 42 00 alone.
  ASSERT_TRUE(parse_whole(call, from_hex("3a 00 42 00")));
  EXPECT_EQ(call.call_case(), zt::Call::kGetEngineVersion);
  EXPECT_EQ(to_hex(call.SerializeAsString()), "42 00");

  zt::CallbackResult result;
  result.mutable_read_file()->set_buf("x");
  result.mutable_open_tmp_file()->set_file("/t");
  result.set_return_value(1);
  // open_tmp_file, field 27, has replaced read_file. return_value lies outside the oneof and would
  // survive a change of member whichever was set first.
  EXPECT_EQ(result.result_case(), 27);
  EXPECT_EQ(to_hex(result.SerializeAsString()), to_hex(from_hex("da 01 04 0a 02 2f 74 a0 1f 01")));
}

// Shows the two scopes of clearing: clear_result() empties just the oneof and leaves return_value
// at 9, while Clear() drops return_value as well. Code that reuses a result object needs the
// second.
TEST(remote_engine_schema, clearing_the_result_keeps_return_value)
{
  zt::CallResult result;
  result.set_return_value(9);
  result.mutable_get_virus_info()->set_virus_name("v");
  result.clear_result();
  EXPECT_EQ(result.result_case(), zt::CallResult::RESULT_NOT_SET);
  EXPECT_TRUE(result.has_return_value());
  EXPECT_EQ(result.return_value(), 9u);
  result.Clear();
  EXPECT_FALSE(result.has_return_value());
}

// ---------------------------------------------------------------------------
// The callback set.

struct callback_row_t
{
  // Field number shared by the flag in SupportedCallbacks, the member of Callback and the member
  // of CallbackResult, where those exist.
  int number;
  const char* name;
  bool has_argument;
  // False for callbacks whose answer is return_value alone, such as write_file. Those have no
  // member in the result oneof.
  bool has_result;
};

// number, name, a Callback member, a CallbackResult member
const callback_row_t callback_table[] = {
    {3, "create_file", true, false},      {4, "open_file", true, false},
    {5, "close_file", true, false},       {6, "read_file", true, true},
    {7, "write_file", true, false},       {8, "seek_to_start", true, false},
    {9, "seek_to_end", true, false},      {10, "seek_from_start", true, false},
    {11, "seek_from_curr", true, false},  {12, "seek_from_end", true, false},
    {13, "get_file_size", true, false},   {14, "rename_file", true, false},
    {15, "set_file_size", true, false},   {16, "delete_file", true, false},
    {17, "get_file_date_time", true, true}, {18, "set_file_date_time", true, false},
    {19, "get_file_attrib", true, false}, {20, "set_file_attrib", true, false},
    {21, "verify_sect", true, false},     {22, "read_sect", true, true},
    {23, "write_sect", true, false},      {24, "get_disk_info", true, true},
    {25, "get_hdd_num", true, false},     {26, "get_fdd_num", true, false},
    {27, "open_tmp_file", true, true},    {30, "print_packer", true, false},
    {31, "print_virus", true, false},     {32, "prompt_on", true, false},
    {33, "open_win", true, false},        {34, "close_win", true, false},
    {35, "mem_vir", true, false},         {36, "mem_grade", true, false},
    {37, "read_mem", true, true},         {38, "write_mem", true, false},
    {39, "get_ifs", true, true},          {40, "query_mem", true, true},
    {41, "read_proc_mem", true, true},    {42, "write_proc_mem", true, false},
    {43, "query_proc_mem", true, true},   {44, "init_proc", true, false},
    {45, "close_proc", true, false},      {46, "get_proc_name", true, true},
    {47, "print_proc_name", true, false}, {48, "end_proc_name", true, false},
    {49, "terminate_proc", true, false},  {50, "get_addr", true, false},
    {53, "get_mod_base", true, false},    {54, "get_sys_base", true, false},
    {55, "clean_registry", true, false},  {56, "read_sect_lba", true, true},
    {57, "write_sect_lba", true, false},  {58, "call_ztshield", true, true},
    {60, "call_ztshieldex", true, true},  {61, "print_str", true, false},
    {62, "print_dump", false, false},     {100, "region_fault", true, true},
    {102, "region_update", true, false},
};

// Looks up each row of the table in the three descriptors by number and compares names. The field
// counts close the gap in the other direction: a field added to one of the messages without a row
// here changes a count and fails the test.
TEST(remote_engine_callbacks, one_numbering_for_the_three_messages)
{
  const Descriptor* flags = zt::SupportedCallbacks::descriptor();
  const Descriptor* callback = zt::Callback::descriptor();
  const Descriptor* result = zt::CallbackResult::descriptor();

  EXPECT_EQ(flags->field_count(), 57);
  EXPECT_EQ(std::size(callback_table), 57u);
  int arguments = 0;
  int results = 0;
  for (const auto& row : callback_table) {
    SCOPED_TRACE(row.name);
    const FieldDescriptor* flag = flags->FindFieldByNumber(row.number);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->name(), row.name);
    EXPECT_EQ(flag->type(), FieldDescriptor::TYPE_BOOL);
    EXPECT_EQ(flag->label(), FieldDescriptor::LABEL_OPTIONAL);
    // With no declared default a flag reads as false, so a callback that the shell doesn't mention
    // counts as unsupported.
    EXPECT_FALSE(flag->has_default_value());

    const FieldDescriptor* member = callback->FindFieldByNumber(row.number);
    // Both directions matter: a missing member and an unexpected one both fail. For print_dump,
    // number 62, the flag exists and the member must not.
    ASSERT_EQ(member != nullptr, row.has_argument);
    if (member != nullptr) {
      ++arguments;
      EXPECT_EQ(member->name(), row.name);
      EXPECT_EQ(member->containing_oneof(), callback->FindOneofByName("callback"));
    }
    const FieldDescriptor* answer = result->FindFieldByNumber(row.number);
    ASSERT_EQ(answer != nullptr, row.has_result);
    if (answer != nullptr) {
      ++results;
      EXPECT_EQ(answer->name(), row.name);
      EXPECT_EQ(answer->containing_oneof(), result->FindOneofByName("result"));
    }
  }
  EXPECT_EQ(callback->field_count(), arguments);
  EXPECT_EQ(arguments, 56);
  EXPECT_EQ(results, 15);
  // The result's only plain field.
  EXPECT_EQ(result->field_count(), results + 1);
  const FieldDescriptor* rv = result->FindFieldByName("return_value");
  ASSERT_NE(rv, nullptr);
  EXPECT_EQ(rv->number(), 500);
  EXPECT_TRUE(rv->is_required());
}

// Two sets that enable no callback the engine could send: one that is absent, and one whose sole
// flag is print_dump. The second has a flag set, so testing whether the set is present or
// non-empty would not tell that it offers nothing usable.
TEST(remote_engine_callbacks, absent_and_print_dump_only_sets_declare_nothing)
{
  const zt::StartSession start;
  EXPECT_FALSE(start.has_supported_callbacks());
  zt::SupportedCallbacks dump_only;
  dump_only.set_print_dump(true);
  const auto* reflection = zt::SupportedCallbacks::GetReflection();
  const Descriptor* callback = zt::Callback::descriptor();
  for (const auto& row : callback_table) {
    const FieldDescriptor* flag = zt::SupportedCallbacks::descriptor()->FindFieldByNumber(row.number);
    EXPECT_FALSE(reflection->GetBool(start.supported_callbacks(), flag)) << row.name;
    // Skips the print_dump row, the one flag that is true in dump_only and the one without a
    // Callback member.
    if (callback->FindFieldByNumber(row.number) != nullptr) {
      EXPECT_FALSE(reflection->GetBool(dump_only, flag)) << row.name;
    }
  }
}

TEST(remote_engine_callbacks, merge_copies_present_flags_true_or_false)
{
  zt::SupportedCallbacks target;
  target.set_open_file(true);
  target.set_read_file(true);
  target.set_region_fault(false);

  zt::SupportedCallbacks source;
  // Set to false and therefore present, so the merge turns the target's true into false. Merging
  // goes by presence; it is not a union of the enabled flags.
  source.set_open_file(false);
  source.set_region_fault(true);
  target.MergeFrom(source);

  EXPECT_TRUE(target.has_open_file());
  EXPECT_FALSE(target.open_file());
  EXPECT_TRUE(target.read_file());  // absent in the source: unchanged
  EXPECT_TRUE(target.region_fault());
  EXPECT_FALSE(target.has_close_file());

  // Clearing resets every flag and drops unknown fields.
  ASSERT_TRUE(target.MergeFromString(from_hex("a8 06 01")));
  target.Clear();
  EXPECT_EQ(target.ByteSizeLong(), 0u);
  EXPECT_FALSE(target.has_open_file());
}

// ---------------------------------------------------------------------------
// The file as a whole.

TEST(remote_engine_schema, one_file_in_package_zt_importing_scan_report_only)
{
  const google::protobuf::FileDescriptor* file = zt::ShellToEngine::descriptor()->file();
  EXPECT_EQ(file->name(), "remote_engine.proto");
  EXPECT_EQ(file->package(), "zt");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // Stops the test if the count is wrong, since dependency(0) below is valid only when there is an
  // import.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "scan_report.proto");
  // No enum is declared at file level, so the archive types such as QL_MAIL come from outside this
  // file.
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(zt::ShellToEngine().GetTypeName(), "zt.ShellToEngine");

  // Only PartedScanReport nests messages; no repeated scalar is packed.
  std::set<std::string> nesting;
  // message_type() lists just the top-level messages, so fields of the types nested in
  // PartedScanReport aren't visited here. A map field would also show up in the nesting set,
  // because protobuf represents it by a nested entry type.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* m = file->message_type(i);
    if (m->nested_type_count() > 0)
      nesting.insert(m->name());
    for (int f = 0; f < m->field_count(); ++f)
      EXPECT_FALSE(m->field(f)->is_packed()) << m->field(f)->full_name();
  }
  EXPECT_EQ(nesting, std::set<std::string>{"PartedScanReport"});
  EXPECT_EQ(zt::PartedScanReport::descriptor()->nested_type_count(), 3);
}

TEST(remote_engine_schema, strings_are_taken_without_utf8_check)
{
  // Debug builds of the runtime log a complaint, and still take the bytes.
  const google::protobuf::LogSilencer quiet;
  zt::PartedScanReport report;
  // Field 70 with the two bytes ff fe, which can't occur in valid UTF-8. Readers of these strings
  // have to expect arbitrary bytes.
  ASSERT_TRUE(parse_whole(report, from_hex("b2 04 02 ff fe")));
  EXPECT_EQ(report.ql_version(), std::string("\xff\xfe"));
  EXPECT_EQ(to_hex(report.SerializeAsString()), "B2 04 02 FF FE");
}

TEST(remote_engine_schema, packed_repeated_input_is_accepted)
{
  // The file's only repeated numbers travel inside a carried report; a
  // sender that packs them is read like one that does not.
  zt::EngineToShell envelope;
  // The report holds the name "f", then field 50 twice: 92 03 02 03 07 is a packed run with 3 and
  // 7, and 90 03 09 is a single 9. Parsing appends both forms to the same list in wire order,
  // giving 3, 7, 9.
  ASSERT_TRUE(parse_whole(envelope, from_hex("08 00 a2 01 0d 0a 0b 0a 01 66 92 03 02 03 07 90 03 09")));
  const zt::ScanReport& report = envelope.alarm().scan_report();
  ASSERT_EQ(report.packer_type_size(), 3);
  EXPECT_EQ(report.packer_type(1), 7u);
  EXPECT_EQ(report.packer_type(2), 9u);
  // Written back unpacked.
  EXPECT_EQ(to_hex(report.SerializeAsString()), to_hex(from_hex("0a 01 66 90 03 03 90 03 07 90 03 09")));
}

}  // namespace
