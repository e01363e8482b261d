// Records built in code encode to exactly the bytes the suite's other
// components expect, and those bytes decode back to the same record.

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "application.pb.h"
#include "disk.pb.h"
#include "dnsxl.pb.h"
#include "error.pb.h"
#include "list.pb.h"
#include "log.pb.h"
#include "pair.pb.h"
#include "ql_appinfo.pb.h"
#include "scan_report.pb.h"
#include "socket.pb.h"
#include "uplink.pb.h"
#include "vexad_appinfo.pb.h"
#include "vexad_appstat.pb.h"
#include "vexad_config.pb.h"
#include "proto/wire.hpp"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using vx::test::from_hex;
using vx::test::golden_case_t;
using vx::test::make;
using vx::test::parse_whole;
using vx::test::to_hex;

// Sets each counter explicitly, because a field set to zero is present and gets written, while an
// untouched one is not: compare client_stat_zero with client_stat_fresh, which encodes to nothing.
void set_zero_stat(zt::VexaDClientStat& s)
{
  s.set_base(0);
  s.set_in(0);
  s.set_out(0);
}

// Fields 1, 2 and 3 as varints, each a tag byte followed by a zero: six bytes, which is the 06
// length prefix used wherever this record is nested.
const std::string stat_zero = "08 00 10 00 18 00";

