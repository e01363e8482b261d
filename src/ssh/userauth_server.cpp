/*
 * Runs the server half of SSH user authentication: auth_t holds the transport for one attempt, has
 * a method object made for each new context, and passes later messages to that object until it
 * gives a verdict. Every ending clears delegate_ before the application is told. Success and
 * failure hand the transport back, while an error does not. After a failure the application must
 * call start() again to go on. Objects that may still be on the call stack are released through
 * the io_context.
 */
#include "ssh/userauth_server.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/log.hpp"
#include "ssh/message_number.hpp"
#include "ssh/userauth_messages.hpp"

namespace zt::ssh::userauth::server {

namespace {
constexpr const char* prefix = "Auth (server): ";
const std::string layer = "ssh-userauth";
}  // namespace

// Method factory

std::unique_ptr<auth_method_t> auth_method_factory_impl_t::create(const std::string& method,
                                                                  const std::string& service) {
  // The listed table is searched first, so a pair registered in both tables gets its listed maker.
  const auto key = std::make_pair(method, service);
  for (const table_t* table : {&listed_, &unlisted_}) {
    const auto found = table->find(key);
    if (found != table->end()) return found->second();
  }
  return nullptr;
}

std::vector<std::string> auth_method_factory_impl_t::method_names() const {
  std::vector<std::string> names;
  names.reserve(listed_.size());
  for (const auto& entry : listed_) names.push_back(entry.first.first);
  return names;
}

void auth_method_factory_impl_t::add_method(const std::string& method, const std::string& service, maker_t maker) {
  listed_.emplace(std::make_pair(method, service), std::move(maker));
}

void auth_method_factory_impl_t::add_unlisted_method(const std::string& method, const std::string& service,
                                                     maker_t maker) {
  unlisted_.emplace(std::make_pair(method, service), std::move(maker));
}

// Authentication

auth_t::auth_t(boost::asio::io_context& io_context) : io_context_(io_context) {}

auth_t::~auth_t() = default;

// Moves the object into a posted handler that does nothing but own it, so it is destroyed with the
// handler and not under a caller still running inside it. A null pointer posts nothing.
template <class T>
void auth_t::release_later(std::unique_ptr<T> object) {
  if (object) boost::asio::post(io_context_, [object = std::move(object)] {});
}

void auth_t::start(std::unique_ptr<transport::transport_layer_t> transport, delegate_t* delegate) {
  delegate_ = delegate;
  log(log_auth, 1, prefix, "waiting for SSH_MSG_USERAUTH_REQUEST from client");
  // delegate_ and transport_ are both set before the packet is requested, because on_packet throws
  // while either is missing.
  transport_ = std::move(transport);
  transport_->set_service_delegate(this);
  transport_->request_packet();
}

transport::transport_layer_t::message_filter_t auth_t::after_success_filter(transport::transport_layer_t& transport) {
  // The filter belongs to the transport, so the reference outlives it.
  return [&transport](boost::asio::const_buffer payload) {
    // An empty payload has no number byte to read, so it is passed on.
    if (payload.size() == 0) return transport::transport_layer_t::process;
    const auto number = *static_cast<const unsigned char*>(payload.data());
    if (number == msg_userauth_request) {
      log(log_auth, 2, prefix, "ignoring SSH_MSG_USERAUTH_REQUEST as authentication has succeeded");
      return transport::transport_layer_t::filter_out;
    }
    // The first other message ends the filtering and is itself processed. Of the numbers 50, 50,
    // 90, 50 the first two are dropped, and the last one meets the default filter.
    transport.set_message_filter(transport::transport_layer_t::default_message_filter);
    return transport::transport_layer_t::process;
  };
}

void auth_t::on_packet(const char* payload, std::size_t size) {
  util::in_payload_t in(payload, size);
  const unsigned char number = in.read_byte();
  if (delegate_ == nullptr || !transport_) throw exception_t::unexpected_message(number, layer);
  if (number == msg_userauth_request) {
    on_request(payload, size);
    return;
  }
  // A method exists only after a request was accepted, so until then nothing but a request can be
  // handled.
  if (!method_) {
    log(log_auth, 1, prefix, "error: expected SSH_MSG_USERAUTH_REQUEST (", static_cast<unsigned>(msg_userauth_request),
        ") but got (", static_cast<unsigned>(number), ")");
    throw exception_t::unexpected_message(number, layer);
  }
  log(log_auth, 2, prefix, "received message ", static_cast<unsigned>(number), "; delivering to the auth method");
  // The number byte is already consumed, so the method sees the body alone.
  const std::string_view body = in.remaining();
  method_->on_packet(body.data(), body.size());
}

void auth_t::on_request(const char* payload, std::size_t size) {
  util::in_payload_t in(payload, size);
  in.skip(1);
  auth_context_t context;
  context.user = in.read_string();
  context.service = in.read_string();
  context.method = in.read_string();
  const std::string_view rest = in.remaining();
  log(log_auth, 2, prefix, "received SSH_MSG_USERAUTH_REQUEST (user=", peer(context.user),
      ", service=", peer(context.service), ", auth_method=", peer(context.method), ", +", rest.size(),
      " method-specific bytes)");

  if (method_) {
    // With user, service and method all equal, the running method is kept. This is how a publickey
    // query and the signed request after it reach the same object, the first through start() and
    // the second through on_packet().
    if (context == context_) {
      method_->on_packet(rest.data(), rest.size());
      return;
    }
    log(log_auth, 2, prefix, "new auth context; flush authentication state");
    method_.reset();
    // context_ still holds the old context here, so a refusal is reported for the attempt that was
    // dropped. Of the new request the delegate sees only the user name.
    if (delegate_->reject_context_change(context_, context.user)) {
      end_with_failure(context_, false);
      return;
    }
  }

  // Stored before the method starts, because the method reads the user and service names back
  // through user_name() and service_name().
  context_ = std::move(context);
  method_ = delegate_->method_factory().create(context_.method, context_.service);
  if (!method_) {
    log(log_auth, 1, prefix, "method '", peer(context_.method), "' is not allowed");
    end_with_failure(context_, false);
    return;
  }
  // Keep this call last: a method may give its verdict inside start(), which empties method_ and
  // delegate_.
  method_->start(this, rest.data(), rest.size());
}

void auth_t::on_error(const zt::ssh::exception_t& error) {
  // Either may be the caller; a late verdict of the method finds no attempt.
  release_later(std::move(method_));
  release_later(std::move(transport_));
  // The moves above emptied both pointers at once, although the objects live on until their
  // handlers are gone.
  end_with_error(error.code());
}

const std::string& auth_t::session_id() {
  // Gives the returned reference something to refer to when the transport is gone.
  static const std::string none;
  return transport_ ? transport_->session_id() : none;
}

void auth_t::request_packet() {
  log(log_auth, 2, prefix, "auth method requested a packet");
  if (transport_) transport_->request_packet();
}

void auth_t::send_packet(std::string payload) {
  log(log_auth, 2, prefix, "sending auth method packet (", payload.size(), " bytes)");
  if (transport_) transport_->send(std::move(payload));
}

void auth_t::auth_method_done(bool ok) {
  // A verdict that arrives after the attempt has ended is dropped.
  if (delegate_ == nullptr || !transport_) return;
  // The method is the caller.
  release_later(std::move(method_));
  if (!ok) {
    end_with_failure(context_, false);
    return;
  }
  // One method passed but the application wants another, so the client gets a FAILURE marked as
  // partial success.
  if (delegate_->need_more_methods(context_)) {
    end_with_failure(context_, true);
    return;
  }
  log(log_auth, 2, prefix, "sending SSH_MSG_USERAUTH_SUCCESS");
  transport_->send(build_success());
  // Set before the transport is handed over, so that requests the client sent ahead do not reach
  // the next service.
  transport_->set_message_filter(after_success_filter(*transport_));
  delegate_t* const delegate = std::exchange(delegate_, nullptr);
  delegate->on_success(context_, std::move(transport_));
}

void auth_t::fail(const zt::ssh::exception_t& error) {
  // The disconnect needs the transport, so it comes before the release.
  if (transport_) transport_->disconnect(error.disconnect_reason(), error.description());
  release_later(std::move(transport_));
  // The method is the caller.
  release_later(std::move(method_));
  end_with_error(error.code());
}

void auth_t::end_with_failure(const auth_context_t& context, bool partial_success) {
  const std::vector<std::string> names = delegate_->method_factory().method_names();
  log(log_auth, 2, prefix, "sending SSH_MSG_USERAUTH_FAILURE (can_continue=", join_names(names),
      ", partial_success=", partial_success ? 1 : 0, ")");
  transport_->send(build_failure(names, partial_success));
  // Cleared before the callback, because the application may call start() from inside it, and
  // clearing afterwards would wipe the delegate just set.
  delegate_t* const delegate = std::exchange(delegate_, nullptr);
  delegate->on_failure(context, partial_success, std::move(transport_));
}

void auth_t::end_with_error(const boost::system::error_code& error) {
  delegate_t* const delegate = std::exchange(delegate_, nullptr);
  // A null delegate means the attempt has already been reported, so a second error stays silent.
  if (delegate != nullptr) delegate->on_error(error);
}

}  // namespace zt::ssh::userauth::server
