/*
 * Checks the exact one-line text that message_dumper_t makes of protobuf messages. A table pairs a
 * function that builds a message with a dumper and the expected line, and one parameterized test
 * runs it row by row, so a new rule usually needs only a new row. Verbose mode has its own test
 * because it needs other settings. Shapes missing from the compiled schemas come from a schema
 * parsed at run time into a descriptor pool.
 */
#include "io/message_dumper.hpp"

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "application.pb.h"
#include "ql_appinfo.pb.h"
#include "scan_report.pb.h"
#include "text/printable.hpp"
#include "vexad_appinfo.pb.h"

namespace {

using google::protobuf::Message;
using vx::io::message_dumper_t;

// The Quillon adaptor's settings: a report's log lines collapse, its paths
// show as text.
const message_dumper_t adaptor_dumper{
    {"zt.ScanReport.log", "zt.PartedScanReport.log"},
    {"zt.ScanReport.object", "zt.ScanReport.new_path", "zt.PartedScanReport.object", "zt.PartedScanReport.new_path"}};

// With both sets empty, bytes print as bare hex and repeated fields print every element.
const message_dumper_t plain_dumper{};

struct dump_case_t
{
  // Also becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  const message_dumper_t* dumper;
  // A function rather than a message, because GoogleTest copies its parameters and a unique_ptr
  // cannot be copied.
  std::function<std::unique_ptr<Message>()> build;
  std::string expected;
};

void PrintTo(const dump_case_t& c, std::ostream* os)
{
  *os << c.name;
}

// T must be spelled out by the caller: it cannot be deduced from a lambda passed for the
// std::function parameter.
template <typename T>
std::function<std::unique_ptr<Message>()> make(std::function<void(T&)> fill)
{
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

// Expected lines are compared character by character. One blank stands between fields and no
// separator follows the last, so the trailing blank in "object: a " belongs to the value.
std::vector<dump_case_t> dump_cases()
{
  return {
      {"empty_message", &adaptor_dumper, make<zt::ScanReport>([](auto&) {}), ""},
      {"empty_nested_message", &plain_dumper, make<zt::VexaDAppInfo>([](auto& m) { m.mutable_ql_adaptor_info(); }),
       "ql_adaptor_info: {  }"},
      {"text_field_escapes", &adaptor_dumper,
       make<zt::ScanReport>([](auto& m) { m.set_object(std::string("A\x0a\xd0", 3)); }), "object: A\\x0a\\xd0"},
      {"text_field_keeps_its_own_trailing_blank", &adaptor_dumper,
       make<zt::ScanReport>([](auto& m) { m.set_object("a "); }), "object: a "},
      {"text_field_printable_edges", &adaptor_dumper,
       make<zt::ScanReport>([](auto& m) { m.set_object(std::string(" ~\x1f\x7f\x00", 5)); }),
       "object:  ~\\x1f\\x7f\\x00"},
      {"collapsed_repeated_items", &adaptor_dumper, make<zt::ScanReport>([](auto& m) {
         m.set_object("f");
         // Three elements collapse to their count, whereas a lone element, as in the next case,
         // collapses to its size in bytes.
         m.add_log("one");
         m.add_log("two");
         m.add_log("three");
       }),
       "object: f log: (3 items)"},
      {"collapsed_single_bytes_element", &adaptor_dumper, make<zt::ScanReport>([](auto& m) {
         m.set_object("f");
         m.add_log(std::string(37, 'x'));
       }),
       "object: f log: (37 bytes)"},
      {"count_after_escaped_text_is_decimal", &adaptor_dumper, make<zt::ScanReport>([](auto& m) {
         // The escape is written in hex and the numbers after it must not be: 12 left in hex would
         // read as c.
         m.set_object("\x01");
         m.set_size(12);
         for (int i = 0; i < 12; ++i)
           m.add_log("l");
       }),
       "object: \\x01 size: 12 log: (12 items)"},
      {"plain_bytes_lower_case_hex", &plain_dumper,
       make<zt::AppExeInfo>([](auto& m) { m.set_exe_md5(std::string("\x00\xff\x1a\xAB", 4)); }), "exe_md5: 00ff1aab"},
      {"bytes_outside_sets_in_hex_with_adaptor_settings", &adaptor_dumper, make<zt::ScanReport>([](auto& m) {
         m.set_object("f");
         m.set_core_fingerprint("\xde\xad");
       }),
       "object: f core_fingerprint: dead"},
      {"empty_bytes_outside_sets", &plain_dumper, make<zt::AppExeInfo>([](auto& m) { m.set_exe_md5(""); }),
       "exe_md5: "},
      {"empty_bytes_before_another_field", &plain_dumper, make<zt::AppExeInfo>([](auto& m) {
         // Setting an empty value still marks the field as present, so its name prints. The two
         // blanks in the result are the one after the colon and the separator before exe_owner.
         m.set_exe_md5("");
         m.set_exe_owner("\x01");
       }),
       "exe_md5:  exe_owner: 01"},
      {"uncollapsed_repeated_every_element", &plain_dumper, make<zt::ScanReport>([](auto& m) {
         m.set_object("f");
         m.add_log("1");
         m.add_log("2");
       }),
       "object: 66 log: 31 log: 32"},
      {"empty_repeated_field_produces_nothing", &adaptor_dumper, make<zt::ScanReport>([](auto& m) {
         m.set_object("f");
         m.set_cloud(true);
       }),
       "object: f cloud: true"},
      {"repeated_messages_in_order", &adaptor_dumper, make<zt::ScanReport>([](auto& m) {
         m.set_object("a");
         m.add_item()->set_object("b");
         // The sets name fields by full type name, so the log of a nested zt.ScanReport collapses
         // just as one at the top does.
         auto* c = m.add_item();
         c->set_object("c");
         c->add_log("x");
         c->add_log("y");
       }),
       "object: a item: { object: b } item: { object: c log: (2 items) }"},
      {"text_format_scalars", &adaptor_dumper, make<zt::ScanReport>([](auto& m) {
         m.set_object("o");
         m.add_packer("a\"b");
         m.mutable_archive()->set_type(zt::QL_MAIL);
         m.mutable_archive()->set_name("n");
         auto* v = m.add_virus();
         v->set_type(zt::QL_JOKE);
         v->set_name("j");
         m.set_error(zt::QL_FILE_BUSY);
         m.set_cured(false);
         m.set_user_time(0.5);
         // The largest uint64, 2^64 - 1: handling it as signed would print -1.
         m.set_virus_records(18446744073709551615ull);
       }),
       "object: o packer: \"a\\\"b\" archive: { type: QL_MAIL name: \"n\" } virus: { type: QL_JOKE name: \"j\" } "
       "error: QL_FILE_BUSY cured: false user_time: 0.5 virus_records: 18446744073709551615"},
      // Values a client or peer can make as long as it likes are cut at the
      // log lines' bound, with their full size.
      {"long_text_field_cut_with_its_size", &adaptor_dumper,
       make<zt::ScanReport>([](auto& m) { m.set_object("/" + std::string(5000, 'x')); }),
       "object: /" + std::string(vx::util::max_logged_text - 1, 'x') + "...(5001 bytes)"},
      {"long_string_cut_with_its_size", &adaptor_dumper,
       make<zt::ScanReport>([](auto& m) { m.add_packer("a\n" + std::string(5000, 'p')); }),
       "packer: \"a\\n" + std::string(vx::util::max_logged_text - 2, 'p') + "\"...(5002 bytes)"},
      {"long_hex_bytes_cut_with_their_size", &plain_dumper,
       make<zt::AppExeInfo>([](auto& m) { m.set_exe_md5(std::string(5000, '\x01')); }),
       "exe_md5: " + [] {
         // The bound counts bytes of the value, not printed characters. max_logged_text bytes of
         // 01 therefore give twice as many digits, and the escaped newline in the case before
         // takes up one byte although it prints as two characters.
         std::string hex;
         for (std::size_t i = 0; i < vx::util::max_logged_text; ++i) hex += "01";
         return hex;
       }() + "...(5000 bytes)"},
      {"extensions_and_unknown_fields_hidden", &plain_dumper, make<zt::AppInfo>([](auto& m) {
         m.set_app(zt::APP_QUILLON);
         m.set_pid(7);
         m.MutableExtension(zt::ql_info)->set_max_forks(3);
         m.mutable_unknown_fields()->AddVarint(5000, 1);
       }),
       "app: APP_QUILLON pid: 7"},
  };
}

class message_dumper_test : public ::testing::TestWithParam<dump_case_t>
{
};

TEST_P(message_dumper_test, renders_one_line)
{
  const auto message = GetParam().build();
  EXPECT_EQ(GetParam().dumper->dump(*message), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, message_dumper_test, ::testing::ValuesIn(dump_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(message_dumper, verbose_shows_collapsed_fields_in_full)
{
  message_dumper_t verbose = adaptor_dumper;
  verbose.verbose = true;
  zt::ScanReport report;
  report.set_object("f");
  report.add_log("1");
  report.add_log("2");
  report.add_log("3");
  // Verbose lifts only the collapsing: log is not in the text set, so its elements print as hex,
  // while object stays text.
  EXPECT_EQ(verbose.dump(report), "object: f log: 31 log: 32 log: 33");

  // The third argument sets verbose at construction. The text set is empty here, so the same
  // object f now prints as 66.
  const message_dumper_t built{{"zt.ScanReport.log"}, {}, true};
  report.clear_log();
  report.add_log("\x01\x02");
  EXPECT_EQ(built.dump(report), "object: 66 log: 0102");
}

// Schemas of other codecs, declared here so the rules can be checked on
// shapes the shared schemas lack: a field declared out of number order, the
// FILE channel's chunk message.
class dynamic_schema_test : public ::testing::Test
{
protected:
  // A fatal assertion here keeps the test body from running, so tests can rely on the types being
  // in the pool.
  void SetUp() override
  {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(
      name: "dumper_test.proto"
      package: "vx.channel.file"
      message_type {
        name: "File"
        field { name: "sha1" number: 1 label: LABEL_OPTIONAL type: TYPE_BYTES }
        field { name: "buffer" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".vx.channel.file.File.Buffer" }
        nested_type {
          name: "Buffer"
          field { name: "data" number: 1 label: LABEL_OPTIONAL type: TYPE_BYTES }
          field { name: "offset" number: 2 label: LABEL_OPTIONAL type: TYPE_UINT64 }
        }
      }
      message_type {
        name: "Backwards"
        field { name: "second" number: 9 label: LABEL_OPTIONAL type: TYPE_UINT32 }
        field { name: "first" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      }
    )pb", &file));
    ASSERT_NE(pool_.BuildFile(file), nullptr);
  }

  // type must be the full name of a message declared in SetUp; the lookup gives null for any
  // other. The caller owns the result, which must be destroyed before factory_.
  std::unique_ptr<Message> make_message(const std::string& type, const std::string& text)
  {
    const auto* descriptor = pool_.FindMessageTypeByName(type);
    std::unique_ptr<Message> m(factory_.GetPrototype(descriptor)->New());
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get()));
    return m;
  }

  // Declared before factory_, so that it is built first and destroyed last: the factory and its
  // messages use the pool's descriptors.
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

TEST_F(dynamic_schema_test, file_chunk_as_the_file_codecs_show_it)
{
  const message_dumper_t file_dumper{{"vx.channel.file.File.Buffer.data"}, {}};
  auto m = make_message("vx.channel.file.File", "buffer { offset: 65536 }");
  auto* reflection = m->GetReflection();
  const auto* descriptor = m->GetDescriptor();
  reflection->SetString(m.get(), descriptor->FindFieldByName("sha1"), std::string(20, '\xab'));
  // Returns the buffer the text already created, with offset still set, and m keeps ownership of
  // it.
  Message* buffer = reflection->MutableMessage(m.get(), descriptor->FindFieldByName("buffer"));
  buffer->GetReflection()->SetString(buffer, buffer->GetDescriptor()->FindFieldByName("data"),
                                     std::string(32768, '\0'));
  std::string sha1_hex;
  for (int i = 0; i < 20; ++i)
    sha1_hex += "ab";
  EXPECT_EQ(file_dumper.dump(*m), "sha1: " + sha1_hex + " buffer: { data: (32768 bytes) offset: 65536 }");
}

TEST_F(dynamic_schema_test, declaration_order_not_number_order)
{
  // The text sets first before second, and first has the lower number (1 against 9), so only
  // following the declaration puts second in front.
  auto m = make_message("vx.channel.file.Backwards", "first: \"x\" second: 3");
  EXPECT_EQ(plain_dumper.dump(*m), "second: 3 first: \"x\"");
}

}  // namespace