// Each case holds a name, a builder and the expected hex. The name becomes part of the test name,
// so it must be unique and made of letters, digits and underscores.
std::vector<golden_case_t> golden_cases()
{
  return {
      // Errors
      {"error_bad_config_x", make<zt::Error>([](auto& m) {
         // EC_BAD_CONFIG is 102, hence 08 66; the text follows as tag 12, length 1 and the byte
         // 78.
         m.set_code(zt::EC_BAD_CONFIG);
         m.set_what("x");
       }),
       "08 66 12 01 78"},
      {"error_ok_only", make<zt::Error>([](auto& m) { m.set_code(zt::EC_OK); }), "08 00"},
      {"error_terminated", make<zt::Error>([](auto& m) { m.set_code(zt::EC_APP_TERMINATED); }), "08 6B"},

      // IP sockets
      {"ip_socket_loopback", make<zt::IPSocket>([](auto& m) {
         // 8080 is 63 * 128 + 16, so the low seven bits go first with the continuation bit set
         // (90), then 63 (3F).
         m.set_address("::1");
         m.set_port(8080);
       }),
       "0A 03 3A 3A 31 10 90 3F"},
      {"optional_ip_socket_present", make<zt::OptionalIPSocket>([](auto& m) {
         // Nesting puts tag 0A and length 08 before the same eight bytes as in the case above.
         m.mutable_socket()->set_address("::1");
         m.mutable_socket()->set_port(8080);
       }),
       "0A 08 0A 03 3A 3A 31 10 90 3F"},
      {"optional_ip_socket_absent", make<zt::OptionalIPSocket>([](auto&) {}), ""},
      {"ip_socket_port_above_16_bits", make<zt::IPSocket>([](auto& m) {
         // 70000 needs three varint bytes, F0 A2 04 (112 + 34 * 128 + 4 * 16384), which shows that
         // the port is not cut to 16 bits.
         m.set_address("a");
         m.set_port(70000);
       }),
       "0A 01 61 10 F0 A2 04"},
      {"ip_socket_port_max", make<zt::IPSocket>([](auto& m) {
         // The largest 32-bit value takes five bytes: four carry seven bits each and the last
         // holds the remaining four, 0F.
         m.set_address("a");
         m.set_port(4294967295u);
       }),
       "0A 01 61 10 FF FF FF FF 0F"},
      {"ip_socket_empty_present", make<zt::IPSocket>([](auto& m) {
         // An empty string and a zero port are still written once set, so a reader can tell them
         // from absent fields.
         m.set_address("");
         m.set_port(0);
       }),
       "0A 00 10 00"},
      {"ip_socket_scoped_address", make<zt::IPSocket>([](auto& m) {
         m.set_address("fe80::1%eth0");
         m.set_port(1);
       }),
       "0A 0C 66 65 38 30 3A 3A 31 25 65 74 68 30 10 01"},
      {"any_socket_local", make<zt::AnySocket>([](auto& m) { m.set_local("/s"); }), "0A 02 2F 73"},
      {"any_socket_ip", make<zt::AnySocket>([](auto& m) {
         m.mutable_ip()->set_address("a");
         m.mutable_ip()->set_port(1);
       }),
       "12 05 0A 01 61 10 01"},

      // Uplink choices
      {"uplink_unset", make<zt::Uplink>([](auto&) {}), ""},
      {"uplink_none", make<zt::Uplink>([](auto& m) { m.mutable_none(); }), "0A 00"},
      {"uplink_discover", make<zt::Uplink>([](auto& m) { m.mutable_discover(); }), "22 00"},
      {"uplink_dns", make<zt::Uplink>([](auto& m) { m.mutable_dns()->set_service_name("x"); }), "1A 03 0A 01 78"},
      {"uplink_dns_empty_domain", make<zt::Uplink>([](auto& m) {
         // Setting an empty domain adds 12 00 and raises the outer length from 3 to 5, so it stays
         // distinct from the unset domain in the previous case.
         m.mutable_dns()->set_service_name("x");
         m.mutable_dns()->set_domain("");
       }),
       "1A 05 0A 01 78 12 00"},
      {"uplink_socket", make<zt::Uplink>([](auto& m) {
         m.mutable_socket()->set_address("10.0.0.1");
         m.mutable_socket()->set_port(7000);
       }),
       "12 0D 0A 08 31 30 2E 30 2E 30 2E 31 10 D8 36"},

      // Client statistics and the complete statistics record
      {"client_stat_zero", make<zt::VexaDClientStat>([](auto& m) { set_zero_stat(m); }), stat_zero},
      {"client_stat_values", make<zt::VexaDClientStat>([](auto& m) {
         // 300 is 2 * 128 + 44, which gives AC 02.
         m.set_base(4);
         m.set_in(300);
         m.set_out(1);
       }),
       "08 04 10 AC 02 18 01"},
      {"client_stat_fresh", make<zt::VexaDClientStat>([](auto&) {}), ""},
      {"app_stat_complete", make<zt::VexaDAppStat>([](auto& m) {
         // The first four entries have one-byte tags, but ql_adaptor is field 20, whose tag 162
         // takes two bytes, A2 01.
         set_zero_stat(*m.mutable_update());
         set_zero_stat(*m.mutable_file());
         set_zero_stat(*m.mutable_engine());
         set_zero_stat(*m.mutable_url());
         set_zero_stat(*m.mutable_ql_adaptor());
       }),
       "0A 06 " + stat_zero + " 12 06 " + stat_zero + " 1A 06 " + stat_zero + " 22 06 " + stat_zero +
           " A2 01 06 " + stat_zero},

      // Information records: extensions come before the record's own fields.
      {"app_info_with_ql_info", make<zt::AppInfo>([](auto& m) {
         // The extension is field 2 while app and pid are fields 1000 and 1001 (tags C0 3E and C8
         // 3E). Output follows field numbers, so the extension comes first although it is set
         // last.
         m.set_app(zt::APP_QUILLON);
         m.set_pid(7);
         m.MutableExtension(zt::ql_info)->set_core_engine_version("v");
       }),
       "12 03 0A 01 76 C0 3E 02 C8 3E 07"},
      {"vexad_app_info_fresh", make<zt::VexaDAppInfo>([](auto&) {}), ""},
      {"vexad_app_info_empty_ql", make<zt::VexaDAppInfo>([](auto& m) { m.mutable_ql_adaptor_info(); }), "0A 00"},

      // Configuration
      {"config_some_fields", make<zt::VexaDConfig>([](auto& m) {
         // The tags are 08 for field 1, C0 02 for field 40 and C2 3E for field 1000; the last
         // wraps a two-byte log record.
         m.set_log_level(zt::LOG_LEVEL_INFO);
         m.set_file_channel(true);
         m.mutable_actual_log()->set_type(zt::Log::FILE);
       }),
       "08 02 C0 02 01 C2 3E 02 08 02"},
      {"log_type_only", make<zt::Log>([](auto& m) { m.set_type(zt::Log::STDERR); }), "08 03"},

      // Lists, pairs, scan reports, disks
      {"string_pair_empty", make<zt::StringPair>([](auto& m) {
         m.set_first("");
         m.set_second("");
       }),
       "0A 00 12 00"},
      {"string_list_order", make<zt::StringList>([](auto& m) {
         // Repeated items keep insertion order and duplicates; nothing is sorted or merged.
         m.add_item("b");
         m.add_item("a");
         m.add_item("b");
       }),
       "0A 01 62 0A 01 61 0A 01 62"},
      {"ip_list_both_empty", make<zt::IPList>([](auto& m) {
         m.mutable_net_list();
         m.mutable_addr_list();
       }),
       "0A 00 12 00"},
      {"url_category_list_unpacked", make<zt::UrlCategoryList>([](auto& m) {
         // Every item gets its own 08 tag. A packed encoding would put one tag and a length before
         // all three.
         m.add_item(zt::UC_ADULT_CONTENT);
         m.add_item(zt::UC_WEAPONS);
         m.add_item(zt::UC_BLACK_LIST);
       }),
       "08 03 08 05 08 14"},
      {"ip_address_list", make<zt::IPAddressList>([](auto& m) { m.add_ip()->set_address("1.2.3.4"); }),
       "0A 09 0A 07 31 2E 32 2E 33 2E 34"},
      {"scan_report_object_only", make<zt::ScanReport>([](auto& m) { m.set_object("f"); }), "0A 01 66"},
      {"scan_report_packer_types", make<zt::ScanReport>([](auto& m) {
         m.set_object("f");
         m.add_packer_type(3);
         m.add_packer_type(7);
       }),
       "0A 01 66 90 03 03 90 03 07"},
      {"scan_report_virus_and_item", make<zt::ScanReport>([](auto& m) {
         // The error is field 7 and the nested item field 20, so its tag takes two bytes, A2 01,
         // followed by length 3 and an object of its own.
         m.set_object("a");
         auto* v = m.add_virus();
         v->set_type(zt::QL_ADWARE);
         v->set_name("v");
         m.set_error(zt::QL_READ_ERROR);
         m.add_item()->set_object("b");
       }),
       "0A 01 61 32 05 08 04 12 01 76 38 07 A2 01 03 0A 01 62"},
      {"dnsxl_report_records", make<zt::DNSxLReport>([](auto& m) {
         m.set_zone("z");
         m.set_resource("r");
         m.add_record(1);
         m.add_record(2);
         m.add_record(3);
       }),
       "0A 01 7A 12 01 72 18 01 18 02 18 03"},
      {"disk_sector_size_set", make<zt::Disk>([](auto& m) {
         m.set_dev_path("d");
         m.set_cylinders(1);
         m.set_heads(2);
         m.set_sectors(3);
         m.set_size(4);
         auto* p = m.add_partitions();
         p->set_dev_path("p");
         p->set_offset(5);
         // 512 is also the value an unset sector size reads as, yet setting it explicitly still
         // writes 48 80 04.
         m.set_sector_size(512);
       }),
       "0A 01 64 10 01 18 02 20 03 28 04 42 05 0A 01 70 10 05 48 80 04"},
  };
}

