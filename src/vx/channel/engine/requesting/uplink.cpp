#include "vx/channel/engine/requesting/uplink.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "cf/log_throttle.hpp"
#include "vx/channel/engine/protocol.hpp"

namespace vx::channel::engine {
namespace {

template <class... Parts>
void log_line(util::log_level_t level, const Parts&... parts) {
  util::log_parts(level, "ENGINE channel uplink: ", parts...);
}

// Engine information the requesting node can use: a record without the
// engine's identity, or with an incomplete virus base, says nothing.
bool complete(const zt::QLAppInfo& info) {
  if (!info.has_core_engine_version() || !info.has_core_fingerprint() || !info.has_base_stamp() ||
      !info.has_max_forks() || !info.has_api_version())
    return false;
  for (const auto& base : info.virus_base())
    if (!base.has_sha1() || !base.has_order() || !base.has_type()) return false;
  return true;
}

}  // namespace

uplink_t::uplink_t(boost::asio::io_context& io, const scan_turns_t::limits_t& turn_limits)
    : engine_t(io, "ENGINE channel uplink"), source_(io), turns_(turn_limits) {}

// The members go in the order the channel's life needs: the subscriber, the
// aux sessions (their callbacks uncalled), the channel, the waiting request,
// the provider; then the engine base.
uplink_t::~uplink_t() = default;

void uplink_t::set_provider(std::unique_ptr<channel_provider_t> provider) {
  source_.set_provider(std::move(provider));
  fail_all(std::make_exception_ptr(std::runtime_error("Canceled")));
  // The subscription reaches the new uplink without waiting for other work.
  if (info_subscriber_ && source_.has_provider()) obtain_ipc();
}

void uplink_t::obtain_ipc() {
  source_.request(wrap([this](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
    on_channel(std::move(error), std::move(stream));
  }));
}

void uplink_t::on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
  if (error || !stream) {
    if (!error) error = std::make_exception_ptr(std::runtime_error("Unexpected exception"));
    if (ipc_request_) std::exchange(ipc_request_, nullptr)(error, nullptr);
    fail_all(error);
    return;
  }
  log_line(util::log_debug, "channel created");
  ipc_ = std::make_unique<uplink_ipc_t>(*this, *this, std::move(stream));

  // Every aux session first, with the data still waiting, so that a scan
  // call never names an aux id the uplink has not seen on this channel.
  for (auto session = sessions_.begin(); session != sessions_.end(); ++session) {
    StartSession start;
    start.set_file_size(session->second.file_size);
    ipc_->send_aux_start_session(session->first, std::move(start));
    for (auto& entry : session->second.queue) send_data_entry(session, entry);
  }
  if (info_subscriber_) ipc_->send_subscribe();
  if (ipc_request_) std::exchange(ipc_request_, nullptr)(nullptr, ipc_.get());
}

void uplink_t::get_ipc(ipc_handler_t handler) {
  ipc_request_ = std::move(handler);
  boost::asio::post(io(), wrap([this] {
                      if (!ipc_request_) return;
                      if (ipc_)
                        std::exchange(ipc_request_, nullptr)(nullptr, ipc_.get());
                      else if (source_.has_provider())
                        obtain_ipc();
                      else
                        std::exchange(ipc_request_, nullptr)(channel_source_t::no_uplink(), nullptr);
                    }));
}

uplink_t::aux_session_t uplink_t::open_aux_session(std::uint64_t file_size, failure_callback_t on_failure) {
  std::string id(sizeof next_aux_id_, '\0');
  std::memcpy(id.data(), &next_aux_id_, sizeof next_aux_id_);
  ++next_aux_id_;
  const aux_session_t session =
      sessions_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(id)), std::forward_as_tuple(file_size))
          .first;
  session->second.on_failure = std::move(on_failure);

  if (ipc_) {
    StartSession start;
    start.set_file_size(file_size);
    ipc_->send_aux_start_session(session->first, std::move(start));
  } else if (source_.has_provider()) {
    obtain_ipc();
  } else {
    // Fails nothing a provider set meanwhile serves.
    source_.post_no_uplink(wrap([this](std::exception_ptr error) { fail_all(std::move(error)); }));
  }
  return session;
}

void uplink_t::send_data(aux_session_t session, Data data, data_callback_t callback) {
  session_entry_t& entry = session->second;
  if (entry.error) {
    // Not guarded: the caller hears of it even when this object goes first.
    boost::asio::post(io(), [callback = std::move(callback), error = entry.error] { callback(error); });
    return;
  }
  entry.queue.push_back(data_entry_t{std::move(data), std::move(callback)});
  // Without a channel the entry waits for the one its session asked for.
  if (ipc_) send_data_entry(session, entry.queue.back());
}

void uplink_t::send_data_entry(aux_session_t session, data_entry_t& entry) {
  Data data;
  data.Swap(&entry.data);
  ipc_->send_aux_data(session->first, std::move(data), [session, gone = session->second.gone] {
    if (*gone) return;
    // Frames are written in the order queued, so this is the front entry.
    auto& queue = session->second.queue;
    data_callback_t callback = std::move(queue.front().callback);
    queue.pop_front();
    if (callback) callback(nullptr);
  });
}

