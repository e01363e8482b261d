// Received records parse whole: a required field missing at any depth
// (inside a registered extension too) rejects the frame, while fields and
// enumeration numbers the schema does not know are kept and written back.

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "application.pb.h"
#include "disk.pb.h"
#include "error.pb.h"
#include "list.pb.h"
#include "log.pb.h"
#include "orsad_vexad_ipc.pb.h"
#include "ql_appinfo.pb.h"
#include "scan_report.pb.h"
#include "socket.pb.h"
#include "uplink.pb.h"
#include "vexad_appinfo.pb.h"
#include "vexad_appstat.pb.h"
#include "vexad_config.pb.h"
#include "zovorer_appinfo.pb.h"
#include "proto/wire.hpp"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using vx::test::from_hex;
using vx::test::parse_whole;
using vx::test::to_hex;

// Fills every field a whole parse demands, so that a failing case can start from a complete record
// and take away one field.
void fill_virus_base(zt::QLVirusBase& base)
{
  base.set_path("/b");
  base.set_virus_records(1);
  base.set_version(2);
  base.set_timestamp(3);
  base.set_md5("0123456789abcdef");
  base.set_load_result(zt::EC_OK);
}

// All five entries need all three counters. Zero is enough, because a required field has to be
// present, not nonzero.
void fill_stat(zt::VexaDAppStat& stat)
{
  for (auto* entry : {stat.mutable_update(), stat.mutable_file(), stat.mutable_engine(), stat.mutable_url(),
                      stat.mutable_ql_adaptor()}) {
    entry->set_base(0);
    entry->set_in(0);
    entry->set_out(0);
  }
}

// Smallest complete configuration response; the cases break it by adding one incomplete nested
// record.
zt::Orsad2VexaDMessage config_response()
{
  zt::Orsad2VexaDMessage m;
  m.set_tag(zt::Orsad2VexaDMessage::GET_CONFIG_RESPONSE);
  m.set_config_revision(1);
  // Marks the configuration present while leaving it empty, which is a valid record.
  m.mutable_config();
  return m;
}

// Complete notification with one information record, on which the cases hang an extension or from
// which they clear a field.
zt::Orsad2VexaDMessage appinfo_notification(zt::Application app)
{
  zt::Orsad2VexaDMessage m;
  m.set_tag(zt::Orsad2VexaDMessage::APPINFO_NOTIFICATION);
  auto* info = m.add_appinfo();
  info->set_app(app);
  info->set_pid(10);
  return m;
}

// An APPINFO_NOTIFICATION whose one record has the raw `app` number given,
// which the typed writer could not produce when it is no Application.
std::string with_raw_appinfo(int app_number)
{
  // Orsad2VexaDMessage{tag APPINFO_NOTIFICATION, appinfo{app N, pid 10}}.
  std::string inner;
  // The tag of field 1000, the application number, as a two-byte varint: 1000 * 8 = 8000.
  inner += from_hex("C0 3E");
  // A number below 128 fits one varint byte, as 99 does. The other caller passes 600, which needs
  // two.
  if (app_number < 128) {
    inner += static_cast<char>(app_number);
  } else {
    // Low seven bits first with the continuation bit set, then the rest: 600 is 4 * 128 + 88,
    // giving D8 04. Two bytes are enough up to 16383.
    inner += static_cast<char>(0x80 | (app_number & 0x7f));
    inner += static_cast<char>(app_number >> 7);
  }
  // Field 1001, the pid, with the value 10.
  inner += from_hex("C8 3E 0A");
  // The length is written as a single byte, which holds while the inner record stays below 128
  // bytes; for 600 it is 7.
  return from_hex("08 04 3A") + static_cast<char>(inner.size()) + inner;
}

struct parse_case_t
{
  std::string name;
  const Message* prototype;
  // A function instead of finished bytes, so a record is built and encoded when its test runs, not
  // while the table is being filled.
  std::function<std::string()> bytes;
  // The expected outcome of a whole parse, covering both the wire format and the required fields
  // at every depth.
  bool parses;
};

void PrintTo(const parse_case_t& c, std::ostream* os)
{
  *os << c.name;
}

