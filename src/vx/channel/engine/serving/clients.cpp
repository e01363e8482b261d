#include "vx/channel/engine/serving/clients.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "io/descriptor_limit.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/serving/session_entry.hpp"

namespace vx::channel::engine {
namespace {

// The words of the log for the peer's messages that wait for the local
// engine.
constexpr const char* engine_queue_holder = "messages waiting for the local engine";

}  // namespace

// clients_t

clients_t::clients_t(remote_engine::engine_t& engine, std::string temp_dir, info_provider_t& info_provider,
                     link_limits_t limits, std::function<clock_t::time_point()> now)
    : engine_(engine),
      temp_dir_(std::move(temp_dir)),
      info_provider_(info_provider),
      limits_(limits),
      session_share_(limits.session_share()),
      aux_session_share_(limits.aux_session_share()),
      aux_byte_share_(limits.aux_byte_share()),
      engine_queue_share_(limits.engine_queue_share()),
      now_(std::move(now)) {}

clients_t::~clients_t() {
  while (!clients_.empty()) clients_.pop_front();
}

void clients_t::add(std::unique_ptr<io::message_stream_t> stream, std::string name,
                    std::optional<std::uint64_t> link_serial, std::optional<share::party_t> party_of) {
  auto link = channels_t::shared_for(link_key(link_serial), clients_, [](const client_t& client) { return client.link_; });
  const auto key = party_of ? std::optional<std::string>(party_of->text()) : link_key(link_serial);
  auto party = channels_t::shared_for(key, clients_, [](const client_t& client) { return client.party_; });
  auto engine_queue = engine_queue_account(key);
  clients_.emplace_back();
  const auto position = std::prev(clients_.end());
  *position = std::make_unique<client_t>(*this, position, std::move(stream), std::move(name), std::move(link),
                                         std::move(party), party_of ? party_of->kind_word() : "link", std::move(engine_queue));
  (*position)->party_key_ = party_of;
}

std::shared_ptr<io::send_account_t> clients_t::engine_queue_account(const channels_t::key_t& key) {
  // Accounts whose bytes have all been written go; one entry per party that
  // still has a channel or bytes waiting stays.
  std::erase_if(engine_queues_, [](const auto& entry) { return entry.second.expired(); });
  if (!key) return std::make_shared<io::send_account_t>(engine_queue_);
  std::weak_ptr<io::send_account_t>& known = engine_queues_[*key];
  auto account = known.lock();
  if (!account) {
    account = std::make_shared<io::send_account_t>(engine_queue_);
    known = account;
  }
  return account;
}

void clients_t::stop() {
  for (auto& client : clients_) {
    client->end_sessions();
    client_gone_();
  }
  while (!clients_.empty()) clients_.pop_front();
}

std::uint64_t clients_t::aux_bytes() const {
  std::uint64_t total = 0;
  for (const auto& client : clients_)
    if (client) total += client->aux_bytes();
  return total;
}

std::optional<std::string> clients_t::warning_note(bound_t bound) {
  if (!util::log_enabled(util::log_warning)) return std::nullopt;
  const auto held_back = warnings_[bound].admit(now_());
  if (!held_back) return std::nullopt;
  return util::log_throttle_t::held_back_note(*held_back);
}

std::optional<std::pair<clients_t::client_t*, std::string>> clients_t::aux_session_giving_way(
    const channels_t& party, const party_share_t& share) {
  const std::size_t others = aux_holders_.size() - (party.held.aux_sessions > 0 ? 1 : 0);
  auto most = aux_holders_.rbegin();
  if (most != aux_holders_.rend() && most->second == &party) ++most;
  if (most == aux_holders_.rend() || !share.takes_place_of_most(party.held.aux_sessions, most->first, others))
    return std::nullopt;
  const auto& channels = most->second->channels();
  for (auto channel = channels.rbegin(); channel != channels.rend(); ++channel) {
    // Held here as the clients' own list holds them.
    auto* client = const_cast<client_t*>(*channel);
    for (auto file = client->aux_files_.rbegin(); file != client->aux_files_.rend(); ++file)
      if (file->second) return std::make_pair(client, file->first);
  }
  return std::nullopt;
}

// client_t

clients_t::client_t::client_t(clients_t& owner, client_list_t::iterator position,
                              std::unique_ptr<io::message_stream_t> stream, std::string name,
                              std::shared_ptr<channels_t> link, std::shared_ptr<channels_t> party,
                              const char* party_word, std::shared_ptr<io::send_account_t> engine_queue)
    : owner_(owner),
      position_(position),
      link_(std::move(link)),
      party_(std::move(party)),
      party_word_(party_word),
      ipc_(std::make_unique<client_ipc_t>(*this, std::move(stream), std::move(name))),
      engine_queue_(std::move(engine_queue)) {
  link_->join(*this);
  party_->join(*this);
  log(util::log_info, "started");
}

clients_t::client_t::~client_t() {
  station_id_connection_.disconnect();
  appinfo_connection_.disconnect();
  count_aux_sessions(-static_cast<std::ptrdiff_t>(aux_files_.size()));
  aux_files_.clear();
  end_sessions();
  party_->leave(*this);
  link_->leave(*this);
}

void clients_t::client_t::end_sessions() {
  // In id order, so the local engine sees the closes in a fixed order.
  while (!sessions_.empty()) erase_session(sessions_.begin()->first);
}

void clients_t::client_t::erase_session(std::uint32_t session_id) {
  count_sessions(-static_cast<std::ptrdiff_t>(sessions_.erase(session_id)));
}

bool clients_t::client_t::erase_aux(const std::string& id) {
  aux_descriptors_.erase(id);
  const std::size_t erased = aux_files_.erase(id);
  count_aux_sessions(-static_cast<std::ptrdiff_t>(erased));
  return erased != 0;
}

void clients_t::client_t::count_sessions(std::ptrdiff_t count) {
  for (std::size_t* held : {&owner_.sessions_held_, &link_->held.sessions, &party_->held.sessions})
    *held += static_cast<std::size_t>(count);
}

void clients_t::client_t::count_aux_sessions(std::ptrdiff_t count) {
  auto& holders = owner_.aux_holders_;
  if (party_->held.aux_sessions != 0) holders.erase({party_->held.aux_sessions, party_.get()});
  for (std::size_t* held : {&owner_.aux_sessions_held_, &link_->held.aux_sessions, &party_->held.aux_sessions})
    *held += static_cast<std::size_t>(count);
  if (party_->held.aux_sessions != 0) holders.insert({party_->held.aux_sessions, party_.get()});
}

std::string clients_t::client_t::refusal_reason(party_share_t::verdict_t verdict, const party_share_limits_t& limits,
                                               const share_pool_t& pool, party_share_t::amount_t party_holds,
                                               party_share_t::amount_t node_holds) {
  const auto n = [](party_share_t::amount_t amount) { return std::to_string(amount); };
  const std::string party = pool.party;
  const bool bytes = pool.units == nullptr;
  const auto would_take = [&](const std::string& whose, party_share_t::amount_t limit) {
    return "the " + whose + " " + pool.holder + " would take more than " + n(limit) + " bytes" + pool.place +
           ", the most they may";
  };
  switch (verdict) {
  case party_share_t::verdict_t::admit:
    break;
  case party_share_t::verdict_t::party_full:
    return bytes ? would_take(party + "'s", limits.party)
                 : "the " + party + " has " + n(limits.party) + " " + pool.units + " open, the most it may";
  case party_share_t::verdict_t::node_full:
    return bytes ? would_take("node's", limits.node)
                 : "the node has " + n(limits.node) + " " + pool.units + " open, the most it may";
  case party_share_t::verdict_t::over_share:
    return (bytes ? "the " + party + "'s " + pool.holder + " take " + n(party_holds) + " bytes" + pool.place
                  : "the " + party + " holds " + n(party_holds) + " " + pool.units) +
           ", more than its share of the " + n(limits.node - node_holds) + " the node has left";
  }
  return {};
}

template <class Refusal>
bool clients_t::client_t::admitted(const party_share_t& share, const share_pool_t& pool,
                                   party_share_t::amount_t party_holds, party_share_t::amount_t node_holds,
                                   party_share_t::amount_t amount, const Refusal& refusal) {
  const party_share_t::verdict_t verdict = share.check(party_holds, node_holds, amount);
  if (verdict == party_share_t::verdict_t::admit) return true;
  const bound_t bound = verdict == party_share_t::verdict_t::party_full  ? pool.party_full
                        : verdict == party_share_t::verdict_t::node_full ? pool.node
                                                                         : pool.share;
  log_refusal(bound, refusal() + ": " + refusal_reason(verdict, share.limits(), pool, party_holds, node_holds));
  return false;
}

template <class Refusal>
bool clients_t::client_t::link_admits(std::size_t link_holds, std::size_t limit, const char* units, bound_t bound,
                                      const Refusal& refusal) {
  if (link_holds < limit) return true;
  log_refusal(bound, refusal() + ": the link has " + std::to_string(limit) + " " + units + " open, the most it may");
  return false;
}

void clients_t::client_t::log(int level, const std::string& text) const {
  const auto lvl = static_cast<util::log_level_t>(level);
  if (util::log_enabled(lvl)) util::log_sink(lvl, ipc_->name() + ": " + text);
}

void clients_t::client_t::log_refusal(bound_t bound, const std::string& text) {
  if (const auto note = owner_.warning_note(bound))
    log(util::log_warning, text + *note);
  else
    log(util::log_debug, text);
}

clients_t::session_entry_t* clients_t::client_t::find_session(std::uint32_t session_id, const char* what) const {
  const auto found = sessions_.find(session_id);
  if (found != sessions_.end() && found->second) return found->second.get();
  log(util::log_debug,
      std::string("ignoring ") + what + " for session " + std::to_string(session_id) + ": session is not open");
  return nullptr;
}

void clients_t::client_t::on_start_session(std::uint32_t session_id, zt::StartSession start) {
  if (sessions_.count(session_id) != 0)
    throw std::runtime_error("Session " + std::to_string(session_id) + " is already running");
  const auto refusal = [session_id] { return "refusing session " + std::to_string(session_id); };
  // The set is kept for as long as the session runs, unknown fields and all.
  const std::size_t declared = start.supported_callbacks().ByteSizeLong();
  const bool callbacks_fit = declared <= max_supported_callbacks_size;
  if (!callbacks_fit)
    log_refusal(supported_callbacks_bound, refusal() + ": its supported callbacks take " + std::to_string(declared) +
                                               " bytes, more than the " + std::to_string(max_supported_callbacks_size) +
                                               " a session may declare");
  if (!callbacks_fit ||
      !link_admits(link_->held.sessions, owner_.limits_.sessions, "engine sessions", session_bound, refusal) ||
      !admitted(owner_.session_share_,
                {party_word_, "engine sessions", nullptr, nullptr, party_session_bound, node_session_bound,
                 session_share_bound},
                party_->held.sessions, owner_.sessions_held_, 1, refusal) ||
      !engine_queue_admits(start.ByteSizeLong(), refusal)) {
    // As a session the local engine ended: the peer's later messages for it
    // find no session.
    ipc_->send_alarm(session_id, zt::Alarm());
    return;
  }
  const auto element = sessions_.try_emplace(session_id).first;
  count_sessions(1);
  std::optional<std::int32_t> priority;
  if (start.has_priority()) priority = start.priority();
  // An engine that refuses the session ("Too many sessions") leaves the
  // element empty; the exception ends this client, which clears the table.
  element->second = std::make_unique<session_entry_t>(session_id, *this, start.environment(),
                                                      std::move(*start.mutable_supported_callbacks()), priority);
  log(util::log_info, "session " + std::to_string(session_id) + " started by client");
}

void clients_t::client_t::on_call_received(std::uint32_t session_id, zt::Call call) {
  session_entry_t* const open = find_session(session_id, "call");
  if (open == nullptr) return;
  session_entry_t& entry = *open;
  remote_engine::engine_t& local = engine();
  const auto session = entry.session();
  // Every member of the oneof is a call the engine runs; none set is the
  // only call refused.
  const auto* member = call.GetDescriptor()->FindFieldByNumber(call.call_case());
  if (member == nullptr) throw std::runtime_error("Unsupported call: " + util::printable(call.ShortDebugString()));
  log(util::log_info, "session " + std::to_string(session_id) + ": call " + member->name());
  if (!depth_admits(session_id, entry, member->name()) ||
      !engine_queue_admits(call.ByteSizeLong(), [&] {
        return "refusing call " + member->name() + " in session " + std::to_string(session_id);
      }))
    return end_refused_session(session_id);

  switch (call.call_case()) {
  case zt::Call::kScanFile:
    return local.scan_file(session, std::move(*call.mutable_scan_file()), status_completion(entry));
  case zt::Call::kScanBoot:
    return local.scan_boot(session, std::move(*call.mutable_scan_boot()), status_completion(entry));
  case zt::Call::kUnknownVirusType:
    return local.unknown_virus_type(session, std::move(*call.mutable_unknown_virus_type()), status_completion(entry));
  case zt::Call::kGetEngineVersion:
    return local.get_engine_version(session, std::move(*call.mutable_get_engine_version()), status_completion(entry));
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
    if (!point_at_copy(entry, payload)) return refuse_call(session_id, payload.id());
    return local.scan_sparse_file(session, std::move(payload), sparse_completion(entry));
  }
  case zt::Call::kScanSparseFileParted: {
    zt::ScanSparseFileParted payload = std::move(*call.mutable_scan_sparse_file_parted());
    if (!point_at_copy(entry, payload)) return refuse_call(session_id, payload.id());
    return local.scan_sparse_file_parted(session, std::move(payload), parted_completion(entry));
  }
  case zt::Call::CALL_NOT_SET:
    return;  // refused above
  }
}

