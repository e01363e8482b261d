/*
 * Joins one peer's channel to the node: what the codec decodes arrives in the on_ handlers, which
 * pass engine traffic to the engine sessions and aux traffic to the aux sessions. Both reach back
 * through the client for the codec, the pools and the log. An error ends the sessions first and
 * then takes the client out of its owner's list, which destroys it.
 */
#include "vx/channel/engine/serving/client.hpp"

#include <utility>

#include "cf/exception.hpp"
#include "vx/channel/engine/serving/clients.hpp"
#include "vx/channel/engine/serving/info_provider.hpp"

namespace vx::channel::engine {

// The codec comes last because it is handed this client as its delegate, by which time the
// sessions it forwards to exist. Logging reads the name from the codec, so it works only from the
// body on.
client_t::client_t(clients_t& owner, list_t::iterator position, std::unique_ptr<io::message_stream_t> stream,
                   std::string name, const place_t& place)
    : owner_(owner),
      pools_(owner.pools_),
      log_(owner.log_),
      position_(position),
      place_(place),
      link_(pools_.links(), place.link),
      lines_(owner.parties_, place.party),
      engine_queue_(pools_.engine_queues().account(place.party)),
      sessions_(*this),
      aux_(*this),
      ipc_(std::make_unique<client_ipc_t>(*this, std::move(stream), std::move(name))) {
  log(util::log_info, "started");
}

client_t::~client_t() {
  station_id_connection_.disconnect();
  appinfo_connection_.disconnect();
  // Done here, while the members are all still alive: dropping an aux session lowers the link's
  // and the party's counts through this client. With three sessions open, the link's count falls
  // by three.
  aux_.drop_all();
  // After on_error this is a second call, with the sessions already ended.
  sessions_.end_all();
}

remote_engine::engine_t& client_t::engine() { return owner_.engine_; }

std::optional<std::string> client_t::aux_file_path(const std::string& id) const {
  const aux_file_t* const file = open_aux_file(id);
  if (file == nullptr) return std::nullopt;
  return file->path();
}

void client_t::log(util::log_level_t level, const std::string& text) const {
  if (util::log_enabled(level)) util::log_sink(level, ipc_->name() + ": " + text);
}

void client_t::log_refusal(bound_t bound, const std::string& text) { log_.refusal(bound, ipc_->name(), text); }

void client_t::on_start_session(std::uint32_t session_id, zt::StartSession start) {
  sessions_.start(session_id, std::move(start));
}

void client_t::on_call_received(std::uint32_t session_id, zt::Call call) {
  sessions_.call(session_id, std::move(call));
}

void client_t::on_callback_result(std::uint32_t session_id, zt::CallbackResult result) {
  sessions_.callback_result(session_id, std::move(result));
}

void client_t::on_update_session(std::uint32_t session_id, zt::UpdateSession update) {
  sessions_.update(session_id, std::move(update));
}

void client_t::on_alarm(std::uint32_t session_id, zt::Alarm) { sessions_.alarm(session_id); }

void client_t::on_aux_start(std::string id, StartSession start) { aux_.start(std::move(id), std::move(start)); }

void client_t::on_aux_data(std::string id, Data data) { aux_.data(id, data); }

void client_t::on_aux_alarm(std::string id, Alarm) { aux_.alarm(id); }

void client_t::on_subscribe() {
  // A second Subscribe replaces both connections, so a change reaches the
  // peer once.
  appinfo_connection_ = owner_.info_provider_.connect_appinfo([this](const zt::QLAppInfo& info) {
    Info message;
    *message.mutable_ql_info() = info;
    ipc_->send_info(std::move(message));
  });
  // Both slots capture this client, so neither connection may outlive it.
  station_id_connection_ = owner_.info_provider_.connect_station_id([this](const std::string& id) {
    Info message;
    message.set_kv_station_id(id);
    ipc_->send_info(std::move(message));
  });
}

void client_t::on_unsubscribe() {
  appinfo_connection_.disconnect();
  station_id_connection_.disconnect();
}

void client_t::on_error(std::exception_ptr error) {
  log(util::log_info, util::exception_text(error));
  end_sessions();
  // Runs while this client is still in the owner's list.
  owner_.client_gone_();
  // Last: destroys this client.
  owner_.clients_.erase(position_);
}

}  // namespace vx::channel::engine