// Turns a fill function into one that yields encoded bytes. T cannot be deduced from a lambda, so
// callers name it. The partial serialiser is used because many cases encode records that lack a
// required field on purpose.
template <typename T>
std::function<std::string()> encoded(std::function<void(T&)> fill)
{
  // Captures fill by value, since the returned function is called long after the argument has
  // gone.
  return [fill] {
    T m;
    fill(m);
    return m.SerializePartialAsString();
  };
}

std::vector<parse_case_t> parse_cases()
{
  const Message* orsad = &zt::Orsad2VexaDMessage::default_instance();
  // 08 4D carries code 77, which ErrorCode does not define. The number goes to the unknown fields,
  // the required code counts as absent, and the parse fails just as it does when the code was left
  // out.
  return {
      {"error_complete", &zt::Error::default_instance(), [] { return from_hex("08 66 12 01 78"); }, true},
      {"error_without_code", &zt::Error::default_instance(), [] { return from_hex("12 01 78"); }, false},
      {"error_with_unlisted_code", &zt::Error::default_instance(), [] { return from_hex("08 4D"); }, false},
      {"orsad_without_tag", orsad, [] { return from_hex("10 01"); }, false},
      {"orsad_unlisted_tag", orsad, [] { return from_hex("08 09"); }, false},
      {"orsad_error_without_code", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // The message itself is complete; it fails because the nested error has text but no code.
         m.set_tag(zt::Orsad2VexaDMessage::GET_PELLOW_RESPONSE);
         m.mutable_error()->set_what("w");
       }),
       false},
      {"orsad_error_unlisted_code", orsad, [] { return from_hex("08 02 A2 06 02 08 4D"); }, false},
      {"config_empty", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) { m = config_response(); }), true},
      {"config_listen_socket_without_port", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // The address is set but the port is not, two levels below the configuration, and that is
         // enough to reject the whole message.
         m = config_response();
         m.mutable_config()->mutable_listen_address()->mutable_socket()->set_address("::");
       }),
       false},
      {"config_listen_socket_empty_but_present", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // An empty address and port zero satisfy the required fields: presence counts, not
         // content.
         m = config_response();
         auto* s = m.mutable_config()->mutable_listen_address()->mutable_socket();
         s->set_address("");
         s->set_port(0);
       }),
       true},
      {"config_uplink_dns_without_service", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // The domain alone does not complete the DNS choice, which needs a service name.
         m = config_response();
         m.mutable_config()->mutable_file_uplink()->mutable_dns()->set_domain("d");
       }),
       false},
      {"config_uplink_socket_without_address", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // The counterpart of the listen socket case: here the port is present and the address is
         // not.
         m = config_response();
         m.mutable_config()->mutable_url_uplink()->mutable_socket()->set_port(1);
       }),
       false},
      {"config_actual_log_without_type", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // A path does not make up for the required log type.
         m = config_response();
         m.mutable_config()->mutable_actual_log()->set_path("/log");
       }),
       false},
      // config{log{type 7}}: the log's only required field holds no LogType.
      {"config_log_with_unlisted_type", orsad, [] { return from_hex("08 01 10 01 22 04 12 02 08 07"); }, false},
      {"appinfo_complete", orsad,
       encoded<zt::Orsad2VexaDMessage>([](auto& m) { m = appinfo_notification(zt::APP_TOMBRIL); }), true},
      {"appinfo_without_pid", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // The record comes from the helper complete, so clearing the pid isolates that one
         // requirement.
         m = appinfo_notification(zt::APP_TOMBRIL);
         m.mutable_appinfo(0)->clear_pid();
       }),
       false},
      {"appinfo_app_600", orsad, [] { return with_raw_appinfo(600); }, false},
      {"appinfo_app_generic", orsad, [] { return with_raw_appinfo(99); }, true},
      {"appinfo_ql_info_complete", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // The same record with a complete virus base must pass; without it, the rejection in the
         // next case could have some other cause.
         m = appinfo_notification(zt::APP_QUILLON);
         fill_virus_base(*m.mutable_appinfo(0)->MutableExtension(zt::ql_info)->add_virus_base());
       }),
       true},
      {"appinfo_ql_info_base_without_md5", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // The required-field check goes through the registered extension and its repeated
         // entries, so one base without its md5 rejects the frame.
         m = appinfo_notification(zt::APP_QUILLON);
         auto* base = m.mutable_appinfo(0)->MutableExtension(zt::ql_info)->add_virus_base();
         fill_virus_base(*base);
         base->clear_md5();
       }),
       false},
      {"appinfo_zovorer_without_config_mode", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // The station is complete, so the absent config_mode is the sole reason for the failure.
         m = appinfo_notification(zt::APP_ZOVORER);
         m.mutable_appinfo(0)->MutableExtension(zt::zovorer_info)->mutable_station()->set_id("s");
       }),
       false},
      {"appinfo_zovorer_station_without_id", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         // The reverse of the previous case: config_mode is set, but the station has a certificate
         // id and no id of its own.
         m = appinfo_notification(zt::APP_ZOVORER);
         auto* z = m.mutable_appinfo(0)->MutableExtension(zt::zovorer_info);
         z->set_config_mode(zt::CONFIG_MODE_FALLBACK);
         z->mutable_station()->add_user_cert_id("c");
       }),
       false},
      {"appinfo_zovorer_complete", orsad, encoded<zt::Orsad2VexaDMessage>([](auto& m) {
         m = appinfo_notification(zt::APP_ZOVORER);
         auto* z = m.mutable_appinfo(0)->MutableExtension(zt::zovorer_info);
         z->set_config_mode(zt::CONFIG_MODE_SPECIFIED);
         z->mutable_station()->set_id("s");
       }),
       true},
      {"appinfo_vexad_info_incomplete_ql", &zt::AppInfo::default_instance(), encoded<zt::AppInfo>([](auto& m) {
         // The empty base sits inside ql_adaptor_info inside an extension, so the check has to
         // reach three levels down.
         m.set_app(zt::APP_VEXAD);
         m.set_pid(1);
         m.MutableExtension(zt::vexad_info)->mutable_ql_adaptor_info()->add_virus_base();
       }),
       false},
      {"appstat_vexad_stat_missing_entry", &zt::AppStat::default_instance(), encoded<zt::AppStat>([](auto& m) {
         // Starts from a complete statistics extension and clears one counter of one entry.
         m.set_app(zt::APP_VEXAD);
         m.set_pid(1);
         fill_stat(*m.MutableExtension(zt::vexad_stat));
         m.MutableExtension(zt::vexad_stat)->mutable_ql_adaptor()->clear_out();
       }),
       false},
      {"appconfig_vexad_config_bad_log", &zt::AppConfig::default_instance(), encoded<zt::AppConfig>([](auto& m) {
         // Touching the log makes it present without a type, which an entirely absent log would
         // not do.
         m.set_app(zt::APP_VEXAD);
         m.MutableExtension(zt::vexad_config)->mutable_log();
       }),
       false},
      {"stat_complete", &zt::VexaDAppStat::default_instance(),
       encoded<zt::VexaDAppStat>([](auto& m) { fill_stat(m); }), true},
      {"stat_four_entries", &zt::VexaDAppStat::default_instance(), encoded<zt::VexaDAppStat>([](auto& m) {
         // The four entries left are complete, but a statistics record needs all five.
         fill_stat(m);
         m.clear_url();
       }),
       false},
      {"scan_report_item_three_down_without_object", &zt::ScanReport::default_instance(),
       encoded<zt::ScanReport>([](auto& m) {
         // Reports nest: a contains b, b contains c, and c contains an item with a size but no
         // object. The check must recurse that far to reject it.
         m.set_object("a");
         m.add_item()->set_object("b");
         m.mutable_item(0)->add_item()->set_object("c");
         m.mutable_item(0)->mutable_item(0)->add_item()->set_size(1);
       }),
       false},
      {"scan_report_archive_without_name", &zt::ScanReport::default_instance(), encoded<zt::ScanReport>([](auto& m) {
         // An archive needs a name as well as a type.
         m.set_object("a");
         m.mutable_archive()->set_type(zt::QL_MAIL);
       }),
       false},
      {"ip_list_without_addr_list", &zt::IPList::default_instance(),
       encoded<zt::IPList>([](auto& m) { m.mutable_net_list(); }), false},
      {"ip_address_list_entry_without_address", &zt::IPAddressList::default_instance(),
       encoded<zt::IPAddressList>([](auto& m) { m.add_ip(); }), false},
      {"any_socket_list_local_only", &zt::AnySocketList::default_instance(),
       encoded<zt::AnySocketList>([](auto& m) { m.add_socket()->set_local("/s"); }), true},
      {"any_socket_list_ip_without_port", &zt::AnySocketList::default_instance(),
       encoded<zt::AnySocketList>([](auto& m) { m.add_socket()->mutable_ip()->set_address("a"); }), false},
      {"disk_partition_without_offset", &zt::Disk::default_instance(), encoded<zt::Disk>([](auto& m) {
         // The disk's own fields are all filled in, so only the partition without an offset can
         // cause the failure.
         m.set_dev_path("d");
         m.set_cylinders(1);
         m.set_heads(1);
         m.set_sectors(1);
         m.set_size(1);
         m.add_partitions()->set_dev_path("p");
       }),
       false},
      {"non_utf8_string_kept", &zt::StringList::default_instance(), [] { return from_hex("0A 02 C3 28"); }, true},
      {"truncated_length", &zt::StringList::default_instance(), [] { return from_hex("0A 05 61"); }, false},
      {"unterminated_varint", &zt::UrlCategoryList::default_instance(), [] { return from_hex("08 FF"); }, false},
      {"packed_run_ends_inside_value", &zt::UrlCategoryList::default_instance(),
       [] { return from_hex("0A 01 FF"); }, false},
  };
}