void uplink_t::close_aux_session(aux_session_t session) {
  log_line(util::log_debug, "aux session ", aux_id_text(session->first), ": closed");
  if (!session->second.error && ipc_) ipc_->send_aux_alarm(session->first, Alarm());
  sessions_.erase(session);
}

uplink_t::scan_turn_handle_t uplink_t::take_scan_turn(scan_owner_t owner, std::function<void()> admitted) {
  try {
    return turns_.take(owner, std::move(admitted));
  } catch (const scan_refused_t& refused) {
    const bool client = refused.bound() == scan_refused_t::bound_t::client;
    const auto& limits = turns_.limits();
    util::log_throttled(refusal_logs_[client ? 0 : 1], util::log_warning, "ENGINE channel uplink: refusing scans: ",
                        client ? "a local client has " : "local clients have ",
                        std::to_string(client ? limits.client_waiting : limits.node_waiting),
                        client ? " waiting, the most one may" : " waiting, the most the node holds");
    throw;
  }
}

void uplink_t::end_scan_turn(scan_turn_handle_t turn) {
  // Posted: a turn ends while its scan is being destroyed, and the next
  // scan's start may fail and end itself.
  if (!turns_.end(turn) || admission_posted_) return;
  admission_posted_ = true;
  boost::asio::post(io(), wrap([this] {
                      admission_posted_ = false;
                      admit_waiting_scans();
                    }));
}

void uplink_t::admit_waiting_scans() {
  // A start may end its own turn or others, or take new ones.
  while (const auto turn = turns_.admit()) {
    const std::function<void()> admitted = std::move((*turn)->admitted);
    if (admitted) admitted();
  }
}

void uplink_t::subscribe(info_callback_t callback) {
  info_subscriber_ = std::move(callback);
  if (ipc_)
    ipc_->send_subscribe();
  else if (source_.has_provider())
    obtain_ipc();
}

void uplink_t::unsubscribe() {
  info_subscriber_ = nullptr;
  if (ipc_) ipc_->send_unsubscribe();
}

void uplink_t::on_aux_alarm(std::string id, Alarm alarm) {
  const auto session = sessions_.find(id);
  if (session == sessions_.end()) {
    log_line(util::log_debug, "Ignoring alarm for session ", aux_id_text(id), ": session is not open");
    return;
  }
  std::string text = "Session aborted by uplink";
  if (!alarm.what().empty()) text += ": " + util::printable(alarm.what());
  fail_aux_session(session, std::make_exception_ptr(std::runtime_error(text)));
}

void uplink_t::on_info(Info info) {
  if (info.has_ql_info() && !complete(info.ql_info())) info.clear_ql_info();
  if (!info.has_ql_info() && !info.has_kv_station_id()) return;
  if (!info_subscriber_) return;
  // A copy: the subscriber may unsubscribe from within.
  const info_callback_t subscriber = info_subscriber_;
  subscriber(std::move(info));
}

void uplink_t::on_error(std::exception_ptr error) {
  log_line(util::log_error, util::exception_text(error));
  fail_all(std::move(error));
}

void uplink_t::fail_all(std::exception_ptr error) {
  if (!error) error = std::make_exception_ptr(std::runtime_error("Unexpected exception"));
  if (ipc_ && info_subscriber_) {
    // The uplink's station id is gone with the channel.
    Info gone;
    gone.set_kv_station_id("");
    const info_callback_t subscriber = info_subscriber_;
    subscriber(std::move(gone));
  }
  ipc_.reset();
  engine_t::fail_all(error);
  // By id, not by iterator: a callback may close its own session or another,
  // and sessions opened from a callback wait for the next channel.
  std::vector<std::string> healthy;
  for (const auto& [id, session] : sessions_)
    if (!session.error) healthy.push_back(id);
  for (const auto& id : healthy) {
    const auto session = sessions_.find(id);
    if (session != sessions_.end() && !session->second.error) fail_aux_session(session, error);
  }
}

void uplink_t::fail_aux_session(aux_session_t session, std::exception_ptr error) {
  session->second.error = error;
  *session->second.gone = true;
  // One at a time out of the session's own queue, which takes no more now,
  // the session found again by id after each: a callback may close it, and
  // the callbacks of a closed session never run.
  const std::string id = session->first;
  while (session != sessions_.end() && !session->second.queue.empty()) {
    data_callback_t callback = std::move(session->second.queue.front().callback);
    session->second.queue.pop_front();
    if (callback) callback(error);
    session = sessions_.find(id);
  }
  // Also when nothing was queued: the uplink may have dropped bytes it had
  // taken, and the owner's engine session must not go on as if they were
  // there.
  if (session != sessions_.end() && session->second.on_failure)
    std::exchange(session->second.on_failure, nullptr)(error);
}

}  // namespace vx::channel::engine