// The local engine reads the aux copy by path; its reports keep naming
// orig_path.
template <class Payload>
bool clients_t::client_t::point_at_copy(session_entry_t& entry, Payload& payload) {
  const aux_file_t* const copy = open_aux_file(payload.id());
  if (copy == nullptr) return false;
  entry.enter_sparse_call(payload.id(), copy->presence());
  payload.set_id(copy->path());
  return true;
}

void clients_t::client_t::abort_session(std::uint32_t session_id, std::exception_ptr error, zt::Alarm alarm) {
  log(util::log_info, "aborting session " + std::to_string(session_id) +
                          " due to remote engine error: " + util::exception_text(error));
  ipc_->send_alarm(session_id, std::move(alarm));
  // Closes the local session; later messages of the peer for it find none.
  erase_session(session_id);
}

bool clients_t::client_t::depth_admits(std::uint32_t session_id, const session_entry_t& entry,
                                       const std::string& kind) {
  const auto& local = *entry.session()->second;
  // A call out of nesting order is the engine's to refuse; it ends the client.
  if (local.calls.size() != local.callbacks_in_flight) return true;
  const std::size_t limit = owner_.limits_.call_depth;
  if (local.calls.size() < limit) return true;
  log_refusal(call_depth_bound, "refusing call " + kind + " in session " + std::to_string(session_id) +
                                    ": it would nest " + std::to_string(local.calls.size() + 1) +
                                    " calls deep, more than the " + std::to_string(limit) + " a session may");
  return false;
}

