#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/io_context.hpp>

#include "io/callback_wrapper.hpp"
#include "remote_engine.pb.h"
#include "remote_engine/callbacks.hpp"
#include "remote_engine/ipc.hpp"
#include "remote_engine/scan_info_handler.hpp"
#include "io/send_account.hpp"

namespace vx::remote_engine {

// The shell side of the scan engine's session protocol over one engine link.
// It asks its derived class for the link when a session first needs one,
// keeps every session's calls, callbacks and results in strict nesting order,
// turns calls into Call messages and completes them from their results, and
// ends sessions on the engine's alarms and on the loss of the link.
//
// Nesting, with P the pending calls of a session and C its callbacks in
// flight: a call is accepted when C = P, a callback and a call result when
// C + 1 = P. So a call made while a callback waits for its answer nests
// inside it, and its result comes before that answer.
class engine_t : public ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  struct environment_t {
    std::uint32_t host_system = 0;
    std::uint32_t shell_version = 0;
    std::uint32_t os_type = 0;
  };

  // Completions of the calls: the error (empty on success), the engine's
  // return value and, for the kinds that have one, the result message. The
  // parted scan's completion runs once per part, the last one marked final.
  using status_completion_t = std::function<void(std::exception_ptr, std::uint32_t)>;
  template <class Result>
  using result_completion_t = std::function<void(std::exception_ptr, std::uint32_t, Result)>;
  using parted_completion_t =
      std::function<void(std::exception_ptr, std::uint32_t, zt::ScanSparseFilePartedResult, bool final)>;

  // Once sent, a call keeps only its kind: a session whose link goes ends
  // with it, so a call is never sent twice, and a peer's call of many
  // regions costs the node its bytes only while they wait to be written.
  struct pending_call_t {
    zt::Call::CallCase kind = zt::Call::CALL_NOT_SET;
    // The completion of the type the call's kind fixes.
    boost::any completion;
    // Kept, and counted on the session's account as the memory it takes,
    // until a link comes.
    std::optional<zt::Call> unsent;
    io::send_account_t::hold_t unsent_hold;
  };

  // One session. Its alive flag is set when the session ends and when the
  // record goes; the continuations of its callbacks are bound to it.
  struct session_state_t : util::callback_wrapper_t {
    environment_t environment;
    callbacks_t* callbacks = nullptr;
    zt::SupportedCallbacks supported;
    std::optional<std::int32_t> priority;
    scan_info_handler_t* info_handler = nullptr;
    // Where what is sent for the session is counted; may be null.
    std::shared_ptr<io::send_account_t> account;
    // The StartSession, counted until a link comes and it goes out.
    io::send_account_t::hold_t unsent_start;
    // Set once the session has ended; it then counts as not open.
    std::exception_ptr error;
    // Innermost last.
    std::vector<pending_call_t> calls;
    unsigned callbacks_in_flight = 0;

    void end() { drop_handlers(); }
  };

  using session_map_t = std::map<std::uint32_t, std::unique_ptr<session_state_t>>;
  // Valid from open_session to close_session, also after the session ended;
  // ->first is the session id.
  using session_t = session_map_t::iterator;

  engine_t(boost::asio::io_context& io, std::string name);
  ~engine_t() override;

  // Throws "Too many sessions" when no id is free. The callbacks and the
  // handler must outlive the session. What the session sends, and its calls
  // that wait for a link, are counted on `account` until they are written.
  session_t open_session(const environment_t& environment, callbacks_t& callbacks,
                         std::optional<std::int32_t> priority, scan_info_handler_t& info_handler,
                         std::shared_ptr<io::send_account_t> account = nullptr);
  void update_session(session_t session, std::int32_t priority);
  // Drops the pending completions uncalled.
  void close_session(session_t session);
  // Ends every live session with `error` and forgets the link; the derived
  // class calls it when its link fails or is dropped.
  void fail_all(std::exception_ptr error);