class golden_bytes_test : public ::testing::TestWithParam<golden_case_t>
{
};

TEST_P(golden_bytes_test, encodes_to_exact_bytes)
{
  const auto record = GetParam().build();
  // Writing never tests required fields: the daemon writes whatever is set.
  EXPECT_EQ(to_hex(record->SerializePartialAsString()), to_hex(from_hex(GetParam().hex)));
  // The computed size has to match the written bytes, because the same computation supplies the
  // length prefix when a record is nested.
  EXPECT_EQ(record->ByteSizeLong(), from_hex(GetParam().hex).size());
}

TEST_P(golden_bytes_test, decodes_to_same_record)
{
  const auto expected = GetParam().build();
  // New() creates an empty record of the same concrete type through the base class; the caller
  // owns it.
  std::unique_ptr<Message> parsed(expected->New());
  const std::string bytes = from_hex(GetParam().hex);
  // Some cases leave required fields unset, such as client_stat_fresh, and for those the whole
  // parse must fail rather than succeed.
  ASSERT_EQ(parse_whole(*parsed, bytes), expected->IsInitialized());
  // An incomplete record ends here, as SerializeAsString below expects the required fields to be
  // set.
  if (!expected->IsInitialized())
    return;
  EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *expected)) << parsed->ShortDebugString();
  // Unknown fields are written back too, so matching bytes alone would not show that each field
  // was recognised.
  EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
  EXPECT_EQ(to_hex(parsed->SerializeAsString()), to_hex(bytes));
}