template <class Refusal>
bool clients_t::client_t::engine_queue_admits(std::uint64_t bytes, const Refusal& refusal) {
  return admitted(owner_.engine_queue_share_,
                  {party_word_, nullptr, engine_queue_holder, "", engine_queue_bound, node_engine_queue_bound,
                   engine_queue_share_bound},
                  engine_queue_->bytes(), owner_.engine_queue_bytes(), io::queued_message_cost(bytes),
                  refusal);
}

void clients_t::client_t::end_refused_session(std::uint32_t session_id) {
  ipc_->send_alarm(session_id, zt::Alarm());
  // Closes the local session; later messages of the peer for it find none.
  erase_session(session_id);
}

void clients_t::client_t::refuse_call(std::uint32_t session_id, const std::string& aux_id) {
  log(util::log_info, "aborting session " + std::to_string(session_id) + ": aux session " + aux_id_text(aux_id) +
                          " is not open");
  end_refused_session(session_id);
}

remote_engine::engine_t::status_completion_t clients_t::client_t::status_completion(session_entry_t& entry) {
  const std::uint32_t id = entry.peer_id();
  return entry.wrap([this, id](std::exception_ptr error, std::uint32_t rv) {
    if (error) return abort_session(id, std::move(error), zt::Alarm());
    zt::CallResult result;
    result.set_return_value(rv);
    ipc_->send_call_result(id, std::move(result));
  });
}

