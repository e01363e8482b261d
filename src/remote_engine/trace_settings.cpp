/*
 * Builds the field-name sets that tell each codec's message dumper which fields are bulk data and
 * which are text. Two shared base sets feed the settings, and with() extends copies of them for a
 * single codec. Each public function keeps its result in a local static, built on the first call
 * and returned by reference from then on.
 */
#include "remote_engine/trace_settings.hpp"

#include <initializer_list>
#include <set>
#include <string>

namespace vx::remote_engine {
namespace {

using names_t = std::set<std::string>;

// Contents of files, sectors and memory, and the engine's log lines.
const names_t& bulk_fields() {
  static const names_t names{
      "zt.ReadFileResult.buf",     "zt.WriteFile.buf",        "zt.ReadPhysSectorResult.buf",
      "zt.WritePhysSector.buf",    "zt.ReadMemResult.data",   "zt.WriteMem.data",
      "zt.ReadProcMemResult.data", "zt.WriteProcMem.data",    "zt.ReadSectLbaResult.data",
      "zt.WriteSectLba.data",      "zt.RegionUpdate.buf",     "zt.ScanReport.log",
      "zt.PartedScanReport.log",
  };
  return names;
}

// Paths, file names, virus, packer and process names.
const names_t& text_fields() {
  static const names_t names{
      "zt.CreateFile.file",        "zt.OpenFile.file",           "zt.RenameFile.src_file",
      "zt.RenameFile.dest_file",   "zt.DeleteFile.file",         "zt.GetFileAttrib.file",
      "zt.SetFileAttrib.file",     "zt.OpenTmpFileResult.file",  "zt.PrintPacker.packer_name",
      "zt.PrintVirus.name",        "zt.OpenWin.msg",             "zt.MemVir.name",
      "zt.GetProcNameResult.name", "zt.PrintProcName.name",      "zt.EndProcName.name",
      "zt.GetAddr.module",         "zt.GetAddr.func",            "zt.CleanRegistry.proc_name",
      "zt.PrintStr.str",           "zt.ScanFile.path",           "zt.ScanReport.object",
      "zt.ScanReport.new_path",    "zt.PartedScanReport.object", "zt.PartedScanReport.new_path",
      "zt.ScanSparseFile.orig_path", "zt.ScanSparseFileParted.orig_path",
  };
  return names;
}

// Works on a copy, so the shared base set stays as it is for the other codecs; a name already in
// it is kept once.
names_t with(const names_t& base, std::initializer_list<const char*> more) {
  names_t names = base;
  for (const char* name : more) names.insert(name);
  return names;
}

// Returned by value, so that each caller's static owns its sets. The sparse-file scan ids are left
// out of the text set here.
io::message_dumper_t engine_channel_settings() {
  return {with(bulk_fields(), {"vx.channel.engine.Data.buf"}), text_fields(), false};
}

}  // namespace

// The two ids are added to this codec's copy only; added to text_fields() itself, they would count
// as text on the ENGINE channel too.
const io::message_dumper_t& ql_client_trace() {
  static const io::message_dumper_t settings{
      bulk_fields(), with(text_fields(), {"zt.ScanSparseFile.id", "zt.ScanSparseFileParted.id"}), false};
  return settings;
}

const io::message_dumper_t& engine_uplink_trace() {
  static const io::message_dumper_t settings = engine_channel_settings();
  return settings;
}

// Equal in content to engine_uplink_trace() but a separate object.
const io::message_dumper_t& engine_client_trace() {
  static const io::message_dumper_t settings = engine_channel_settings();
  return settings;
}

// Spells out its names instead of starting from the base sets, so a field added to those does not
// reach this codec; zt.WriteFile.buf, for one, is in neither set here.
const io::message_dumper_t& ql_adaptor_trace() {
  static const io::message_dumper_t settings{
      {"zt.ScanReport.log", "zt.PartedScanReport.log"},
      {"zt.ScanReport.object", "zt.ScanReport.new_path", "zt.PartedScanReport.object", "zt.PartedScanReport.new_path"},
      false};
  return settings;
}

}  // namespace vx::remote_engine