class parse_test : public ::testing::TestWithParam<parse_case_t>
{
};

TEST_P(parse_test, whole_parse_outcome)
{
  // Rejected parses log the required fields they lack; silencing that keeps the expected failures
  // out of the test output.
  google::protobuf::LogSilencer quiet;
  std::unique_ptr<Message> record(GetParam().prototype->New());
  const std::string bytes = GetParam().bytes();
  // The bytes are printed on failure, since the table shows most records as code and not as hex.
  EXPECT_EQ(parse_whole(*record, bytes), GetParam().parses) << to_hex(bytes);
  // The daemon parses with the plain call; it must agree with parse + test.
  std::unique_ptr<Message> plain(GetParam().prototype->New());
  EXPECT_EQ(plain->ParseFromString(bytes), GetParam().parses);
}

// Case names become test names, so they must be unique and limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(records, parse_test, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return info.param.name; });

// The partial calls skip the required-field check in both directions, so a record with an
// incomplete log can still be written and read back.
TEST(parse, missing_required_field_still_serialises)
{
  zt::Orsad2VexaDMessage m = config_response();
  m.mutable_config()->mutable_actual_log()->set_path("/l");
  EXPECT_FALSE(m.IsInitialized());
  const std::string bytes = m.SerializePartialAsString();
  EXPECT_FALSE(bytes.empty());
  zt::Orsad2VexaDMessage partial;
  EXPECT_TRUE(partial.ParsePartialFromString(bytes));
  EXPECT_EQ(partial.config().actual_log().path(), "/l");
}

