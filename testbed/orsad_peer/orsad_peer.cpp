/*
 * Plays OrsaD's end of the link: incoming frames are parsed, recorded, handled and then passed to
 * the on_received hook. Requests are counted as held, and the same answering loops run when a
 * request arrives and when an answer is supplied, so either may come first. Everything outgoing,
 * scripted or not, passes through send_bytes, which does nothing once the link is gone.
 * Subscriptions are served from a map of records that lasts as long as the peer.
 */
#include "orsad_peer/orsad_peer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "io/message_stream.hpp"
#include "io/protobuf_parse_error.hpp"

namespace vx::testbed {

using from_daemon_t = zt::VexaD2OrsadMessage;
using to_daemon_t = zt::Orsad2VexaDMessage;

path_answer_t path_answer_t::path(std::string socket_path)
{
  path_answer_t answer;
  answer.socket_path = std::move(socket_path);
  return answer;
}

path_answer_t path_answer_t::error(zt::ErrorCode code, std::optional<std::string> what)
{
  path_answer_t answer;
  answer.error_record.emplace();
  answer.error_record->set_code(code);
  if (what)
    answer.error_record->set_what(*what);
  return answer;
}

orsad_peer_t::orsad_peer_t(std::unique_ptr<vx::io::message_stream_t> stream)
    : link_(std::make_unique<vx::io::ipc_link_t>(static_cast<vx::io::ipc_link_t::delegate_t&>(*this),
                                                 std::move(stream)))
{
}

orsad_peer_t::~orsad_peer_t() = default;

void orsad_peer_t::serve_config(zt::VexaDConfig config)
{
  // The lambda returns a fresh copy for each request, which matters because send_config_answer
  // swaps the contents out of the answer it is given.
  serve_config([config = std::move(config)] { return config; });
}

void orsad_peer_t::serve_config(std::function<zt::VexaDConfig()> source)
{
  config_source_ = std::move(source);
  // Requests held so far are answered here, before the call returns, and the source runs once for
  // each.
  answer_config_requests();
}

void orsad_peer_t::script_config(config_answer_t answer)
{
  config_one_shot_.push_back(std::move(answer));
  answer_config_requests();
}

void orsad_peer_t::set_next_revision(std::uint32_t revision)
{
  next_revision_ = revision;
}

void orsad_peer_t::serve_path(request_t kind, path_answer_t answer)
{
  path_script(kind).standing = std::move(answer);
  answer_path_requests(kind);
}

void orsad_peer_t::script_path(request_t kind, path_answer_t answer)
{
  path_script(kind).one_shot.push_back(std::move(answer));
  answer_path_requests(kind);
}

std::size_t orsad_peer_t::held(request_t kind) const
{
  // Configuration requests have their own counter, and path_script would throw for that kind.
  return kind == request_t::config ? config_held_ : path_script(kind).held;
}

void orsad_peer_t::publish_appinfo(std::vector<zt::AppInfo> records)
{
  // Before a subscription nothing is sent; the records only wait in the map for it.
  if (subscribed_) {
    to_daemon_t message;
    message.set_tag(to_daemon_t::APPINFO_NOTIFICATION);
    for (const auto& record : records)
      *message.add_appinfo() = record;
    send(message);
  }
  // Must follow the notification, since Swap leaves the caller's record with the old contents of
  // the map entry. If one application appears twice in `records`, both go out above but only the
  // later one is kept.
  for (auto& record : records)
    appinfo_[static_cast<int>(record.app())].Swap(&record);
}

void orsad_peer_t::send(const to_daemon_t& message)
{
  // The daemon's own parse decides what is valid; send whatever we were given.
  std::string body;
  // The partial variant does not insist on required fields, so tests can send incomplete messages.
  message.SerializePartialToString(&body);
  send_bytes(body);
}

void orsad_peer_t::send_bytes(const std::string& body)
{
  // After close() or a failure, sending is a silent no-op. Answers are still used up and revisions
  // still counted.
  if (!link_)
    return;
  vx::io::serialized_message_t serialized;
  serialized.size = static_cast<std::uint32_t>(body.size());
  serialized.data = std::make_unique<std::uint8_t[]>(body.size());
  std::memcpy(serialized.data.get(), body.data(), body.size());
  link_->send(std::move(serialized));
}

void orsad_peer_t::close()
{
  link_.reset();
}

std::size_t orsad_peer_t::count(from_daemon_t::MessageTag tag) const
{
  return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(),
                                                [tag](const auto& m) { return m.tag() == tag; }));
}

const from_daemon_t* orsad_peer_t::last(from_daemon_t::MessageTag tag) const
{
  for (auto it = received_.rbegin(); it != received_.rend(); ++it)
    if (it->tag() == tag)
      return &*it;
  return nullptr;
}

