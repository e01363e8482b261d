/*
 * Matches OrsaD's answers to requests by order alone, since the delegate calls carry no request
 * id. Requests go out through ipc_ while their callbacks wait in one list per kind, and an answer
 * or error takes the front entry of its list. Information records take another path: they are
 * stored by application, signalled to the subscribers and replayed to those who connect later. A
 * null ipc_ means closed, so whatever sends tests it first.
 */
#include "core/orsad_tie.hpp"

#include <stdexcept>
#include <utility>

#include "cf/error.hpp"
#include "io/message_stream.hpp"

namespace vx::orsad {

namespace {

// Components whose information records the daemon has no use for.
bool ignored_app(zt::Application app)
{
  // Compared as plain numbers: a record of application 200 is dropped before it is stored or
  // signalled, one of 201 passes.
  switch (static_cast<int>(app)) {
  case 60:
  case 100:
  case 200:
  case 300:
  case 400:
    return true;
  default:
    return false;
  }
}

}  // namespace

tie_t::delegate_t::~delegate_t() = default;

tie_t::tie_t(delegate_t& owner, std::unique_ptr<vx::io::message_stream_t> stream)
    : owner_(owner), ipc_(std::make_unique<ipc_t>(*this, std::move(stream)))
{
}

tie_t::~tie_t() = default;

// A request made after close is kept like one made just before it: never
// answered. The daemon closes the tie only after its requesters are gone.
void tie_t::get_config(config_callback_t callback)
{
  // Sent before it is queued: if sending throws, no entry stays behind to take the answer meant
  // for the next request.
  if (ipc_)
    ipc_->send_get_config_request();
  config_queue_.push_back(std::move(callback));
}

void tie_t::get_pellow(path_callback_t callback)
{
  if (ipc_)
    ipc_->send_get_pellow_request();
  pellow_queue_.push_back(std::move(callback));
}

void tie_t::get_ql(path_callback_t callback)
{
  if (ipc_)
    ipc_->send_get_ql_request();
  ql_queue_.push_back(std::move(callback));
}

void tie_t::get_lindle(path_callback_t callback)
{
  if (ipc_)
    ipc_->send_get_lindle_request();
  lindle_queue_.push_back(std::move(callback));
}

boost::signals2::connection tie_t::connect_app_info(const app_info_signal_t::slot_type& slot)
{
  if (!subscribed_) {
    if (ipc_)
      ipc_->send_subscribe_to_appinfo();
    subscribed_ = true;
  } else {
    // The subscription goes out only once, so a later slot gets the stored records here, before it
    // is connected; newer ones reach it through the signal.
    for (const auto& [app, info] : app_infos_)
      slot(info);
  }
  return app_info_signal_.connect(slot);
}

void tie_t::set_app_info(const zt::VexaDAppInfo& info)
{
  if (&info != &own_info_)
    own_info_.CopyFrom(info);
  // Until the first configuration arrives, the revision reported here is 0.
  if (ipc_)
    ipc_->send_my_info(last_revision_, own_info_);
}

void tie_t::send_app_stat(zt::VexaDAppStat&& stat)
{
  if (ipc_)
    ipc_->send_my_stat(std::move(stat));
}

void tie_t::close()
{
  ipc_.reset();
  config_queue_.clear();
}

void tie_t::on_config_response(unsigned int revision, zt::VexaDConfig config)
{
  if (config_queue_.empty())
    throw std::runtime_error("Unexpected GET_CONFIG_RESPONSE");
  last_revision_ = revision;
  // Off the queue before it runs, so the callback may request again or close the tie. It must not
  // destroy the tie, whose ipc_ is read afterwards.
  auto callback = std::move(config_queue_.front());
  config_queue_.pop_front();
  callback(revision, config);
  // Skipped when the callback throws: a configuration that cannot be applied
  // ends the daemon instead of being reported as running.
  if (ipc_)
    ipc_->send_my_info(revision, own_info_);
}

tie_t::path_callback_t tie_t::take_oldest(std::list<path_callback_t>& queue, const char* unexpected)
{
  if (queue.empty())
    throw std::runtime_error(unexpected);
  auto callback = std::move(queue.front());
  queue.pop_front();
  return callback;
}

void tie_t::on_pellow_error(const zt::Error& error)
{
  take_oldest(pellow_queue_, "Unexpected GET_PELLOW_RESPONSE")(cf_error_to_exception_ptr(error), std::string());
}

void tie_t::on_pellow_response(const std::string& socket_path)
{
  take_oldest(pellow_queue_, "Unexpected GET_PELLOW_RESPONSE")(nullptr, socket_path);
}

void tie_t::on_ql_error(const zt::Error& error)
{
  take_oldest(ql_queue_, "Unexpected GET_QL_RESPONSE")(cf_error_to_exception_ptr(error), std::string());
}

void tie_t::on_ql_response(const std::string& socket_path)
{
  take_oldest(ql_queue_, "Unexpected GET_QL_RESPONSE")(nullptr, socket_path);
}

void tie_t::on_lindle_error(const zt::Error& error)
{
  take_oldest(lindle_queue_, "Unexpected GET_LINDLE_RESPONSE")(cf_error_to_exception_ptr(error), std::string());
}

void tie_t::on_lindle_response(const std::string& socket_path)
{
  take_oldest(lindle_queue_, "Unexpected GET_LINDLE_RESPONSE")(nullptr, socket_path);
}

void tie_t::on_appinfo(zt::AppInfo info)
{
  if (ignored_app(info.app()))
    return;
  auto& stored = app_infos_[info.app()];
  // Afterwards info holds the previous record, so its app() has to be read before this line.
  stored.Swap(&info);
  app_info_signal_(stored);
}

void tie_t::on_error(std::exception_ptr error)
{
  // Closing comes first so that the owner finds no link left; no member is used once the owner has
  // been called.
  close();
  owner_.on_error(std::move(error));
}

}  // namespace vx::orsad
