// Arbitrary bytes as every top-level record of the shared schemas: the whole
// parse the codecs use, a re-serialisation that must be stable, and the trace
// dump of whatever the parse left behind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include "io/message_dumper.hpp"

namespace {

const char* const schema_files[] = {
    "annotation.proto", "application.proto", "error.proto",         "config_mode.proto",
    "connection_match.proto", "disk.proto", "dnsxl.proto",          "list.proto",
    "log.proto",        "network.proto",     "orsad_vexad_ipc.proto", "pair.proto",
    "protocol.proto",   "ql_appinfo.proto",  "remote_engine.proto", "scan_report.proto", "socket.proto",
    "uplink.proto",     "url_category.proto", "vexad_appinfo.proto", "vexad_appstat.proto",
    "vexad_config.proto", "zovorer_appinfo.proto",
};

std::vector<const google::protobuf::Message*> top_level_records()
{
  std::vector<const google::protobuf::Message*> records;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const char* name : schema_files) {
    const google::protobuf::FileDescriptor* file = pool->FindFileByName(name);
    if (file == nullptr)
      std::abort();
    for (int i = 0; i < file->message_type_count(); ++i)
      records.push_back(factory->GetPrototype(file->message_type(i)));
  }
  return records;
}

const vx::io::message_dumper_t dumpers[] = {
    {},
    {{"zt.ScanReport.log", "zt.ScanReport.packer", "zt.QLVirusBase.md5", "zt.AppExeInfo.exe_md5"},
     {"zt.ScanReport.object", "zt.ScanReport.new_path", "zt.ScanReport.log", "zt.StringBytesPair.second"}},
    {{"zt.ReadFileResult.buf", "zt.RegionUpdate.buf", "zt.PartedScanReport.log"},
     {"zt.ScanSparseFile.orig_path", "zt.PartedScanReport.object", "zt.OpenTmpFileResult.file"}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static const google::protobuf::LogSilencer quiet;
  static const std::vector<const google::protobuf::Message*> records = top_level_records();

  for (const google::protobuf::Message* prototype : records) {
    std::unique_ptr<google::protobuf::Message> record(prototype->New());
    const bool whole = record->ParseFromArray(data, static_cast<int>(size)) && record->IsInitialized();
    for (const auto& dumper : dumpers)
      (void)dumper.dump(*record);
    if (!whole)
      continue;

    const std::string first = record->SerializeAsString();
    std::unique_ptr<google::protobuf::Message> again(prototype->New());
    if (!again->ParseFromString(first))
      std::abort();
    if (again->SerializeAsString() != first)
      std::abort();
  }
  return 0;
}