template <class Result>
remote_engine::engine_t::result_completion_t<Result> clients_t::client_t::result_completion(
    session_entry_t& entry, Result* (zt::CallResult::*member)()) {
  const std::uint32_t id = entry.peer_id();
  return entry.wrap([this, id, member](std::exception_ptr error, std::uint32_t rv, Result value) {
    if (error) return abort_session(id, std::move(error), zt::Alarm());
    zt::CallResult result;
    result.set_return_value(rv);
    (result.*member)()->Swap(&value);
    ipc_->send_call_result(id, std::move(result));
  });
}

remote_engine::engine_t::result_completion_t<zt::ScanSparseFileResult> clients_t::client_t::sparse_completion(
    session_entry_t& entry) {
  const std::uint32_t id = entry.peer_id();
  return entry.wrap([this, id, &entry](std::exception_ptr error, std::uint32_t rv, zt::ScanSparseFileResult value) {
    entry.leave_sparse_call();
    if (error) {
      zt::Alarm alarm;
      if (value.has_scan_report()) *alarm.mutable_scan_report() = value.scan_report();
      return abort_session(id, std::move(error), std::move(alarm));
    }
    zt::CallResult result;
    result.set_return_value(rv);
    result.mutable_scan_sparse_file()->Swap(&value);
    ipc_->send_call_result(id, std::move(result));
  });
}

