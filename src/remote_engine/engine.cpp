/*
 * Runs scan sessions against an engine reached over a link that is requested only when a session
 * needs it. Until the link arrives, sessions and their first calls wait in memory; then each
 * session is announced before its call is sent. A session keeps a stack of pending calls and a
 * count of callbacks being served, which must alternate: a callback belongs to the newest call,
 * and a call made while serving it nests inside. Results and failures are posted to the
 * io_context, while result parts, info and callbacks are delivered inline. Losing the link ends
 * the live sessions, which stay in the map until closed.
 */
#include "remote_engine/engine.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "remote_engine/callback_dispatch.hpp"

namespace vx::remote_engine {
namespace {

void append(std::string& line, std::string_view text) { line += text; }
// Numbers are taken as 32 bits, the width of a session id; a wider value would lose its high bits.
void append(std::string& line, std::uint32_t number) { line += std::to_string(number); }

// The result member of the pending call's kind, or an empty one when the
// result carries another member or none.
template <class Result>
Result take(zt::CallResult& result, zt::CallResult::ResultCase kind, Result* (zt::CallResult::*member)()) {
  // Checked before the accessor is used, because the mutable accessor of a oneof clears whichever
  // other member is set and creates an empty one.
  if (result.result_case() != kind) return Result();
  return std::move(*(result.*member)());
}

}  // namespace

template <class... Parts>
void engine_t::log(const Parts&... parts) const {
  // Returns before any text is joined. The arguments are still evaluated by the caller, so
  // end_session builds its exception text even when debug logging is off.
  if (!util::log_enabled(util::log_debug)) return;
  std::string line = name_ + ": ";
  (append(line, parts), ...);
  util::log_sink(util::log_debug, line);
}

engine_t::engine_t(boost::asio::io_context& io, std::string name) : io_(io), name_(std::move(name)) {}

engine_t::~engine_t() = default;

// False both for an id that is not in the map and for a session that has ended but is not yet
// closed. The handlers for engine messages drop such messages, since the engine may have sent them
// before it learned of the end.
bool engine_t::is_open(session_map_t::const_iterator session) const {
  return session != sessions_.end() && !session->second->error;
}

// Sessions

engine_t::session_t engine_t::open_session(const environment_t& environment, callbacks_t& callbacks,
                                           std::optional<std::int32_t> priority,
                                           scan_info_handler_t& info_handler,
                                           std::shared_ptr<io::send_account_t> account) {
  // Keeps at least one 32-bit id free, so the search below always finds one.
  if (sessions_.size() >= 0xFFFFFFFFu) throw std::runtime_error("Too many sessions");
  std::uint32_t id = 0;
  do {
    id = next_id_++;
  } while (sessions_.count(id) != 0);

  // Filled in before it enters the map: if supported_callbacks throws, no session exists and the
  // active count is untouched.
  auto state = std::make_unique<session_state_t>();
  state->environment = environment;
  // The callbacks and the info handler are kept by address, so both must outlive the session.
  state->callbacks = &callbacks;
  state->supported = callbacks.supported_callbacks();
  state->priority = priority;
  state->info_handler = &info_handler;
  state->account = std::move(account);
  const session_t session = sessions_.emplace(id, std::move(state)).first;

  // Counts live sessions only, while the map also holds ended ones. With two sessions of which one
  // was ended by an alarm, the count is 1 and the map size is 2.
  if (active_sessions_++ == 0) on_active();
  log("session ", id, " started");
  if (ipc_ != nullptr) {
    send_start_session(session);
  } else {
    session_state_t& waiting = *session->second;
    if (waiting.account)
      waiting.unsent_start = waiting.account->hold(io::queued_message_cost(start_message(waiting).ByteSizeLong()));
    // The session is already in the map, so on_ipc finds it even if the link is handed over within
    // this call. If the request fails there, the opener still gets a session, and its calls report
    // the error through their completions.
    obtain_ipc();
  }
  return session;
}

// Built from the current state each time, so one built on the link's arrival carries the latest
// priority. Without a priority the field stays unset rather than zero.
zt::StartSession engine_t::start_message(const session_state_t& state) {
  zt::StartSession start;
  auto* environment = start.mutable_environment();
  environment->set_host_system(state.environment.host_system);
  environment->set_shell_version(state.environment.shell_version);
  environment->set_os_type(state.environment.os_type);
  *start.mutable_supported_callbacks() = state.supported;
  if (state.priority) start.set_priority(*state.priority);
  return start;
}

void engine_t::send_start_session(session_t session) {
  session_state_t& state = *session->second;
  ipc_->start_session(session->first, start_message(state), state.account);
  // Counted by the link from here on.
  state.unsent_start = {};
}

void engine_t::obtain_ipc() {
  // One request serves all waiting sessions, because on_ipc walks the whole map.
  if (requesting_) return;
  log("requesting channel");
  // Set before asking: if the handler ran inside get_ipc, setting it afterwards would undo the
  // reset in on_ipc and block later requests.
  requesting_ = true;
  // Not guarded: the derived class drops the request when it is destroyed.
  get_ipc([this](std::exception_ptr error, ipc_t* ipc) { on_ipc(std::move(error), ipc); });
}

void engine_t::on_ipc(std::exception_ptr error, ipc_t* ipc) {
  // Cleared on failure too, so that the next session opened can ask again.
  requesting_ = false;
  // A null link without an error is also a failure; fail_all then supplies the error.
  if (error || ipc == nullptr) {
    fail_all(std::move(error));
    return;
  }
  ipc_ = ipc;
  // Ended sessions are not announced: nothing would ever close them on the
  // engine's side of this link.
  for (auto session = sessions_.begin(); session != sessions_.end(); ++session) {
    if (session->second->error) continue;
    // The announcement goes first, so that the engine knows the session id when the call arrives.
    send_start_session(session);
    // Only a session's first call can wait: the next ones nest inside its
    // callbacks, which come over a link.
    session_state_t& state = *session->second;
    if (state.calls.empty() || !state.calls.back().unsent) continue;
    pending_call_t& waiting = state.calls.back();
    // Only the message leaves; the entry stays on the stack as a pending call that awaits its
    // result.
    zt::Call call = std::move(*waiting.unsent);
    waiting.unsent.reset();
    ipc_->call(session->first, std::move(call), state.account);
    // Counted by the link from here on.
    waiting.unsent_hold = {};
  }
}

void engine_t::update_session(session_t session, std::int32_t priority) {
  log("session ", session->first, ": updated");
  session_state_t& state = *session->second;
  if (state.error) return;
  // Stored even when a link exists, so that the state always matches what the engine was last
  // told.
  state.priority = priority;
  if (ipc_ == nullptr) return;  // the StartSession will carry it
  zt::UpdateSession update;
  update.set_priority(priority);
  ipc_->update_session(session->first, std::move(update), state.account);
}

void engine_t::close_session(session_t session) {
  log("session ", session->first, ": closed");
  // An ended session was already taken out of the active count by end_session, so counting it
  // again here would report idle too early.
  if (!session->second->error) {
    if (ipc_ != nullptr) ipc_->alarm(session->first, zt::Alarm(), session->second->account);
    session_gone();
  }
  // Destroys the state together with any pending completions, which are dropped without being run.
  // The handle is an iterator into the map and must not be used after this.
  sessions_.erase(session);
}

void engine_t::fail_all(std::exception_ptr error) {
  // An empty error would leave the ended sessions looking live.
  if (!error) error = std::make_exception_ptr(std::runtime_error("Unexpected exception"));
  // With the link forgotten, the next session opened requests a new one.
  ipc_ = nullptr;
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    const auto current = session++;
    if (!current->second->error) end_session(current, zt::Alarm(), error);
  }
  // Numbering restarts for the next link, but ended sessions keep their ids until closed. If 0 and
  // 1 are still in the map, the next open_session skips both and takes 2.
  next_id_ = 0;
}