// Bytes that another component wrote with fields or numbers this schema does
// not know: they survive a parse and come back on serialisation.
struct survive_case_t
{
  std::string name;
  const Message* prototype;
  // May put unknown fields anywhere; output_hex has the known fields first, then the unknown ones
  // in the order they arrived.
  std::string input_hex;
  std::string output_hex;
};

void PrintTo(const survive_case_t& c, std::ostream* os)
{
  *os << c.name;
}

class unknown_fields_test : public ::testing::TestWithParam<survive_case_t>
{
};

// Each record goes through parse, write and copy, so unknown data has to survive a CopyFrom as
// well as a round trip.
TEST_P(unknown_fields_test, survive_parse_and_reserialisation)
{
  google::protobuf::LogSilencer quiet;
  std::unique_ptr<Message> record(GetParam().prototype->New());
  // Partial: some of these records keep a required enumeration's unknown
  // number, which a whole parse rightly rejects.
  ASSERT_TRUE(record->ParsePartialFromString(from_hex(GetParam().input_hex)));
  // Makes sure the case really exercises unknown fields; if the schema later defines the number,
  // this fails instead of passing for the wrong reason.
  EXPECT_GT(record->GetReflection()->GetUnknownFields(*record).field_count(), 0);
  EXPECT_EQ(to_hex(record->SerializePartialAsString()), to_hex(from_hex(GetParam().output_hex)));

  std::unique_ptr<Message> copy(record->New());
  copy->CopyFrom(*record);
  EXPECT_EQ(to_hex(copy->SerializePartialAsString()), to_hex(from_hex(GetParam().output_hex)));
}