INSTANTIATE_TEST_SUITE_P(records, golden_bytes_test, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return info.param.name; });

// Four entries take 1 + 1 + 6 bytes and the fifth, with its two-byte tag, takes 2 + 1 + 6: 32 + 9
// = 41.
TEST(golden_bytes, complete_stat_record_is_41_bytes)
{
  zt::VexaDAppStat stat;
  for (auto* entry : {stat.mutable_update(), stat.mutable_file(), stat.mutable_engine(), stat.mutable_url(),
                      stat.mutable_ql_adaptor()})
    set_zero_stat(*entry);
  EXPECT_EQ(stat.ByteSizeLong(), 41u);
  EXPECT_TRUE(stat.IsInitialized());
}

// Bytes written by another implementation in a form this one does not write
// itself: parsed, they re-serialise in the canonical form.
struct normalise_case_t
{
  std::string name;
  // Points at a default instance, which lives as long as the program; it is not owned and serves
  // only to create new records.
  const Message* prototype;
  std::string input_hex;
  std::string output_hex;
};

void PrintTo(const normalise_case_t& c, std::ostream* os)
{
  *os << c.name;
}

class normalise_test : public ::testing::TestWithParam<normalise_case_t>
{
};

TEST_P(normalise_test, parses_and_reserialises_canonically)
{
  std::unique_ptr<Message> parsed(GetParam().prototype->New());
  // The whole parse also checks required fields, so each input must be a complete record.
  ASSERT_TRUE(parse_whole(*parsed, from_hex(GetParam().input_hex)));
  EXPECT_EQ(to_hex(parsed->SerializeAsString()), to_hex(from_hex(GetParam().output_hex)));
}

// Numbers that the enumeration does not define become unknown fields and are written after the
// known ones, in the order they arrived. In the mixed case the items are 1, then a packed 18 and
// 20, then 19; 1 and 20 are known, so the output order is 1, 20, 18, 19. Negative numbers are
// sign-extended to 64 bits and take ten bytes. Two net lists of seven bytes merge into one of
// fourteen (0E).
INSTANTIATE_TEST_SUITE_P(
    records, normalise_test,
    ::testing::Values(
        normalise_case_t{"url_category_undefined_goes_last", &zt::UrlCategoryList::default_instance(),
                         "08 03 08 63 08 05", "08 03 08 05 08 63"},
        normalise_case_t{"url_category_packed", &zt::UrlCategoryList::default_instance(), "0A 03 03 63 05",
                         "08 03 08 05 08 63"},
        normalise_case_t{"url_category_mixed_forms", &zt::UrlCategoryList::default_instance(),
                         "08 01 0A 02 12 14 08 13", "08 01 08 14 08 12 08 13"},
        normalise_case_t{"negative_enum_is_ten_byte_varint", &zt::UrlCategoryList::default_instance(),
                         "08 FF FF FF FF FF FF FF FF FF 01", "08 FF FF FF FF FF FF FF FF FF 01"},
        normalise_case_t{"negative_enum_packed", &zt::VirusTypeList::default_instance(),
                         "0A 0B 01 FE FF FF FF FF FF FF FF FF 01", "08 01 08 FE FF FF FF FF FF FF FF FF 01"},
        normalise_case_t{"protocol_list_undefined_kept", &zt::ProtocolList::default_instance(), "08 04 08 09 08 01",
                         "08 04 08 01 08 09"},
        normalise_case_t{"packer_type_packed", &zt::ScanReport::default_instance(), "0A 01 66 92 03 02 03 07",
                         "0A 01 66 90 03 03 90 03 07"},
        normalise_case_t{"dnsxl_report_record_packed", &zt::DNSxLReport::default_instance(),
                         "0A 01 7A 12 01 72 1A 03 01 02 03", "0A 01 7A 12 01 72 18 01 18 02 18 03"},
        normalise_case_t{"ip_list_two_net_lists_append", &zt::IPList::default_instance(),
                         "0A 07 0A 05 0A 01 61 10 00 0A 07 0A 05 0A 01 62 10 00 12 00",
                         "0A 0E 0A 05 0A 01 61 10 00 0A 05 0A 01 62 10 00 12 00"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