remote_engine::engine_t::parted_completion_t clients_t::client_t::parted_completion(session_entry_t& entry) {
  const std::uint32_t id = entry.peer_id();
  return entry.wrap(
      [this, id, &entry](std::exception_ptr error, std::uint32_t rv, zt::ScanSparseFilePartedResult value, bool final) {
        if (error || final) entry.leave_sparse_call();
        if (error) {
          zt::Alarm alarm;
          for (const auto& report : value.parted_scan_report()) *alarm.add_parted_scan_report() = report;
          return abort_session(id, std::move(error), std::move(alarm));
        }
        if (!final) {
          zt::CallResultPart part;
          part.mutable_parted_scan_report()->Swap(value.mutable_parted_scan_report());
          return ipc_->send_call_result_part(id, std::move(part));
        }
        zt::CallResult result;
        result.set_return_value(rv);
        result.mutable_scan_sparse_file_parted()->Swap(&value);
        ipc_->send_call_result(id, std::move(result));
      });
}

void clients_t::client_t::on_callback_result(std::uint32_t session_id, zt::CallbackResult result) {
  session_entry_t* const entry = find_session(session_id, "callback result");
  if (entry == nullptr) return;
  if (!engine_queue_admits(result.ByteSizeLong(), [session_id] {
        return "refusing callback result in session " + std::to_string(session_id);
      }))
    return end_refused_session(session_id);
  entry->deliver(result);
}

void clients_t::client_t::on_update_session(std::uint32_t session_id, zt::UpdateSession update) {
  session_entry_t* const entry = find_session(session_id, "update");
  if (entry == nullptr) return;
  if (!update.has_priority()) {
    log(util::log_debug, "ignoring update for session " + std::to_string(session_id) + ": no priority specified");
    return;
  }
  log(util::log_info, "session " + std::to_string(session_id) + ": update");
  if (!engine_queue_admits(update.ByteSizeLong(),
                           [session_id] { return "refusing update in session " + std::to_string(session_id); }))
    return end_refused_session(session_id);
  engine().update_session(entry->session(), update.priority());
}