// Unknown data takes three shapes here: a field number the record does not define, such as 18 05
// for field 3 of IPSocket; an enumeration number it does not define, such as 77; and a known field
// number with the wrong wire type, such as 08 05, a varint where StringList expects a
// length-delimited item. In appinfo_app_600 the app moves behind the pid, because it is no longer
// a typed field.
INSTANTIATE_TEST_SUITE_P(
    records, unknown_fields_test,
    ::testing::Values(
        survive_case_t{"ip_socket_field_3", &zt::IPSocket::default_instance(), "18 05 0A 01 61 10 01",
                       "0A 01 61 10 01 18 05"},
        survive_case_t{"error_unlisted_code", &zt::Error::default_instance(), "08 4D 12 01 78", "12 01 78 08 4D"},
        survive_case_t{"log_facility_5", &zt::Log::default_instance(), "08 01 10 05", "08 01 10 05"},
        survive_case_t{"config_log_level_6", &zt::VexaDConfig::default_instance(), "08 06 28 01", "28 01 08 06"},
        survive_case_t{"config_reserved_field_20", &zt::VexaDConfig::default_instance(), "A0 01 07 28 01",
                       "28 01 A0 01 07"},
        survive_case_t{"appinfo_unregistered_extension_7", &zt::AppInfo::default_instance(),
                       "3A 02 08 01 C0 3E 02 C8 3E 0A", "C0 3E 02 C8 3E 0A 3A 02 08 01"},
        survive_case_t{"appinfo_unregistered_extension_300", &zt::AppInfo::default_instance(),
                       "E2 12 00 C0 3E 02 C8 3E 0A", "C0 3E 02 C8 3E 0A E2 12 00"},
        survive_case_t{"appinfo_app_600", &zt::AppInfo::default_instance(), "C0 3E D8 04 C8 3E 0A",
                       "C8 3E 0A C0 3E D8 04"},
        survive_case_t{"ql_info_unknown_field_kept", &zt::QLAppInfo::default_instance(), "0A 01 76 F8 01 09",
                       "0A 01 76 F8 01 09"},
        survive_case_t{"scan_report_error_11", &zt::ScanReport::default_instance(), "0A 01 66 38 0B",
                       "0A 01 66 38 0B"},
        survive_case_t{"string_list_varint_field_1", &zt::StringList::default_instance(), "08 05 0A 01 61",
                       "0A 01 61 08 05"},
        survive_case_t{"url_category_18_and_0", &zt::UrlCategoryList::default_instance(), "08 12 08 14 08 00",
                       "08 14 08 12 08 00"},
        survive_case_t{"virus_type_9", &zt::VirusTypeList::default_instance(), "08 09", "08 09"},
        survive_case_t{"protocol_6", &zt::ProtocolList::default_instance(), "08 06 08 05", "08 05 08 06"}),
    [](const auto& info) { return info.param.name; });

