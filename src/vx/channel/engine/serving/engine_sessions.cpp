/*
 * Runs a peer's engine sessions on the local engine, in a table keyed by the peer's session id.
 * Starting a session checks the bounds and makes an entry; a call is then handed to the engine
 * with a completion that later sends the result, or aborts the session, under that same id.
 * Exceeding a bound costs the peer the one session and is answered with an alarm, while a protocol
 * error throws and so ends the whole client. Additions to the table and removals from it are both
 * passed to count, which keeps the totals of the link and the party in step.
 */
#include "vx/channel/engine/serving/engine_sessions.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "cf/exception.hpp"
#include "io/send_account.hpp"
#include "text/printable.hpp"
#include "vx/channel/engine/link_bounds.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/serving/client.hpp"
#include "vx/channel/engine/serving/session_entry.hpp"

namespace vx::channel::engine {

engine_sessions_t::engine_sessions_t(client_t& channel) : channel_(channel) {}

engine_sessions_t::~engine_sessions_t() = default;

// Looks up the first element afresh in each round, so no iterator is held across the end of a
// session, and goes through erase so that the totals fall too.
void engine_sessions_t::end_all() {
  while (!sessions_.empty()) erase(sessions_.begin()->first);
}

void engine_sessions_t::erase(std::uint32_t session_id) {
  // The map's erase returns 0 or 1, so an unknown id changes no total and erasing a session twice
  // does no harm. An element whose entry was never made counts as 1, just as it did when it was
  // inserted.
  count(-static_cast<std::ptrdiff_t>(sessions_.erase(session_id)));
}

void engine_sessions_t::count(std::ptrdiff_t count) {
  if (count == 0) return;
  pools_t& pools = channel_.pools();
  // A negative count becomes a large unsigned number and the sum wraps: 3 sessions and a count of
  // -1 give 2.
  channel_.link().sessions += static_cast<std::size_t>(count);
  if (count > 0)
    pools.sessions().add(channel_.party(), static_cast<share::amount_t>(count));
  else
    pools.sessions().remove(channel_.party(), static_cast<share::amount_t>(-count));
}

// Null tells the caller to ignore the message, not to fail: after this side has ended a session,
// messages the peer sent earlier may still name it. An element without an entry also counts as not
// open, since start inserts the key before it makes the entry.
session_entry_t* engine_sessions_t::find(std::uint32_t session_id, const char* what) const {
  const auto found = sessions_.find(session_id);
  if (found != sessions_.end() && found->second) return found->second.get();
  channel_.log(util::log_debug, std::string("ignoring ") + what + " for session " + std::to_string(session_id) +
                                    ": session is not open");
  return nullptr;
}

// A duplicate id throws and ends the client. A session over a bound is only answered with an
// alarm, and the table and the totals stay as they were.
void engine_sessions_t::start(std::uint32_t session_id, zt::StartSession start) {
  if (sessions_.count(session_id) != 0)
    throw std::runtime_error("Session " + std::to_string(session_id) + " is already running");
  const auto refusal = [session_id] { return "refusing session " + std::to_string(session_id); };
  // The set is kept for as long as the session runs, unknown fields and all.
  const std::size_t declared = start.supported_callbacks().ByteSizeLong();
  // A set of exactly the maximum size still fits.
  const bool callbacks_fit = declared <= max_supported_callbacks_size;
  if (!callbacks_fit)
    channel_.log_refusal(supported_callbacks_bound,
                         refusal() + ": its supported callbacks take " + std::to_string(declared) +
                             " bytes, more than the " + std::to_string(max_supported_callbacks_size) +
                             " a session may declare");
  pools_t& pools = channel_.pools();
  // The checks run from left to right and stop at the first that refuses. The size of the whole
  // start message has to be taken here, before its supported callbacks are moved out below.
  if (!callbacks_fit ||
      !channel_.link_admits(channel_.link().sessions, pools.limits().sessions, "engine sessions", session_bound,
                            refusal) ||
      !channel_.admitted(pools.session_rule(), engine_session_words, pools.sessions().holdings(channel_.party()), 1,
                         refusal) ||
      !engine_queue_admits(start.ByteSizeLong(), refusal)) {
    // As a session the local engine ended: the peer's later messages for it
    // find no session.
    channel_.ipc().send_alarm(session_id, zt::Alarm());
    return;
  }
  // The element is inserted and counted before its entry is made. If making the entry throws,
  // clearing the table still finds the key and gives the count back.
  const auto element = sessions_.try_emplace(session_id).first;
  count(1);
  // Stays empty when the peer set none, which keeps that case apart from a priority of 0.
  std::optional<std::int32_t> priority;
  if (start.has_priority()) priority = start.priority();
  // An engine that refuses the session ("Too many sessions") leaves the
  // element empty; the exception ends this client, which clears the table.
  element->second = std::make_unique<session_entry_t>(session_id, channel_, start.environment(),
                                                      std::move(*start.mutable_supported_callbacks()), priority);
  channel_.log_line(session_started_line, "session ", std::to_string(session_id), " started by client");
}

// Checks the bounds while the payload is still inside the message, because its size is what
// counts, and only then moves it to the engine. The result reaches the peer through the
// completion, not from here.
void engine_sessions_t::call(std::uint32_t session_id, zt::Call call) {
  session_entry_t* const open = find(session_id, "call");
  if (open == nullptr) return;
  session_entry_t& entry = *open;
  remote_engine::engine_t& local = channel_.engine();
  const auto session = entry.session();
  // Every member of the oneof is a call the engine runs; none set is the
  // only call refused.
  const auto* member = call.GetDescriptor()->FindFieldByNumber(call.call_case());
  // With no member set call_case() is 0, which is no valid field number, so the lookup above gives
  // null.
  if (member == nullptr) throw std::runtime_error("Unsupported call: " + util::printable(call.ShortDebugString()));
  channel_.log_line(session_call_line, "session ", std::to_string(session_id), ": call ", member->name());
  // A refusal by either check ends this session only. The depth is looked at first, so a call
  // nested too deep never asks for room in the queue.
  if (!depth_admits(session_id, entry, member->name()) ||
      !engine_queue_admits(call.ByteSizeLong(), [&] {
        return "refusing call " + member->name() + " in session " + std::to_string(session_id);
      }))
    return end_refused(session_id);

  switch (call.call_case()) {
  case zt::Call::kScanFile:
    return local.scan_file(session, std::move(*call.mutable_scan_file()), status_completion(entry));
  case zt::Call::kScanBoot:
    return local.scan_boot(session, std::move(*call.mutable_scan_boot()), status_completion(entry));
  case zt::Call::kUnknownVirusType:
    return local.unknown_virus_type(session, std::move(*call.mutable_unknown_virus_type()), status_completion(entry));
  case zt::Call::kGetEngineVersion:
    return local.get_engine_version(session, std::move(*call.mutable_get_engine_version()), status_completion(entry));
  // Unlike calls that yield just a return value, this one also yields a message; the member
  // pointer says which field of the CallResult takes it.
  case zt::Call::kLastArchiveName:
    return local.last_archive_name(session, std::move(*call.mutable_last_archive_name()),
                                   result_completion(entry, &zt::CallResult::mutable_last_archive_name));
  case zt::Call::kOpenArchive:
    return local.open_archive(session, std::move(*call.mutable_open_archive()), status_completion(entry));
  case zt::Call::kGetNextFileHeader:
    return local.get_next_file_header(session, std::move(*call.mutable_get_next_file_header()),
                                      result_completion(entry, &zt::CallResult::mutable_get_next_file_header));
  case zt::Call::kExtractAndTestNextFile:
    return local.extract_and_test_next_file(
        session, std::move(*call.mutable_extract_and_test_next_file()),
        result_completion(entry, &zt::CallResult::mutable_extract_and_test_next_file));
  case zt::Call::kCloseArchive:
    return local.close_archive(session, std::move(*call.mutable_close_archive()), status_completion(entry));
  case zt::Call::kScanMemory:
    return local.scan_memory(session, std::move(*call.mutable_scan_memory()), status_completion(entry));
  case zt::Call::kGetApiVersion:
    return local.get_api_version(session, std::move(*call.mutable_get_api_version()), status_completion(entry));
  case zt::Call::kGetVirusInfo:
    return local.get_virus_info(session, std::move(*call.mutable_get_virus_info()),
                                result_completion(entry, &zt::CallResult::mutable_get_virus_info));
  case zt::Call::kScanBootLba:
    return local.scan_boot_lba(session, std::move(*call.mutable_scan_boot_lba()), status_completion(entry));
  case zt::Call::kScanSparseFile: {
    zt::ScanSparseFile payload = std::move(*call.mutable_scan_sparse_file());
    // When this fails the payload is unchanged, so its id is still the aux id the peer sent and
    // can be named in the log.
    if (!point_at_copy(entry, payload)) return refuse_call(session_id, payload.id());
    return local.scan_sparse_file(session, std::move(payload), sparse_completion(entry));
  }
  case zt::Call::kScanSparseFileParted: {
    zt::ScanSparseFileParted payload = std::move(*call.mutable_scan_sparse_file_parted());
    if (!point_at_copy(entry, payload)) return refuse_call(session_id, payload.id());
    // This completion may run several times, once for each part and once for the end.
    return local.scan_sparse_file_parted(session, std::move(payload), parted_completion(entry));
  }
  case zt::Call::CALL_NOT_SET:
    return;  // refused above
  }
}

// The local engine reads the aux copy by path; its reports keep naming
// orig_path.
template <class Payload>
bool engine_sessions_t::point_at_copy(session_entry_t& entry, Payload& payload) {
  // The lookup needs the peer's aux id, which set_id below replaces with a path.
  const aux_file_t* const copy = channel_.open_aux_file(payload.id());
  if (copy == nullptr) return false;
  // Entered under the aux id, so this has to come before set_id. The completion of the call makes
  // the matching leave_sparse_call.
  entry.enter_sparse_call(payload.id(), copy->presence());
  payload.set_id(copy->path());
  return true;
}

// Ends one session after an engine error and leaves the client's other sessions running. The
// error's text goes to the local log only; the peer gets the alarm, which holds whatever scan
// reports the completion put in it, or nothing.
void engine_sessions_t::abort(std::uint32_t session_id, std::exception_ptr error, zt::Alarm alarm) {
  channel_.log_line(session_failed_line, "aborting session ", std::to_string(session_id),
                    " due to remote engine error: ", util::exception_text(error));
  channel_.ipc().send_alarm(session_id, std::move(alarm));
  // Closes the local session; later messages of the peer for it find none.
  erase(session_id);
}

// Tells whether one more call may nest in the session. A call can nest only inside a callback of
// the call before it, so the nesting is in order when there are as many callbacks in flight as
// open calls.
bool engine_sessions_t::depth_admits(std::uint32_t session_id, const session_entry_t& entry,
                                     const std::string& kind) {
  const auto& local = *entry.session()->second;
  // A call out of nesting order is the engine's to refuse; it ends the client.
  if (local.calls.size() != local.callbacks_in_flight) return true;
  const std::size_t limit = channel_.pools().limits().call_depth;
  // With a limit of 4, 3 open calls admit a fourth; with 4 open the next is refused and logged as
  // 5 calls deep.
  if (local.calls.size() < limit) return true;
  channel_.log_refusal(call_depth_bound, "refusing call " + kind + " in session " + std::to_string(session_id) +
                                             ": it would nest " + std::to_string(local.calls.size() + 1) +
                                             " calls deep, more than the " + std::to_string(limit) + " a session may");
  return false;
}

// Asks whether a message of this size may wait for the engine beside what the party and the whole
// node have waiting. It adds nothing to those totals itself. The refusal is passed as a callable,
// so its text is not built here.
template <class Refusal>
bool engine_sessions_t::engine_queue_admits(std::uint64_t bytes, const Refusal& refusal) {
  pools_t& pools = channel_.pools();
  return channel_.admitted(pools.engine_queue_rule(), engine_queue_words,
                           {.party = channel_.engine_queue()->bytes(), .node = pools.engine_queues().bytes()},
                           io::queued_message_cost(bytes), refusal);
}

// The alarm is empty, so the peer learns that the session ended but not why. The entry is
// destroyed here, so callers return at once and do not use their pointer or reference to it again.
void engine_sessions_t::end_refused(std::uint32_t session_id) {
  channel_.ipc().send_alarm(session_id, zt::Alarm());
  // Closes the local session; later messages of the peer for it find none.
  erase(session_id);
}

// A sparse scan that names an aux session that is not open costs the peer this session, not its
// channel.
void engine_sessions_t::refuse_call(std::uint32_t session_id, const std::string& aux_id) {
  channel_.log_line(aux_missing_line, "aborting session ", std::to_string(session_id), ": aux session ",
                    aux_id_text(aux_id), " is not open");
  end_refused(session_id);
}

remote_engine::engine_t::status_completion_t engine_sessions_t::status_completion(session_entry_t& entry) {
  // Copied out of the entry, because abort destroys the entry and the messages to the peer need
  // the id.
  const std::uint32_t id = entry.peer_id();
  return entry.wrap([this, id](std::exception_ptr error, std::uint32_t rv) {
    if (error) return abort(id, std::move(error), zt::Alarm());
    zt::CallResult result;
    // The engine's return value is passed on whatever it is; only an exception ends the session.
    result.set_return_value(rv);
    channel_.ipc().send_call_result(id, std::move(result));
  });
}

template <class Result>
remote_engine::engine_t::result_completion_t<Result> engine_sessions_t::result_completion(
    session_entry_t& entry, Result* (zt::CallResult::*member)()) {
  const std::uint32_t id = entry.peer_id();
  return entry.wrap([this, id, member](std::exception_ptr error, std::uint32_t rv, Result value) {
    if (error) return abort(id, std::move(error), zt::Alarm());
    zt::CallResult result;
    // The accessor that the next line calls also marks the field as present, so the peer sees the
    // member even when the engine's value is empty.
    result.set_return_value(rv);
    (result.*member)()->Swap(&value);
    channel_.ipc().send_call_result(id, std::move(result));
  });
}

remote_engine::engine_t::result_completion_t<zt::ScanSparseFileResult> engine_sessions_t::sparse_completion(
    session_entry_t& entry) {
  const std::uint32_t id = entry.peer_id();
  // The entry is captured by reference, so this must not run once the entry has been destroyed.
  return entry.wrap([this, id, &entry](std::exception_ptr error, std::uint32_t rv, zt::ScanSparseFileResult value) {
    // Comes before both outcomes, because abort destroys the entry and it could not be done
    // afterwards.
    entry.leave_sparse_call();
    if (error) {
      zt::Alarm alarm;
      // Tested first because calling the mutable accessor would by itself put an empty report into
      // the alarm.
      if (value.has_scan_report()) *alarm.mutable_scan_report() = value.scan_report();
      return abort(id, std::move(error), std::move(alarm));
    }
    zt::CallResult result;
    result.set_return_value(rv);
    result.mutable_scan_sparse_file()->Swap(&value);
    channel_.ipc().send_call_result(id, std::move(result));
  });
}

remote_engine::engine_t::parted_completion_t engine_sessions_t::parted_completion(session_entry_t& entry) {
  const std::uint32_t id = entry.peer_id();
  return entry.wrap(
      [this, id, &entry](std::exception_ptr error, std::uint32_t rv, zt::ScanSparseFilePartedResult value, bool final) {
        // The call stays entered between parts and is left once, at its end. With two parts and
        // then the final result, `final` is false, false and true, so only the third run leaves
        // it.
        if (error || final) entry.leave_sparse_call();
        if (error) {
          zt::Alarm alarm;
          // No result follows an error, so the reports that came with it travel in the alarm.
          for (const auto& report : value.parted_scan_report()) *alarm.add_parted_scan_report() = report;
          return abort(id, std::move(error), std::move(alarm));
        }
        if (!final) {
          // A part carries reports only; the return value goes with the final result.
          zt::CallResultPart part;
          part.mutable_parted_scan_report()->Swap(value.mutable_parted_scan_report());
          return channel_.ipc().send_call_result_part(id, std::move(part));
        }
        zt::CallResult result;
        result.set_return_value(rv);
        result.mutable_scan_sparse_file_parted()->Swap(&value);
        channel_.ipc().send_call_result(id, std::move(result));
      });
}

void engine_sessions_t::callback_result(std::uint32_t session_id, zt::CallbackResult result) {
  session_entry_t* const entry = find(session_id, "callback result");
  if (entry == nullptr) return;
  // A callback result waits for the engine as a call does, so it has to fit the same queue bound.
  if (!engine_queue_admits(result.ByteSizeLong(), [session_id] {
        return "refusing callback result in session " + std::to_string(session_id);
      }))
    return end_refused(session_id);
  // Whether any callback is waiting for this result is not checked here.
  entry->deliver(result);
}

void engine_sessions_t::update(std::uint32_t session_id, zt::UpdateSession update) {
  session_entry_t* const entry = find(session_id, "update");
  if (entry == nullptr) return;
  // The priority is the only field used, so an update without one is logged and dropped and the
  // session goes on. A priority explicitly set to 0 still counts as specified.
  if (!update.has_priority()) {
    channel_.log(util::log_debug,
                 "ignoring update for session " + std::to_string(session_id) + ": no priority specified");
    return;
  }
  channel_.log_line(session_update_line, "session ", std::to_string(session_id), ": update");
  // The size checked is that of the whole message, although only the priority is handed to the
  // engine.
  if (!engine_queue_admits(update.ByteSizeLong(),
                           [session_id] { return "refusing update in session " + std::to_string(session_id); }))
    return end_refused(session_id);
  channel_.engine().update_session(entry->session(), update.priority());
}

// No alarm goes back, since the peer ended the session itself, and an alarm for a session that is
// no longer open changes nothing.
void engine_sessions_t::alarm(std::uint32_t session_id) {
  if (find(session_id, "alarm") == nullptr) return;
  channel_.log_line(session_alarm_line, "session ", std::to_string(session_id), " aborted by client");
  erase(session_id);
}

}  // namespace vx::channel::engine