void orsad_peer_t::on_message(const void* data, std::uint32_t size)
{
  from_daemon_t message;
  // The strict parse: a statistics record with a counter missing is as
  // broken for OrsaD as any garbage.
  if (!message.ParseFromArray(data, static_cast<int>(size))) {
    // A frame that does not parse ends the link just as an I/O error would; it is neither recorded
    // nor passed to on_received.
    on_error(std::make_exception_ptr(vx::io::protobuf_parse_error_t(message)));
    return;
  }
  // Recorded before it is handled, so received() already includes the message when the hook runs.
  // The hook gets the local copy, so it may call forget_received() without losing its argument.
  received_.push_back(message);
  handle(message);
  if (on_received)
    on_received(message);
}

void orsad_peer_t::on_error(std::exception_ptr error)
{
  // The link goes and the failure is stored before the hook runs, so is_open() is already false
  // and failure() already set inside on_failed.
  link_.reset();
  failure_ = error;
  if (on_failed)
    on_failed(error);
}

void orsad_peer_t::handle(const from_daemon_t& message)
{
  switch (message.tag()) {
  case from_daemon_t::GET_CONFIG_REQUEST:
    ++config_held_;
    answer_config_requests();
    break;
  case from_daemon_t::GET_PELLOW_REQUEST:
    ++pellow_.held;
    answer_path_requests(request_t::pellow);
    break;
  case from_daemon_t::GET_QL_REQUEST:
    ++ql_.held;
    answer_path_requests(request_t::ql);
    break;
  case from_daemon_t::GET_LINDLE_REQUEST:
    ++lindle_.held;
    answer_path_requests(request_t::lindle);
    break;
  case from_daemon_t::SUBSCRIBE_TO_APPINFO:
    subscribed_ = true;
    // With no records kept, the subscription gets no reply; the first publish_appinfo after it
    // sends the notification. A repeated subscription gets all kept records again.
    if (!appinfo_.empty()) {
      to_daemon_t notification;
      notification.set_tag(to_daemon_t::APPINFO_NOTIFICATION);
      for (const auto& [app, record] : appinfo_)
        *notification.add_appinfo() = record;
      send(notification);
    }
    break;
  case from_daemon_t::MY_INFO_NOTIFICATION:
  case from_daemon_t::MY_STAT_NOTIFICATION:
    break;
  }
}

void orsad_peer_t::answer_config_requests()
{
  // One-shot answers come before the source. With three requests held, one queued answer and a
  // source, the first takes the queued answer and the other two call the source; without a source,
  // two stay held.
  while (config_held_ > 0) {
    if (!config_one_shot_.empty()) {
      auto answer = std::move(config_one_shot_.front());
      config_one_shot_.pop_front();
      --config_held_;
      send_config_answer(std::move(answer));
    } else if (config_source_) {
      // Counted down before the source runs, so if the source throws, this request is no longer
      // held and a later call will not retry it.
      --config_held_;
      send_config_answer(config_answer_t{config_source_(), std::nullopt});
    } else {
      break;
    }
  }
}

void orsad_peer_t::send_config_answer(config_answer_t answer)
{
  to_daemon_t message;
  message.set_tag(to_daemon_t::GET_CONFIG_RESPONSE);
  // An explicit revision leaves the counter alone: starting at 1, answers with none, 7 and none go
  // out as 1, 7 and 2.
  message.set_config_revision(answer.revision ? *answer.revision : next_revision_++);
  message.mutable_config()->Swap(&answer.config);
  send(message);
}

void orsad_peer_t::answer_path_requests(request_t kind)
{
  auto& script = path_script(kind);
  // The last branch can only mean lindle, because path_script has already thrown for config.
  const auto tag = kind == request_t::pellow ? to_daemon_t::GET_PELLOW_RESPONSE
                   : kind == request_t::ql   ? to_daemon_t::GET_QL_RESPONSE
                                             : to_daemon_t::GET_LINDLE_RESPONSE;
  while (script.held > 0) {
    path_answer_t answer;
    if (!script.one_shot.empty()) {
      answer = std::move(script.one_shot.front());
      script.one_shot.pop_front();
    } else if (script.standing) {
      // Copied rather than moved, as the standing answer must serve later requests too.
      answer = *script.standing;
    } else {
      break;
    }
    --script.held;
    to_daemon_t message;
    message.set_tag(tag);
    if (answer.socket_path)
      message.set_socket_path(*answer.socket_path);
    if (answer.error_record)
      *message.mutable_error() = *answer.error_record;
    send(message);
  }
}

orsad_peer_t::path_script_t& orsad_peer_t::path_script(request_t kind)
{
  switch (kind) {
  case request_t::pellow:
    return pellow_;
  case request_t::ql:
    return ql_;
  case request_t::lindle:
    return lindle_;
  case request_t::config:
    break;
  }
  // Reached for config, whose answers have a different type and queue.
  throw std::invalid_argument("not a socket-path request");
}

const orsad_peer_t::path_script_t& orsad_peer_t::path_script(request_t kind) const
{
  return const_cast<orsad_peer_t*>(this)->path_script(kind);
}

}  // namespace vx::testbed