TEST(unknown_fields, unknown_fields_ride_inside_the_orsad_message)
{
  // A config carrying an undefined field number reaches the one instance
  // through a whole parse, a move and a copy.
  zt::Orsad2VexaDMessage m = config_response();
  std::string config = from_hex("B0 7D 2A");  // field 2006, varint 42
  std::string bytes = m.SerializePartialAsString();
  zt::Orsad2VexaDMessage with_unknown;
  ASSERT_TRUE(with_unknown.ParseFromString(bytes));
  // Parsing clears the target first; the configuration is empty at this point, so nothing is lost
  // and it then holds just the unknown field.
  with_unknown.mutable_config()->ParseFromString(config);
  bytes = with_unknown.SerializeAsString();

  zt::Orsad2VexaDMessage received;
  ASSERT_TRUE(received.ParseFromString(bytes));
  zt::VexaDConfig moved;
  // The swap hands over the contents, unknown fields included, and leaves the received message
  // with an empty configuration.
  moved.Swap(received.mutable_config());
  zt::VexaDConfig instance;
  instance.CopyFrom(moved);
  EXPECT_EQ(to_hex(instance.SerializeAsString()), "B0 7D 2A");
}

TEST(unknown_fields, merged_unknowns_append)
{
  zt::IPSocket a;
  ASSERT_TRUE(a.ParseFromString(from_hex("0A 01 61 10 01 18 05")));
  zt::IPSocket b;
  // This record has no port, so only a partial parse accepts it.
  ASSERT_TRUE(b.ParsePartialFromString(from_hex("0A 01 62 18 06")));
  b.MergeFrom(a);
  // The address and port come from a, replacing b's address, while the unknown fields append: b's
  // own 18 06 comes before the merged 18 05.
  EXPECT_EQ(to_hex(b.SerializePartialAsString()), "0A 01 61 10 01 18 06 18 05");
}

// The one configuration instance: each revision replaces it whole.
TEST(config_copy, absent_fields_return_to_defaults)
{
  // Fills fields that the second revision leaves unset, so any value that outlives the copy shows
  // up in the checks below.
  zt::VexaDConfig first;
  first.set_log_level(zt::LOG_LEVEL_ERROR);
  first.set_file_channel(true);
  first.mutable_file_uplink()->mutable_discover();
  first.mutable_listen_address()->mutable_socket()->set_address("::");
  first.mutable_listen_address()->mutable_socket()->set_port(5000);
  first.mutable_actual_log()->set_type(zt::Log::FILE);
  first.mutable_actual_log()->set_path("/var/log/v");
  first.set_temp_dir("/tmp/v");
  first.set_gost_ca_path("/ca");
  // Adds unknown field 2006 to the configuration. The argument is fully built before the parse
  // clears the record, so first can be serialised and parsed into itself in one statement.
  ASSERT_TRUE(first.ParsePartialFromString(first.SerializeAsString() + from_hex("B0 7D 01")));

  zt::VexaDConfig second;
  second.set_url_channel(true);
  second.mutable_actual_log()->set_type(zt::Log::STDERR);

  zt::VexaDConfig instance;
  instance.CopyFrom(first);
  const zt::VexaDConfig* address = &instance;
  // CopyFrom clears the target before merging. MergeFrom would let the old log level, uplink and
  // socket live on beside the new fields.
  instance.CopyFrom(second);

  EXPECT_EQ(&instance, address);
  EXPECT_TRUE(MessageDifferencer::Equals(instance, second));
  EXPECT_FALSE(instance.has_log_level());
  // An unset log level reads as LOG_LEVEL_DEBUG, so has_log_level must be asked to tell the
  // default from a configured value.
  EXPECT_EQ(instance.log_level(), zt::LOG_LEVEL_DEBUG);
  EXPECT_FALSE(instance.has_file_channel());
  EXPECT_FALSE(instance.file_channel());
  EXPECT_FALSE(instance.has_file_uplink());
  // Reading an absent uplink yields the default instance, which has no choice selected.
  EXPECT_EQ(instance.file_uplink().kind_case(), zt::Uplink::KIND_NOT_SET);
  EXPECT_FALSE(instance.has_listen_address());
  EXPECT_FALSE(instance.listen_address().has_socket());
  EXPECT_EQ(instance.actual_log().type(), zt::Log::STDERR);
  // Both revisions have an actual_log, so this shows that nested records are replaced and not
  // merged: the old path must not stay with the new type.
  EXPECT_FALSE(instance.actual_log().has_path());
  EXPECT_EQ(instance.actual_log().path(), "");
  EXPECT_EQ(instance.temp_dir(), "");
  EXPECT_FALSE(instance.has_gost_ca_path());
  EXPECT_TRUE(instance.url_channel());
  // The unknown field added to the first revision has to go as well.
  EXPECT_EQ(instance.GetReflection()->GetUnknownFields(instance).field_count(), 0);
  EXPECT_EQ(instance.SerializeAsString(), second.SerializeAsString());
}

