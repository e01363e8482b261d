// Names only the OrsaD message type: the schemas it does not name (the
// extensions of the information, statistics and configuration records, the
// annotation options) must still be registered in this binary.

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "orsad_vexad_ipc.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

std::string hex(std::initializer_list<unsigned char> bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

// APPINFO_NOTIFICATION with one AppInfo{app, pid 10} carrying `extension`.
std::string notification(unsigned char app, const std::string& extension)
{
  std::string info = extension + hex({0xC0, 0x3E, app, 0xC8, 0x3E, 0x0A});
  return hex({0x08, 0x04, 0x3A, static_cast<unsigned char>(info.size())}) + info;
}

TEST(orsad_only, app_info_extensions_are_registered)
{
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* app_info = pool->FindMessageTypeByName("zt.AppInfo");
  ASSERT_NE(app_info, nullptr);
  for (auto [number, name] : {std::pair{2, "zt.ql_info"}, {5, "zt.zovorer_info"}, {52, "zt.vexad_info"}}) {
    const FieldDescriptor* ext = pool->FindExtensionByNumber(app_info, number);
    ASSERT_NE(ext, nullptr) << number;
    EXPECT_EQ(ext->full_name(), name);
  }
  EXPECT_NE(pool->FindExtensionByNumber(pool->FindMessageTypeByName("zt.AppStat"), 52), nullptr);
  EXPECT_NE(pool->FindExtensionByNumber(pool->FindMessageTypeByName("zt.AppConfig"), 52), nullptr);
}

TEST(orsad_only, extension_contents_count_for_the_whole_message)
{
  google::protobuf::LogSilencer quiet;
  zt::Orsad2VexaDMessage m;
  // ql_info{virus_base{path "/b"}}: a database without its other required
  // fields. Were the extension unknown here, the bytes would be kept raw and
  // the message would parse.
  const std::string incomplete_ql = hex({0x12, 0x06, 0x12, 0x04, 0x0A, 0x02, 0x2F, 0x62});
  EXPECT_FALSE(m.ParseFromString(notification(2, incomplete_ql)));
  // zovorer_info{} without its required config_mode.
  EXPECT_FALSE(m.ParseFromString(notification(5, hex({0x2A, 0x00}))));
  // vexad_info{ql_adaptor_info{virus_base{}}}.
  EXPECT_FALSE(m.ParseFromString(notification(52, hex({0xA2, 0x03, 0x04, 0x0A, 0x02, 0x12, 0x00}))));

  // Complete: zovorer_info{config_mode 1} is parsed into the typed extension,
  // so nothing is left among the unknown fields.
  ASSERT_TRUE(m.ParseFromString(notification(5, hex({0x2A, 0x02, 0x50, 0x01}))));
  const auto& info = m.appinfo(0);
  EXPECT_EQ(info.GetReflection()->GetUnknownFields(info).field_count(), 0);
  const FieldDescriptor* ext = DescriptorPool::generated_pool()->FindExtensionByName("zt.zovorer_info");
  ASSERT_NE(ext, nullptr);
  EXPECT_TRUE(info.GetReflection()->HasField(info, ext));
}

TEST(orsad_only, annotation_options_are_registered)
{
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const FieldDescriptor* lex = pool->FindExtensionByName("zt.lex");
  ASSERT_NE(lex, nullptr);
  const auto* error_code = pool->FindEnumTypeByName("zt.ErrorCode");
  ASSERT_NE(error_code, nullptr);
  const auto* terminated = error_code->FindValueByName("EC_APP_TERMINATED");
  ASSERT_NE(terminated, nullptr);
  const auto& options = terminated->options();
  EXPECT_TRUE(options.GetReflection()->HasField(options, lex));
  EXPECT_EQ(options.GetReflection()->GetString(options, lex), "Process terminated by signal");

  const auto* config = pool->FindMessageTypeByName("zt.VexaDConfig");
  ASSERT_NE(config, nullptr);
  const auto& message_options = config->options();
  const FieldDescriptor* app = pool->FindExtensionByName("zt.app");
  const FieldDescriptor* section = pool->FindExtensionByName("zt.ini_section");
  ASSERT_NE(app, nullptr);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(message_options.GetReflection()->GetInt32(message_options, app), 52);
  EXPECT_EQ(message_options.GetReflection()->GetString(message_options, section), "VexaD");

  const FieldDescriptor* hint = pool->FindExtensionByName("zt.hint");
  ASSERT_NE(hint, nullptr);
  const auto& field_options = config->FindFieldByName("idle_time_limit")->options();
  EXPECT_EQ(field_options.GetReflection()->GetEnum(field_options, hint)->name(), "HINT_OPTTIME");
}

}  // namespace