void engine_t::end_session(session_t session, zt::Alarm alarm, std::exception_ptr error) {
  session_state_t& state = *session->second;
  state.end();
  // A non-empty error is what marks a session as ended for is_open, start_call and close_session.
  state.error = error;
  // An ended session is never announced.
  state.unsent_start = {};
  // Emptying the stack along with the callback count leaves both at zero, so a later start_call
  // passes its order check and reports the error through its completion instead of throwing.
  std::vector<pending_call_t> calls = std::move(state.calls);
  state.calls.clear();
  state.callbacks_in_flight = 0;
  // Newest first, so a nested call fails before the call whose callback made it. The alarm is
  // shared by all of them, so that a sparse scan can still deliver the reports it carries.
  for (auto call = calls.rbegin(); call != calls.rend(); ++call) post_failure(*call, error, &alarm);
  session_gone();
  log("session ", session->first, " terminated: ", util::exception_text(error));
}

void engine_t::session_gone() {
  // Callers still use the session after this returns, to log its id or to erase it, so on_idle
  // must not remove it from the map.
  if (--active_sessions_ != 0) return;
  log("no active sessions left");
  on_idle();
}

// Calls

void engine_t::start_call(session_t session, zt::Call call, boost::any completion) {
  session_state_t& state = *session->second;
  // A call may start only when nothing is pending or inside a callback of the newest call. The
  // first call sees 0 callbacks and 0 calls; during its callback the numbers are 1 and 1, so a
  // nested call is allowed. With 0 callbacks and 1 call the engine is still working, and a second
  // call is refused.
  if (state.callbacks_in_flight != state.calls.size()) throw std::runtime_error("Out-of-order call");
  pending_call_t pending;
  pending.kind = call.call_case();
  pending.completion = std::move(completion);
  // The failure is posted like any other, so the caller gets it after start_call has returned.
  if (state.error) return post_failure(pending, state.error, nullptr);
  switch (call.call_case()) {
  case zt::Call::kScanFile:
    // The path lies inside the request, which is moved onwards below, so on_call must copy it to
    // keep it.
    state.callbacks->on_call(&call.scan_file().path());
    break;
  case zt::Call::kScanBoot:
  case zt::Call::kScanMemory:
  case zt::Call::kScanBootLba:
  case zt::Call::kScanSparseFile:
  case zt::Call::kScanSparseFileParted:
    state.callbacks->on_call(nullptr);
    break;
  default:
    break;
  }
  if (ipc_ == nullptr) {
    // Counted as the memory it takes parsed, many times its bytes for a
    // list of many regions.
    if (state.account) pending.unsent_hold = state.account->hold(io::queued_message_cost(call.SpaceUsedLong()));
    pending.unsent = std::move(call);
    state.calls.push_back(std::move(pending));
    return;
  }
  // Pushed before sending, so that a result always finds its call on the stack.
  state.calls.push_back(std::move(pending));
  ipc_->call(session->first, std::move(call), state.account);
}