TEST(config_copy, empty_config_turns_everything_off)
{
  zt::VexaDConfig instance;
  instance.set_file_channel(true);
  instance.set_engine_channel(true);
  instance.set_url_channel(true);
  instance.set_log_level(zt::LOG_LEVEL_WARNING);
  instance.set_file_channel_socket_path("/run/f");
  // Copying an empty record amounts to a clear: the three channel switches read false again and
  // nothing is left to write.
  instance.CopyFrom(zt::VexaDConfig());
  EXPECT_FALSE(instance.file_channel() || instance.engine_channel() || instance.url_channel());
  EXPECT_EQ(instance.file_channel_socket_path(), "");
  EXPECT_EQ(instance.log_level(), zt::LOG_LEVEL_DEBUG);
  EXPECT_EQ(instance.ByteSizeLong(), 0u);
}

TEST(config_copy, copy_onto_itself_changes_nothing)
{
  zt::VexaDConfig instance;
  instance.set_url_channel(true);
  instance.mutable_url_uplink()->mutable_dns()->set_service_name("s");
  const std::string before = instance.SerializeAsString();
  // A copy clears its target before merging, so without a check for copying onto itself the source
  // would be emptied.
  instance.CopyFrom(instance);
  EXPECT_EQ(instance.SerializeAsString(), before);
}

TEST(records, fresh_records_read_first_enum_value_while_unset)
{
  zt::AppInfo info;
  // An unset enumeration reads as its default, here APP_ORSAD, so the value alone does not show
  // whether the field was received.
  EXPECT_EQ(info.app(), zt::APP_ORSAD);
  EXPECT_FALSE(info.has_app());
  EXPECT_FALSE(info.IsInitialized());
  // Setting the same values that the getters already returned is what makes the record complete.
  info.set_app(zt::APP_ORSAD);
  info.set_pid(0);
  EXPECT_TRUE(info.IsInitialized());

  zt::Error error;
  EXPECT_EQ(error.code(), zt::EC_OK);
  EXPECT_FALSE(error.has_code());

  zt::Log log;
  EXPECT_EQ(log.type(), zt::Log::SYSLOG);
  EXPECT_EQ(log.facility(), zt::Log::DAEMON);

  zt::ScanReport report;
  report.set_error(zt::QL_FILE_BUSY);
  // Clear resets the value to the default as well as the presence flag, so the error reads as
  // QL_PATH_NOT_ABSOLUTE and not as the old code.
  report.Clear();
  EXPECT_EQ(report.error(), zt::QL_PATH_NOT_ABSOLUTE);
  EXPECT_FALSE(report.has_error());

  zt::Disk disk;
  // This field has an explicit default, so both a fresh and a cleared disk report 512 instead of
  // zero.
  EXPECT_EQ(disk.sector_size(), 512u);
  disk.set_sector_size(4096);
  disk.Clear();
  EXPECT_EQ(disk.sector_size(), 512u);
  EXPECT_FALSE(disk.has_sector_size());

  EXPECT_EQ(zt::ZOVorerAppInfo().config_mode(), zt::CONFIG_MODE_SPECIFIED);
  EXPECT_EQ(zt::Orsad2VexaDMessage().tag(), zt::Orsad2VexaDMessage::GET_CONFIG_RESPONSE);
}