void clients_t::client_t::on_alarm(std::uint32_t session_id, zt::Alarm) {
  if (find_session(session_id, "alarm") == nullptr) return;
  log(util::log_info, "session " + std::to_string(session_id) + " aborted by client");
  erase_session(session_id);
}

void clients_t::client_t::on_subscribe() {
  // A second Subscribe replaces both connections, so a change reaches the
  // peer once.
  appinfo_connection_ = owner_.info_provider_.connect_appinfo([this](const zt::QLAppInfo& info) {
    Info message;
    *message.mutable_ql_info() = info;
    ipc_->send_info(std::move(message));
  });
  station_id_connection_ = owner_.info_provider_.connect_station_id([this](const std::string& id) {
    Info message;
    message.set_kv_station_id(id);
    ipc_->send_info(std::move(message));
  });
}

void clients_t::client_t::on_unsubscribe() {
  appinfo_connection_.disconnect();
  station_id_connection_.disconnect();
}

void clients_t::client_t::on_error(std::exception_ptr error) {
  log(util::log_info, util::exception_text(error));
  end_sessions();
  owner_.client_gone_();
  // Last: destroys this client.
  owner_.clients_.erase(position_);
}

// Aux sessions

void clients_t::client_t::on_aux_start(std::string id, StartSession start) {
  // The id is kept for as long as the session is open; the frame's bound
  // alone would let the ids of all sessions hold gigabytes.
  if (id.size() > max_aux_id_size) {
    log_refusal(aux_id_bound, "refusing aux session " + aux_id_text(id) + ": its id of " +
                                  std::to_string(id.size()) + " bytes is longer than the " +
                                  std::to_string(max_aux_id_size) + " an aux id may have");
    return refuse_aux(id);
  }
  if (aux_files_.count(id) != 0) throw std::runtime_error("Session already exists");
  const link_limits_t& limits = owner_.limits_;
  const std::size_t descriptor_limit = io::descriptor_limit();
  // Below a low descriptor limit the descriptors run out before the node's
  // bound: the parties share their part of the peers' descriptors instead,
  // or one peer would take them all.
  const std::size_t aux_descriptors =
      io::peer_descriptor_part(descriptor_limit, limits.descriptor_reserve) / aux_descriptor_divisor;
  const party_share_t share(owner_.aux_session_share_.limits().within(aux_descriptors, limits.reserve_parties));
  const auto refusal = [&id] { return "refusing aux session " + aux_id_text(id); };
  if (!link_admits(link_->held.aux_sessions, limits.aux_sessions, "aux sessions", aux_session_bound, refusal))
    return refuse_aux(id);
  // A party below its share that finds them all held takes the place of one
  // of the party that holds most, once everything else admits the file.
  std::optional<std::pair<client_t*, std::string>> giving_way;
  if (share.check(party_->held.aux_sessions, owner_.aux_sessions_held_) == party_share_t::verdict_t::node_full)
    giving_way = owner_.aux_session_giving_way(*party_, share);
  if (!giving_way && !admitted(share,
                               {party_word_, "aux sessions", nullptr, nullptr, party_aux_session_bound,
                                node_aux_session_bound, aux_session_share_bound},
                               party_->held.aux_sessions, owner_.aux_sessions_held_, 1, refusal))
    return refuse_aux(id);
  if (!owner_.temp_dir_usable_) {
    log_refusal(temp_dir_bound, "refusing aux session " + aux_id_text(id) + ": the temporary folder is not usable");
    return refuse_aux(id);
  }
  const auto element = aux_files_.try_emplace(id).first;
  count_aux_sessions(1);
  try {
    element->second = std::make_unique<aux_file_t>(owner_.temp_dir_, start.file_size());
  } catch (const std::exception& e) {
    log(util::log_info, std::string("Cannot create aux session: ") + e.what());
    return refuse_aux(id);
  }
  // Descriptors are handed out lowest first: one this high means that those
  // left are the reserve kept for OrsaD, the local services and the daemon.
  // Only the top counts: links of other sources hold the numbers below it.
  if (static_cast<std::size_t>(element->second->descriptor()) >=
      io::descriptor_ceiling(descriptor_limit, limits.descriptor_reserve)) {
    log_refusal(descriptor_bound, "refusing aux session " + aux_id_text(id) + ": the descriptors left are reserved");
    return refuse_aux(id);
  }
  // Last, once every other bound admitted the file and it is open: a party
  // below its share that finds the peers' descriptors all held has a link of
  // the source that holds most closed for it, which a refused session must
  // never do. A link this node opened is a party of its own here: its files
  // take descriptors below the reserve as the peers' do.
  if (owner_.take_descriptor_ && party_key_) {
    auto descriptor = owner_.take_descriptor_(*party_key_);
    if (!descriptor) {
      log_refusal(source_descriptor_bound,
                  "refusing aux session " + aux_id_text(id) + ": its " +
                      party_key_->text() +
                      " holds its share of the descriptors left to peers");
      return refuse_aux(id);
    }
    aux_descriptors_.insert_or_assign(id, std::move(*descriptor));
  }
  if (giving_way) {
    auto& [client, given] = *giving_way;
    client->log_refusal(aux_session_given_way,
                        "closing aux session " + aux_id_text(given) + ": its " + client->party_word_ + " holds " +
                            std::to_string(client->party_->held.aux_sessions) + " aux sessions, the most, and " +
                            ipc_->name() + " below its share takes its place");
    client->refuse_aux(given);
  }
  log(util::log_debug, "New aux session " + aux_id_text(id) + " -> " + element->second->path());
}