// Like the entry points below, wraps the payload in a Call whose set member becomes the pending
// kind. The completion is stored under its exact type, so that type must match the one
// post_failure and post_result name for the same kind.
void engine_t::scan_file(session_t session, zt::ScanFile payload, status_completion_t completion) {
  zt::Call call;
  *call.mutable_scan_file() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::scan_boot(session_t session, zt::ScanBoot payload, status_completion_t completion) {
  zt::Call call;
  *call.mutable_scan_boot() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::unknown_virus_type(session_t session, zt::UnknownVirusType payload, status_completion_t completion) {
  zt::Call call;
  *call.mutable_unknown_virus_type() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::get_engine_version(session_t session, zt::GetEngineVersion payload, status_completion_t completion) {
  zt::Call call;
  *call.mutable_get_engine_version() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::last_archive_name(session_t session, zt::LastArchiveName payload,
                                 result_completion_t<zt::LastArchiveNameResult> completion) {
  zt::Call call;
  *call.mutable_last_archive_name() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::open_archive(session_t session, zt::OpenArchive payload, status_completion_t completion) {
  zt::Call call;
  *call.mutable_open_archive() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::get_next_file_header(session_t session, zt::GetNextFileHeader payload,
                                    result_completion_t<zt::GetNextFileHeaderResult> completion) {
  zt::Call call;
  *call.mutable_get_next_file_header() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::extract_and_test_next_file(session_t session, zt::ExtractAndTestNextFile payload,
                                          result_completion_t<zt::ExtractAndTestNextFileResult> completion) {
  zt::Call call;
  *call.mutable_extract_and_test_next_file() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::close_archive(session_t session, zt::CloseArchive payload, status_completion_t completion) {
  zt::Call call;
  *call.mutable_close_archive() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::scan_memory(session_t session, zt::ScanMemory payload, status_completion_t completion) {
  zt::Call call;
  *call.mutable_scan_memory() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::get_api_version(session_t session, zt::GetApiVersion payload, status_completion_t completion) {
  zt::Call call;
  *call.mutable_get_api_version() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::get_virus_info(session_t session, zt::GetVirusInfo payload,
                              result_completion_t<zt::GetVirusInfoResult> completion) {
  zt::Call call;
  *call.mutable_get_virus_info() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::scan_boot_lba(session_t session, zt::ScanBootLba payload, status_completion_t completion) {
  zt::Call call;
  *call.mutable_scan_boot_lba() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

void engine_t::scan_sparse_file(session_t session, zt::ScanSparseFile payload,
                                result_completion_t<zt::ScanSparseFileResult> completion) {
  zt::Call call;
  *call.mutable_scan_sparse_file() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

// The only call answered in pieces: its completion takes an extra flag, false for each part and
// true for the closing result or failure.
void engine_t::scan_sparse_file_parted(session_t session, zt::ScanSparseFileParted payload,
                                       parted_completion_t completion) {
  zt::Call call;
  *call.mutable_scan_sparse_file_parted() = std::move(payload);
  start_call(session, std::move(call), std::move(completion));
}

// Completions

template <class Completion, class... Args>
bool engine_t::post_completion(boost::any& completion, Args... args) {
  // The cast succeeds only for the exact stored type. On a mismatch the completion is left
  // untouched and false is returned; on a match it is moved out, so it can be posted only once.
  auto* typed = boost::any_cast<Completion>(&completion);
  if (typed == nullptr) return false;
  // Guarded by the engine: once it is destroyed no completion runs.
  boost::asio::post(io_, wrap([f = std::move(*typed), ... args = std::move(args)]() mutable {
                      f(std::move(args)...);
                    }));
  return true;
}

void engine_t::post_failure(pending_call_t& pending, std::exception_ptr error, zt::Alarm* alarm) {
  boost::any& c = pending.completion;
  // Results are passed empty with a zero return value, since the error is what counts. The bool
  // from post_completion is not examined here, so keep these types in step with the entry points.
  switch (pending.kind) {
  case zt::Call::kLastArchiveName:
    post_completion<result_completion_t<zt::LastArchiveNameResult>>(c, error, 0u, zt::LastArchiveNameResult());
    return;
  case zt::Call::kGetNextFileHeader:
    post_completion<result_completion_t<zt::GetNextFileHeaderResult>>(c, error, 0u, zt::GetNextFileHeaderResult());
    return;
  case zt::Call::kExtractAndTestNextFile:
    post_completion<result_completion_t<zt::ExtractAndTestNextFileResult>>(c, error, 0u,
                                                                           zt::ExtractAndTestNextFileResult());
    return;
  case zt::Call::kGetVirusInfo:
    post_completion<result_completion_t<zt::GetVirusInfoResult>>(c, error, 0u, zt::GetVirusInfoResult());
    return;
  case zt::Call::kScanSparseFile: {
    zt::ScanSparseFileResult result;
    // Ownership of the report moves from the alarm to the result, so if several sparse scans are
    // pending, only the first one failed, the newest, receives it.
    if (alarm != nullptr && alarm->has_scan_report()) result.set_allocated_scan_report(alarm->release_scan_report());
    post_completion<result_completion_t<zt::ScanSparseFileResult>>(c, error, 0u, std::move(result));
    return;
  }
  case zt::Call::kScanSparseFileParted: {
    zt::ScanSparseFilePartedResult result;
    // Copied rather than moved, so the alarm keeps its reports. The flag below is true because no
    // further part follows a failure.
    if (alarm != nullptr) *result.mutable_parted_scan_report() = alarm->parted_scan_report();
    post_completion<parted_completion_t>(c, error, 0u, std::move(result), true);
    return;
  }
  default:
    post_completion<status_completion_t>(c, error, 0u);
    return;
  }
}

void engine_t::post_result(pending_call_t& pending, zt::CallResult& result) {
  using R = zt::CallResult;
  boost::any& c = pending.completion;
  const std::uint32_t value = result.return_value();
  // An empty error tells the completion that the call succeeded.
  const std::exception_ptr none;
  bool posted = false;
  switch (pending.kind) {
  case zt::Call::kScanFile:
  case zt::Call::kScanBoot:
  case zt::Call::kUnknownVirusType:
  case zt::Call::kGetEngineVersion:
  case zt::Call::kOpenArchive:
  case zt::Call::kCloseArchive:
  case zt::Call::kScanMemory:
  case zt::Call::kGetApiVersion:
  case zt::Call::kScanBootLba:
    // These kinds have only a return value, so a result member that came along is ignored.
    posted = post_completion<status_completion_t>(c, none, value);
    break;
  case zt::Call::kLastArchiveName:
    posted = post_completion<result_completion_t<zt::LastArchiveNameResult>>(
        c, none, value, take(result, R::kLastArchiveName, &R::mutable_last_archive_name));
    break;
  case zt::Call::kGetNextFileHeader:
    posted = post_completion<result_completion_t<zt::GetNextFileHeaderResult>>(
        c, none, value, take(result, R::kGetNextFileHeader, &R::mutable_get_next_file_header));
    break;
  case zt::Call::kExtractAndTestNextFile:
    posted = post_completion<result_completion_t<zt::ExtractAndTestNextFileResult>>(
        c, none, value, take(result, R::kExtractAndTestNextFile, &R::mutable_extract_and_test_next_file));
    break;
  case zt::Call::kGetVirusInfo:
    posted = post_completion<result_completion_t<zt::GetVirusInfoResult>>(
        c, none, value, take(result, R::kGetVirusInfo, &R::mutable_get_virus_info));
    break;
  case zt::Call::kScanSparseFile:
    posted = post_completion<result_completion_t<zt::ScanSparseFileResult>>(
        c, none, value, take(result, R::kScanSparseFile, &R::mutable_scan_sparse_file));
    break;
  case zt::Call::kScanSparseFileParted:
    // Unlike the kinds above, where a missing member becomes an empty result, the closing message
    // of a parted scan must carry at least one report.
    if (result.result_case() != R::kScanSparseFileParted ||
        result.scan_sparse_file_parted().parted_scan_report_size() == 0)
      throw std::runtime_error("Invalid message format");
    posted = post_completion<parted_completion_t>(c, none, value, std::move(*result.mutable_scan_sparse_file_parted()),
                                                  true);
    break;
  case zt::Call::CALL_NOT_SET:
    break;
  }
  // Also reached when the stored completion has another type than the kind requires.
  if (!posted) throw std::runtime_error("Unexpected call result");
}

// From the engine

void engine_t::on_call_result(std::uint32_t session_id, zt::CallResult result) {
  const auto session = sessions_.find(session_id);
  if (!is_open(session)) {
    log("ignoring call result for session ", session_id, ": session is not open");
    return;
  }
  session_state_t& state = *session->second;
  // The newest call may finish only once its callbacks are answered. With 2 calls pending, exactly
  // 1 callback must be in flight, the one that made the nested call.
  if (state.callbacks_in_flight + 1 != state.calls.size()) throw std::runtime_error("Out-of-order call result");
  // Posted before the pop, so that a refused result leaves the completion on the stack for
  // end_session to fail. The completion runs only after this handler's post, never inside it.
  post_result(state.calls.back(), result);
  state.calls.pop_back();
}

void engine_t::on_call_result_part(std::uint32_t session_id, zt::CallResultPart part) {
  const auto session = sessions_.find(session_id);
  if (!is_open(session)) {
    log("ignoring call result part for session ", session_id, ": session is not open");
    return;
  }
  session_state_t& state = *session->second;
  const parted_completion_t* completion = nullptr;
  // The parted scan is looked up at the bottom of the stack, not the top, so parts are accepted
  // while its callbacks and their nested calls are under way.
  if (!state.calls.empty() && state.calls.front().kind == zt::Call::kScanSparseFileParted)
    completion = boost::any_cast<parted_completion_t>(&state.calls.front().completion);
  if (completion == nullptr) throw std::runtime_error("Unexpected call result part");
  // An empty part is dropped, so the completion is never run without a report for a part.
  if (part.parted_scan_report_size() == 0) return;

  zt::ScanSparseFilePartedResult result;
  *result.mutable_parted_scan_report() = std::move(*part.mutable_parted_scan_report());
  // A copy, so that a completion that closes its session anyway does not
  // destroy itself while it runs.
  const parted_completion_t deliver = *completion;
  // Run at once, while the closing result is posted. The call stays pending, and the 0 is not yet
  // its return value.
  deliver(std::exception_ptr(), 0, std::move(result), false);
}

void engine_t::on_info(std::uint32_t session_id, zt::ScanFileInfo info) {
  const auto session = sessions_.find(session_id);
  if (!is_open(session)) {
    log("ignoring info for session ", session_id, ": session is not open");
    return;
  }
  session->second->info_handler->on_scan_info(std::move(info));
}

void engine_t::on_alarm(std::uint32_t session_id, zt::Alarm alarm) {
  const auto session = sessions_.find(session_id);
  if (!is_open(session)) {
    log("ignoring alarm for session ", session_id, ": session is not open");
    return;
  }
  // The alarm is handed on whole, because it may carry the reports gathered before the abort.
  end_session(session, std::move(alarm), std::make_exception_ptr(std::runtime_error("Session aborted by server")));
}

// Callbacks

void engine_t::on_callback_received(std::uint32_t session_id, zt::Callback callback) {
  const auto session = sessions_.find(session_id);
  if (!is_open(session)) {
    log("ignoring callback for session ", session_id, ": session is not open");
    return;
  }
  session_state_t& state = *session->second;
  // Counted only once accepted: every refusal ends the link, and the
  // counters never leave C <= P meanwhile.
  if (state.callbacks_in_flight + 1 != state.calls.size()) throw std::runtime_error("Out-of-order callback");
  const int kind = callback.callback_case();
  if (kind == zt::Callback::CALLBACK_NOT_SET)
    throw std::runtime_error("Unknown callback: " + util::printable(callback.ShortDebugString()));
  if (!declares(state.supported, kind))
    throw std::runtime_error("Unexpected callback: " + util::printable(callback.ShortDebugString()));
  // Must precede the dispatch: the operation may answer at once, which lowers the count, or start
  // a nested call, which needs it raised.
  ++state.callbacks_in_flight;

  // Copies of a continuation answer once between them: a second answer
  // would be taken by the engine for the next callback's.
  auto answered = std::make_shared<bool>(false);
  const std::function<void(zt::CallbackResult)> answer =
      state.wrap([this, session, answered](zt::CallbackResult result) {
        // The flag is shared by all copies and set before the answer is handled, so only the first
        // call gets through.
        if (std::exchange(*answered, true)) return;
        on_answer(session, std::move(result));
      });
  dispatch_callback(*state.callbacks, callback, answer);
}

void engine_t::on_answer(session_t session, zt::CallbackResult result) {
  session_state_t& state = *session->second;
  // Lowered before the answer is sent, so that the engine's next callback or result finds the
  // counters in order.
  if (state.callbacks_in_flight > 0) --state.callbacks_in_flight;
  // A live session always has its link: losing it ends every session first.
  if (ipc_ != nullptr) ipc_->callback_result(session->first, std::move(result), state.account);
}

}  // namespace vx::remote_engine