TEST(records, enum_validity_tests)
{
  for (int n : {1, 17, 20})
    EXPECT_TRUE(zt::UrlCategory_IsValid(n)) << n;
  // 18 and 19 form a gap between the defined 17 and 20, so a plain range test would accept numbers
  // that the parser treats as unknown.
  for (int n : {0, 18, 19, 21, -1})
    EXPECT_FALSE(zt::UrlCategory_IsValid(n)) << n;
  EXPECT_FALSE(zt::ErrorCode_IsValid(77));
  EXPECT_FALSE(zt::Log_LogFacility_IsValid(5));
  EXPECT_TRUE(zt::Log_LogFacility_IsValid(17));
  EXPECT_FALSE(zt::LexHint_IsValid(7));
  EXPECT_FALSE(zt::KVError_IsValid(8));
  EXPECT_FALSE(zt::ConfigMode_IsValid(2));
  // The totals catch a value added or removed anywhere, which the spot checks above could
  // overlook.
  EXPECT_EQ(zt::ErrorCode_descriptor()->value_count(), 95);
  EXPECT_EQ(zt::Application_descriptor()->value_count(), 36);
  EXPECT_EQ(zt::UrlCategory_descriptor()->value_count(), 18);
}

TEST(records, oneof_last_member_on_the_wire_wins)
{
  zt::AnySocket s;
  // The ip member arrives first and the local one second; selecting a member of a oneof drops the
  // one held before.
  ASSERT_TRUE(s.ParseFromString(from_hex("12 05 0A 01 61 10 01 0A 01 6C")));
  EXPECT_EQ(s.type_case(), zt::AnySocket::kLocal);
  // ParseFromString clears the record first, so the outcome depends on these bytes alone and not
  // on the parse above.
  ASSERT_TRUE(s.ParseFromString(from_hex("0A 01 6C 12 05 0A 01 61 10 01")));
  EXPECT_EQ(s.type_case(), zt::AnySocket::kIp);

  zt::Uplink u;
  ASSERT_TRUE(u.ParseFromString(from_hex("12 05 0A 01 61 10 01 1A 03 0A 01 78")));
  EXPECT_EQ(u.kind_case(), zt::Uplink::kDns);
  // When the same member arrives twice its contents merge: service name "a" is replaced by "b",
  // while domain "d" from the first occurrence remains.
  ASSERT_TRUE(u.ParseFromString(from_hex("1A 06 0A 01 61 12 01 64 1A 03 0A 01 62")));
  EXPECT_EQ(u.dns().service_name(), "b");
  EXPECT_EQ(u.dns().domain(), "d");

  zt::KVLog entry;
  entry.set_time(1);
  entry.set_endpoint("e");
  // Appends field 5 and then field 4, both members of the same oneof. Field 4 comes last, so
  // kConnectedOk is selected despite its lower number.
  ASSERT_TRUE(entry.ParseFromString(entry.SerializeAsString() + from_hex("28 01 20 01")));
  EXPECT_EQ(entry.state_case(), zt::KVLog::kConnectedOk);
}

TEST(records, uplink_comparison)
{
  zt::Uplink a;
  zt::Uplink b;
  EXPECT_TRUE(MessageDifferencer::Equals(a, zt::Uplink::default_instance()));
  // Choosing a member that has no content still differs from choosing nothing.
  b.mutable_none();
  EXPECT_FALSE(MessageDifferencer::Equals(a, b));
  a.mutable_dns()->set_service_name("x");
  b.mutable_dns()->set_service_name("x");
  // A domain that is set but empty does not equal one that is absent.
  b.mutable_dns()->set_domain("");
  EXPECT_FALSE(MessageDifferencer::Equals(a, b));
  // Switching to the socket discards the DNS choice. The two addresses are compared as text, so
  // "::1" and "0::1" differ although they denote the same IPv6 address.
  a.mutable_socket()->set_address("::1");
  b.mutable_socket()->set_address("0::1");
  a.mutable_socket()->set_port(1);
  b.mutable_socket()->set_port(1);
  EXPECT_FALSE(MessageDifferencer::Equals(a, b));

  zt::Uplink discover;
  discover.mutable_discover();
  // Merging a record that holds another choice replaces the socket with it, so a ends up with
  // discover.
  a.MergeFrom(discover);
  EXPECT_EQ(a.kind_case(), zt::Uplink::kDiscover);
}

}  // namespace