void clients_t::client_t::on_aux_data(std::string id, Data data) {
  const auto found = aux_files_.find(id);
  if (found == aux_files_.end() || !found->second) {
    log(util::log_debug, "Ignoring Data for aux session " + aux_id_text(id) + ": session is not open");
    return;
  }
  aux_file_t& file = *found->second;
  // The node's bytes are shared among the parties as its sessions are.
  if (!admitted(owner_.aux_byte_share_,
                {party_word_, nullptr, "aux files", " on disk", aux_byte_bound, node_aux_byte_bound,
                 aux_byte_share_bound},
                party_->total(&client_t::aux_bytes), owner_.aux_bytes(),
                file.kept_bytes(data.buf().size(), data.offset()),
                [&id] { return "dropping aux session " + aux_id_text(id); }))
    return refuse_aux(id);
  if (const room_t room = file.room_for(data.buf().size(), data.offset()); room != room_t::room) {
    log_refusal(free_margin_bound, "dropping aux session " + aux_id_text(id) +
                                       (room == room_t::unknown
                                            ? ": the free space of the aux files' file system cannot be read"
                                            : ": the aux files' file system has no more room than the free space it "
                                              "keeps for other programs"));
    return refuse_aux(id);
  }
  try {
    file.write(data.buf().data(), data.buf().size(), data.offset());
  } catch (const std::exception&) {
    refuse_aux(id);
  }
}

void clients_t::client_t::refuse_aux(const std::string& id) {
  Alarm alarm;
  alarm.set_what("Internal server error");
  ipc_->send_aux_alarm(id, std::move(alarm));
  erase_aux(id);
}

std::uint64_t clients_t::client_t::aux_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [id, file] : aux_files_)
    if (file) total += file->disk_bytes();
  return total;
}

void clients_t::client_t::on_aux_alarm(std::string id, Alarm) {
  if (erase_aux(id))
    log(util::log_debug, "Aux session " + aux_id_text(id) + " terminated by client");
  else
    log(util::log_debug, "Ignoring Alarm for session " + aux_id_text(id) + ": session is not open");
}

std::optional<std::string> clients_t::client_t::aux_file_path(const std::string& id) const {
  const aux_file_t* const file = open_aux_file(id);
  if (file == nullptr) return std::nullopt;
  return file->path();
}

const aux_file_t* clients_t::client_t::open_aux_file(const std::string& id) const {
  const auto found = aux_files_.find(id);
  return found == aux_files_.end() ? nullptr : found->second.get();
}

}  // namespace vx::channel::engine
