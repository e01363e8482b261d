#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "remote_engine.pb.h"
#include "remote_engine/engine.hpp"

namespace vx::channel::engine {

class client_t;
class session_entry_t;

// One channel's engine sessions, each run on the local engine: the peer's
// starts, calls, callback results, updates and alarms. A start is weighed
// against the link's bound and the party's share of the node's sessions,
// and every message for the engine against the party's share of the bytes
// waiting for it; past a bound the peer gets an alarm for that session and
// its other sessions go on.
class engine_sessions_t {
public:
  explicit engine_sessions_t(client_t& channel);
  // The sessions must have ended (end_all).
  ~engine_sessions_t();

  engine_sessions_t(const engine_sessions_t&) = delete;
  engine_sessions_t& operator=(const engine_sessions_t&) = delete;

  void start(std::uint32_t session_id, zt::StartSession start);
  void call(std::uint32_t session_id, zt::Call call);
  void callback_result(std::uint32_t session_id, zt::CallbackResult result);
  void update(std::uint32_t session_id, zt::UpdateSession update);
  void alarm(std::uint32_t session_id);

  std::size_t size() const { return sessions_.size(); }
  // Ends every session, the local ones closed in id order, so that the
  // local engine sees the closes in a fixed order.
  void end_all();

private:
  using sessions_t = std::map<std::uint32_t, std::unique_ptr<session_entry_t>>;

  // The entry of an open session, else logs that the peer's `what` for it is
  // ignored and gives null.
  session_entry_t* find(std::uint32_t session_id, const char* what) const;

  // Completions of the calls, bound to the entry of the session they run on.
  remote_engine::engine_t::status_completion_t status_completion(session_entry_t& entry);
  template <class Result>
  remote_engine::engine_t::result_completion_t<Result> result_completion(session_entry_t& entry,
                                                                        Result* (zt::CallResult::*member)());
  remote_engine::engine_t::result_completion_t<zt::ScanSparseFileResult> sparse_completion(session_entry_t& entry);
  remote_engine::engine_t::parted_completion_t parted_completion(session_entry_t& entry);
  void abort(std::uint32_t session_id, std::exception_ptr error, zt::Alarm alarm);
  // Names the aux copy in a sparse-file call in place of its aux id, and
  // tells the session that its call reads that copy; false when the aux
  // session is not open.
  template <class Payload>
  bool point_at_copy(session_entry_t& entry, Payload& payload);
  // A sparse-file call naming an aux session that is not open: the peer's
  // aux session was refused or dropped, so only this session ends.
  void refuse_call(std::uint32_t session_id, const std::string& aux_id);
  // Whether a call may nest inside the ones the session runs; otherwise
  // logs why not.
  bool depth_admits(std::uint32_t session_id, const session_entry_t& entry, const std::string& kind);
  // Whether a message of `bytes` more, with its cost in the queue, may wait
  // for the local engine; otherwise logs what `refusal()` says is refused,
  // and why.
  template <class Refusal>
  bool engine_queue_admits(std::uint64_t bytes, const Refusal& refusal);
  // Ends a session the node will not run on: the peer gets an alarm for
  // it, its other sessions go on.
  void end_refused(std::uint32_t session_id);
  // Every entry leaves through here, so that the counts stay right.
  void erase(std::uint32_t session_id);
  // Counts `count` more (or fewer) sessions for the link, the party and the
  // node.
  void count(std::ptrdiff_t count);

  client_t& channel_;
  sessions_t sessions_;
};

}  // namespace vx::channel::engine