  // The calls. Each throws "Out-of-order call" when the session's innermost
  // call has no callback waiting for its answer; its completion is then never
  // called. Otherwise the completion is posted, never run inside the call.
  void scan_file(session_t session, zt::ScanFile payload, status_completion_t completion);
  void scan_boot(session_t session, zt::ScanBoot payload, status_completion_t completion);
  void unknown_virus_type(session_t session, zt::UnknownVirusType payload, status_completion_t completion);
  void get_engine_version(session_t session, zt::GetEngineVersion payload, status_completion_t completion);
  void last_archive_name(session_t session, zt::LastArchiveName payload,
                         result_completion_t<zt::LastArchiveNameResult> completion);
  void open_archive(session_t session, zt::OpenArchive payload, status_completion_t completion);
  void get_next_file_header(session_t session, zt::GetNextFileHeader payload,
                            result_completion_t<zt::GetNextFileHeaderResult> completion);
  void extract_and_test_next_file(session_t session, zt::ExtractAndTestNextFile payload,
                                  result_completion_t<zt::ExtractAndTestNextFileResult> completion);
  void close_archive(session_t session, zt::CloseArchive payload, status_completion_t completion);
  void scan_memory(session_t session, zt::ScanMemory payload, status_completion_t completion);
  void get_api_version(session_t session, zt::GetApiVersion payload, status_completion_t completion);
  void get_virus_info(session_t session, zt::GetVirusInfo payload,
                      result_completion_t<zt::GetVirusInfoResult> completion);
  void scan_boot_lba(session_t session, zt::ScanBootLba payload, status_completion_t completion);
  void scan_sparse_file(session_t session, zt::ScanSparseFile payload,
                        result_completion_t<zt::ScanSparseFileResult> completion);
  // The parts arrive at once, inside the receive handler; a part completion
  // must neither close the session nor make a call on it.
  void scan_sparse_file_parted(session_t session, zt::ScanSparseFileParted payload, parted_completion_t completion);

  // ipc_t::delegate_t. The errors they throw end the link: the derived codec
  // fails it, and the derived class calls fail_all.
  void on_callback_received(std::uint32_t session_id, zt::Callback callback) override;
  void on_call_result(std::uint32_t session_id, zt::CallResult result) override;
  void on_call_result_part(std::uint32_t session_id, zt::CallResultPart part) override;
  void on_info(std::uint32_t session_id, zt::ScanFileInfo info) override;
  void on_alarm(std::uint32_t session_id, zt::Alarm alarm) override;

  const session_map_t& sessions() const { return sessions_; }

protected:
  using ipc_handler_t = std::function<void(std::exception_ptr, ipc_t*)>;

  // Obtains the link and calls `handler` once: with an error, or with a live
  // ipc whose delegate is this engine and which stays valid until the derived
  // class calls fail_all. Never called again while a request is outstanding.
  virtual void get_ipc(ipc_handler_t handler) = 0;
  // The count of live sessions went from 0 to 1, and back to 0.
  virtual void on_active() = 0;
  virtual void on_idle() = 0;

  boost::asio::io_context& io() { return io_; }
  const std::string& name() const { return name_; }
  // Where the search for the next free id starts; lets a test reach the
  // wrap-around.
  void set_next_id(std::uint32_t id) { next_id_ = id; }

private:
  bool is_open(session_map_t::const_iterator session) const;
  static zt::StartSession start_message(const session_state_t& state);
  void send_start_session(session_t session);
  void obtain_ipc();
  void on_ipc(std::exception_ptr error, ipc_t* ipc);
  void start_call(session_t session, zt::Call call, boost::any completion);
  void end_session(session_t session, zt::Alarm alarm, std::exception_ptr error);
  void on_answer(session_t session, zt::CallbackResult result);
  void session_gone();
  // Posts the completion when it has the type `Completion`; false otherwise.
  template <class Completion, class... Args>
  bool post_completion(boost::any& completion, Args... args);
  void post_failure(pending_call_t& pending, std::exception_ptr error, zt::Alarm* alarm);
  void post_result(pending_call_t& pending, zt::CallResult& result);
  template <class... Parts>
  void log(const Parts&... parts) const;

  boost::asio::io_context& io_;
  std::string name_;
  ipc_t* ipc_ = nullptr;
  bool requesting_ = false;
  session_map_t sessions_;
  std::uint32_t next_id_ = 0;
  unsigned active_sessions_ = 0;
};

}  // namespace vx::remote_engine
