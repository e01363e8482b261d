/*
 * Translates between the protobuf messages exchanged with OrsaD and calls on a delegate. Incoming
 * bytes are parsed and then dispatched by tag to one delegate callback or another, while each
 * request or notification going out is built with its tag and handed to the link. A malformed
 * message, an unexpected tag or a standard exception from a callback ends the link and is reported
 * to the delegate, and later sends do nothing.
 */
#include "core/orsad_ipc.hpp"

#include <stdexcept>
#include <utility>

#include "io/message_stream.hpp"
#include "io/parse_message.hpp"

namespace vx::orsad {

ipc_t::delegate_t::~delegate_t() = default;

ipc_t::ipc_t(delegate_t& delegate, std::unique_ptr<vx::io::message_stream_t> stream)
    : delegate_(delegate), link_(std::make_unique<vx::io::ipc_link_t>(*this, std::move(stream)))
{
}

ipc_t::~ipc_t() = default;

// The on_error() call has to stay the last step, since this object may no longer exist when it
// returns.
void ipc_t::on_message(const void* data, std::uint32_t size)
{
  try {
    zt::Orsad2VexaDMessage message;
    vx::io::parse_message_or_throw(message, data, size);
    dispatch(message);
  } catch (const std::exception&) {
    // Only standard exceptions end the link here: a suite error code thrown
    // by value (a configuration that cannot be applied) must reach main.
    on_error(std::current_exception());
  }
}

// The message is taken as mutable because its parts are swapped out rather than copied; it is
// spent afterwards.
void ipc_t::dispatch(zt::Orsad2VexaDMessage& message)
{
  using tag_t = zt::Orsad2VexaDMessage;
  // Reading an absent tag would yield the enum's default value, which could pass for a real
  // message.
  if (!message.has_tag())
    throw std::runtime_error("invalid message format");

  // Socket-path answers: an error wins over a path when both are present.
  auto path_answer = [&message](auto on_error, auto on_response) {
    if (message.has_error()) {
      // An error without a code is rejected, so the delegate can rely on the code being set.
      if (!message.error().has_code())
        throw std::runtime_error("invalid message format");
      zt::Error error;
      error.Swap(message.mutable_error());
      on_error(error);
    } else {
      if (!message.has_socket_path())
        throw std::runtime_error("invalid message format");
      on_response(std::string(message.socket_path()));
    }
  };

  switch (message.tag()) {
  case tag_t::GET_CONFIG_RESPONSE: {
    // The configuration and its revision are only accepted together. The swap below empties just
    // the config field, so the revision can still be read after it.
    if (!message.has_config() || !message.has_config_revision())
      throw std::runtime_error("invalid message format");
    zt::VexaDConfig config;
    config.Swap(message.mutable_config());
    delegate_.on_config_response(message.config_revision(), std::move(config));
    break;
  }
  case tag_t::GET_PELLOW_RESPONSE:
    path_answer([this](const zt::Error& e) { delegate_.on_pellow_error(e); },
                [this](const std::string& path) { delegate_.on_pellow_response(path); });
    break;
  case tag_t::GET_QL_RESPONSE:
    path_answer([this](const zt::Error& e) { delegate_.on_ql_error(e); },
                [this](const std::string& path) { delegate_.on_ql_response(path); });
    break;
  case tag_t::GET_LINDLE_RESPONSE:
    path_answer([this](const zt::Error& e) { delegate_.on_lindle_error(e); },
                [this](const std::string& path) { delegate_.on_lindle_response(path); });
    break;
  case tag_t::APPINFO_NOTIFICATION:
    // Entries are delivered one by one: two give two calls, an empty list gives none, and an
    // exception from one call skips the rest. The callback must not destroy this codec, as the
    // loop uses the delegate again for the next entry.
    for (auto& entry : *message.mutable_appinfo()) {
      zt::AppInfo info;
      info.Swap(&entry);
      delegate_.on_appinfo(std::move(info));
    }
    break;
  default:
    throw std::runtime_error("unexpected message");
  }
}

void ipc_t::on_error(std::exception_ptr error)
{
  // Goes before the delegate is told, so that a send made from within its handler finds no link
  // and is dropped.
  link_.reset();
  // The delegate closes the tie and destroys this codec from within the call.
  delegate_.on_error(std::move(error));
}

void ipc_t::send(const zt::VexaD2OrsadMessage& message)
{
  // After a failure the owner is told at once and destroys the codec; a send
  // in between has nowhere to go.
  if (link_)
    link_->send(vx::io::serialize_message(message));
}

void ipc_t::send_get_config_request()
{
  zt::VexaD2OrsadMessage message;
  message.set_tag(zt::VexaD2OrsadMessage::GET_CONFIG_REQUEST);
  send(message);
}

// The revision tells OrsaD which configuration the info belongs to. The info is copied, so the
// caller's record stays intact.
void ipc_t::send_my_info(unsigned int revision, const zt::VexaDAppInfo& info)
{
  zt::VexaD2OrsadMessage message;
  message.set_tag(zt::VexaD2OrsadMessage::MY_INFO_NOTIFICATION);
  message.set_config_revision(revision);
  *message.mutable_info() = info;
  send(message);
}

void ipc_t::send_my_stat(zt::VexaDAppStat&& stat)
{
  zt::VexaD2OrsadMessage message;
  message.set_tag(zt::VexaD2OrsadMessage::MY_STAT_NOTIFICATION);
  // Swapping with the fresh message avoids a copy and leaves the caller's record empty.
  message.mutable_stat()->Swap(&stat);
  send(message);
}

void ipc_t::send_get_pellow_request()
{
  zt::VexaD2OrsadMessage message;
  message.set_tag(zt::VexaD2OrsadMessage::GET_PELLOW_REQUEST);
  send(message);
}

void ipc_t::send_get_ql_request()
{
  zt::VexaD2OrsadMessage message;
  message.set_tag(zt::VexaD2OrsadMessage::GET_QL_REQUEST);
  // Unlike the pellow request, this one names an application besides its tag.
  message.set_app(zt::APP_QUILLON);
  send(message);
}

void ipc_t::send_subscribe_to_appinfo()
{
  zt::VexaD2OrsadMessage message;
  message.set_tag(zt::VexaD2OrsadMessage::SUBSCRIBE_TO_APPINFO);
  send(message);
}

void ipc_t::send_get_lindle_request()
{
  zt::VexaD2OrsadMessage message;
  message.set_tag(zt::VexaD2OrsadMessage::GET_LINDLE_REQUEST);
  message.set_app(zt::APP_LINDLE);
  send(message);
}

}  // namespace vx::orsad
