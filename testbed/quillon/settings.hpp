#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote_engine.pb.h"

namespace vx::testbed {

// What the stand-in engine does to a scan instead of answering it properly.
enum class quillon_fault_t {
  none,
  unexpected_tag,      // a ServerMessage with the tag SCAN_FILE_RESULT
  garbage,             // a frame that is no message
  no_engine_message,   // REMOTE_ENGINE_MESSAGE without its envelope
  no_session_id,       // an envelope without its session id
  alarm,               // an engine alarm that ends the session, with a report
  silence,             // no result at all
  close,               // the connection closes
  undeclared_callback, // a callback the session did not declare
  stray_part,          // a parted result part for a call that is not parted
  foreign_file,        // asks the shell to delete "<scanned file>.foreign", then answers
};

// How an infected file is cured, when the scan asks for cures.
enum class quillon_cure_t {
  none,
  remove,    // reported as cured by deletion
  rename,    // a new name in the same folder: the name and ".infected"
  truncate,  // the file cut before the marker, through the result's size
  update,    // the marker overwritten through a region update
};

// Where the engine reads a sparse file's content.
enum class quillon_read_t {
  regions,    // region faults for what the copy lacks, then the copy itself
  callbacks,  // open, read and close of the original through callbacks
};

// Data markers: the content of a scanned file chooses its answer.
//   <marker><name>          detected as <name> (up to a blank, a control
//                           character or the end, at most 64 bytes)
//   QUILLON-CURE:<cure>     that cure for this file
//   QUILLON-FAULT:<fault>   that fault for this scan
inline constexpr const char* quillon_cure_marker = "QUILLON-CURE:";
inline constexpr const char* quillon_fault_marker = "QUILLON-FAULT:";

// A hostile engine's part in a sparse-file scan: the callbacks it sends, in
// order, in place of reading the file, and the verdict it makes up. In the
// string fields of a callback "{path}" stands for the scanned file's path,
// "{folder}" for its folder and "{tmp}" for the path the last open_tmp_file
// answered; a descriptor field holding quillon_last_descriptor takes the
// descriptor the last open_file, create_file or open_tmp_file answered. Each
// answer is reported as "script: <kind> answered <value>".
inline constexpr std::uint32_t quillon_last_descriptor = 0xFFFFFFF0u;

struct quillon_script_t {
  std::vector<zt::Callback> callbacks;
  // The report of the verdict; its object is the scanned path when unset.
  zt::ScanReport report;
  std::optional<zt::InodeInfo> inode_info;
};

struct quillon_settings_t {
  // Where to listen; empty for a stand-in that only serves streams handed in.
  std::string socket_path;
  std::string marker = "QUILLON-VIRUS:";
  quillon_cure_t cure = quillon_cure_t::none;
  quillon_read_t read = quillon_read_t::regions;
  // At most this many bytes asked for in one region fault.
  std::uint64_t fault_chunk = 65536;
  // The size asked for in each read callback.
  std::uint32_t read_chunk = 4096;
  // For every scan that names no fault of its own.
  quillon_fault_t fault = quillon_fault_t::none;
  // A progress note before each scan's result.
  bool progress = false;
  // A sparse-file scan opens its copy when the call comes and reads it
  // through that descriptor, as an engine that holds its file open does: a
  // copy removed meanwhile still reads, its unwritten parts as zeros.
  bool hold_copy = false;
  // Reads nothing from its connections until resume_reading() (SIGUSR1 to
  // the program): a Quillon that falls behind its clients, whose messages
  // then wait in the client.
  bool stall_reading = false;
  // Runs every sparse-file scan as scripted, when set.
  std::optional<quillon_script_t> script;
};

std::optional<quillon_fault_t> quillon_fault_from_name(const std::string& name);
std::optional<quillon_cure_t> quillon_cure_from_name(const std::string& name);
std::optional<quillon_read_t> quillon_read_from_name(const std::string& name);
std::string name_of(quillon_fault_t fault);
std::string name_of(quillon_cure_t cure);
std::vector<std::string> quillon_fault_names();
std::vector<std::string> quillon_cure_names();

// Applies one "key value" (or "key = value") setting; throws
// std::runtime_error naming the key for an unknown key or a bad value.
void apply_setting(quillon_settings_t& settings, const std::string& key, const std::string& value);

// The text configuration: one setting per line, blank lines and lines
// starting with '#' skipped. Keys: socket, marker, cure, read, fault-chunk,
// read-chunk, fault, progress, hold-copy, stall-reading. Throws with the line
// number.
void apply_settings_text(quillon_settings_t& settings, const std::string& text);

}  // namespace vx::testbed
