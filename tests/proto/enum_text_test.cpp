/*
 * Checks the display text that zt::enum_display_text returns for enumeration numbers. A table of
 * descriptor, number and expected text drives the parameterised test through the descriptor form,
 * while separate tests cover the typed form, a null descriptor and a sweep over whole
 * enumerations. Three outcomes are told apart: a value's own text, its name when it carries no
 * text, and nullopt for a number the enumeration does not define.
 */
#include "proto/enum_text.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "annotation.pb.h"
#include "application.pb.h"
#include "config_mode.pb.h"
#include "error.pb.h"
#include "list.pb.h"
#include "log.pb.h"
#include "orsad_vexad_ipc.pb.h"
#include "protocol.pb.h"
#include "scan_report.pb.h"
#include "url_category.pb.h"
#include "zovorer_appinfo.pb.h"

namespace {

using google::protobuf::EnumDescriptor;

struct text_case_t
{
  // Holds the generated accessor rather than its result; it is called when a case is printed or
  // run.
  const EnumDescriptor* (*type)();
  int number;
  std::optional<std::string> text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// text_case_t. A case prints as, for example, "zt.ErrorCode 102".
void PrintTo(const text_case_t& c, std::ostream* os)
{
  *os << c.type()->full_name() << " " << c.number;
}

class enum_text_test : public ::testing::TestWithParam<text_case_t>
{
};

TEST_P(enum_text_test, display_text)
{
  EXPECT_EQ(zt::enum_display_text(GetParam().type(), GetParam().number), GetParam().text);
}

// Application 99 is defined but has no text, so its name is expected, whereas 600 is not defined
// and must give nullopt instead of a made-up name.
INSTANTIATE_TEST_SUITE_P(
    values, enum_text_test,
    ::testing::Values(
        text_case_t{zt::ErrorCode_descriptor, zt::EC_APP_TERMINATED, "Process terminated by signal"},
        text_case_t{zt::ErrorCode_descriptor, 102, "Invalid configuration"},
        text_case_t{zt::ErrorCode_descriptor, 0, "Success"},
        text_case_t{zt::ErrorCode_descriptor, 125, "Unexpected error"},
        text_case_t{zt::ErrorCode_descriptor, 23, "No such file or directory"},
        text_case_t{zt::ErrorCode_descriptor, 77, std::nullopt},
        text_case_t{zt::ErrorCode_descriptor, -1, std::nullopt},
        text_case_t{zt::Application_descriptor, zt::APP_VEXAD, "VexaD"},
        text_case_t{zt::Application_descriptor, 2, "Quillon"},
        text_case_t{zt::Application_descriptor, 99, "APP_GENERIC"},
        text_case_t{zt::Application_descriptor, 600, std::nullopt},
        text_case_t{zt::UrlCategory_descriptor, 13, "Copyright owner's notice"},
        text_case_t{zt::UrlCategory_descriptor, 18, std::nullopt},
        text_case_t{zt::ConfigMode_descriptor, zt::CONFIG_MODE_FALLBACK, "Fallback configuration"},
        text_case_t{zt::Log_LogType_descriptor, zt::Log::STDERR, "Stderr"},
        text_case_t{zt::Log_LogFacility_descriptor, zt::Log::LOCAL7, "Local7"},
        text_case_t{zt::LogLevel_descriptor, zt::LOG_LEVEL_NOTICE, "Notice"},
        text_case_t{zt::ScanError_descriptor, zt::QL_ARCH_NO_MEMORY, "Not enough memory to process archive"},
        text_case_t{zt::VirusType_descriptor, zt::QL_JOKE, "Joke program"},
        text_case_t{zt::ArchiveType_descriptor, zt::QL_CONTAINER, "Container"},
        text_case_t{zt::KVError_descriptor, zt::KV_SERVER_REQUESTED_RECONNECT, "Server requested reconnection"},
        // Enumerations without any display text show the value's name.
        text_case_t{zt::Protocol_descriptor, zt::HTTP, "HTTP"},
        text_case_t{zt::LexHint_descriptor, zt::HINT_OPTTIME, "HINT_OPTTIME"},
        text_case_t{zt::Orsad2VexaDMessage_MessageTag_descriptor, 5, "GET_LINDLE_RESPONSE"}));

TEST(enum_text, typed_forms)
{
  EXPECT_EQ(zt::enum_display_text(zt::APP_VEXAD), "VexaD");
  EXPECT_EQ(zt::enum_display_text(zt::EC_APP_TERMINATED), "Process terminated by signal");
  // A plain integer does not identify an enumeration, so the type has to be given explicitly.
  EXPECT_EQ(zt::enum_display_text<zt::ErrorCode>(102), "Invalid configuration");
  EXPECT_EQ(zt::enum_display_text<zt::ErrorCode>(103), std::nullopt);
  EXPECT_EQ(zt::enum_display_text(zt::APP_GENERIC), "APP_GENERIC");
}

TEST(enum_text, null_descriptor_has_no_text)
{
  EXPECT_EQ(zt::enum_display_text(nullptr, 0), std::nullopt);
}

// Every value of the enumerations whose values all carry `lex` shows its
// text, never its name.
TEST(enum_text, every_listed_value_has_its_own_text)
{
  for (const EnumDescriptor* type :
       {zt::ErrorCode_descriptor(), zt::ConfigMode_descriptor(), zt::Log_LogType_descriptor(),
        zt::Log_LogFacility_descriptor(), zt::LogLevel_descriptor(), zt::ArchiveType_descriptor(),
        zt::VirusType_descriptor(), zt::ScanError_descriptor(), zt::UrlCategory_descriptor(),
        zt::KVError_descriptor()}) {
    // value(i) goes by position, not by number; numbers may have gaps, so the lookup takes
    // value->number().
    for (int i = 0; i < type->value_count(); ++i) {
      const auto* value = type->value(i);
      const auto text = zt::enum_display_text(type, value->number());
      ASSERT_TRUE(text.has_value()) << value->full_name();
      // The lookup falls back to the name, so merely having a result would not prove that the
      // value carries text.
      EXPECT_NE(*text, value->name()) << value->full_name();
      EXPECT_FALSE(text->empty()) << value->full_name();
    }
  }
  // Application stays out of the sweep above because one of its values has no text; a second such
  // value would fail the count.
  int without_text = 0;
  for (int i = 0; i < zt::Application_descriptor()->value_count(); ++i) {
    const auto* value = zt::Application_descriptor()->value(i);
    if (!value->options().HasExtension(zt::lex))
      ++without_text;
  }
  EXPECT_EQ(without_text, 1);
}

}  // namespace
