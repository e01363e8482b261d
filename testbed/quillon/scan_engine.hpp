#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillon/settings.hpp"
#include "remote_engine.pb.h"

namespace vx::testbed {

// The engine side of the scan engine's session protocol on one connection of
// the stand-in: sessions, calls nested inside callbacks, and scans that read
// a file through the shell's callbacks (region faults, or open/read/close)
// and report a virus for a marker. It touches no file except the sparse copy
// a sparse-file scan names: cures go out as callbacks and report fields.
class quillon_engine_t {
public:
  class output_t {
  public:
    virtual ~output_t();
    virtual void send(zt::EngineToShell envelope) = 0;
    // A ServerMessage frame as it is, for the faults.
    virtual void send_frame(std::string bytes) = 0;
    // Later, not inside the call.
    virtual void close() = 0;
    virtual void say(const std::string& line) = 0;
  };

  quillon_engine_t(const quillon_settings_t& settings, output_t& output);
  ~quillon_engine_t();

  quillon_engine_t(const quillon_engine_t&) = delete;
  quillon_engine_t& operator=(const quillon_engine_t&) = delete;

  // One message from the shell. A violation of the protocol is reported and
  // closes the connection; nothing more is sent after it.
  void on_shell_message(zt::ShellToEngine envelope);

  std::size_t sessions() const { return sessions_.size(); }

private:
  struct task_t;
  struct session_t {
    std::uint32_t id = 0;
    zt::SupportedCallbacks supported;
    // Innermost call last.
    std::vector<std::unique_ptr<task_t>> calls;
  };
  using then_t = std::function<void(zt::CallbackResult&)>;

  void start_session(std::uint32_t id, const zt::StartSession& start);
  void on_call(session_t& session, zt::Call call);
  void on_callback_result(session_t& session, zt::CallbackResult result);
  void end_session(std::uint32_t id);
  void violation(const std::string& what);

  // Scans.
  void scan_file(session_t& session, task_t& task);
  void scan_sparse(session_t& session, task_t& task);
  void next_region_fault(session_t& session, task_t& task);
  void read_copy(session_t& session, task_t& task);
  void read_held_copy(session_t& session, task_t& task);
  void read_through_callbacks(session_t& session, task_t& task, const std::string& path);
  void read_next_chunk(session_t& session, task_t& task, std::uint32_t descriptor);
  void analyse(session_t& session, task_t& task);
  void cure(session_t& session, task_t& task);
  void finish_scan(session_t& session, task_t& task);
  bool inject_fault(session_t& session, task_t& task, quillon_fault_t fault);
  void run_script(session_t& session, task_t& task, std::size_t step);

  void callback(session_t& session, task_t& task, zt::Callback callback, then_t then);
  void send_result(session_t& session, zt::CallResult result);
  void send(std::uint32_t session_id, zt::EngineToShell envelope);
  void say(const session_t& session, const std::string& text);

  const quillon_settings_t& settings_;
  output_t& output_;
  std::map<std::uint32_t, session_t> sessions_;
  bool broken_ = false;
};

// The parts of [0, size) that `present` does not cover, in order, at most
// `limit` bytes in all. Present regions may overlap and run past `size`.
std::vector<zt::Region> missing_regions(std::uint64_t size, const std::vector<zt::Region>& present,
                                        std::uint64_t limit);

}  // namespace vx::testbed
