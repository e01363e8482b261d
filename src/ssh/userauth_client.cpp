/*
 * Runs a client authentication attempt from the request to a single completion call. authenticate
 * takes over the transport and the method, and incoming messages either end the attempt, are
 * logged as banners, or go to the method. Each ending passes through complete, which hands the
 * transport back unless the connection failed. Objects that may still be on the call stack are not
 * destroyed directly but through a handler posted to the io_context.
 */
#include "ssh/userauth_client.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/log.hpp"
#include "ssh/message_number.hpp"
#include "ssh/userauth_messages.hpp"

namespace zt::ssh::userauth::client {

namespace {
constexpr const char* prefix = "Auth (client): ";
const std::string layer = "ssh-userauth";
}  // namespace

auth_t::auth_t(boost::asio::io_context& io_context) : io_context_(io_context) {}

auth_t::~auth_t() = default;

template <class T>
void auth_t::release_later(std::unique_ptr<T> object) {
  // The handler owns the object, so it outlives the calls now running in it and dies with the
  // handler.
  if (object) boost::asio::post(io_context_, [object = std::move(object)] {});
}

void auth_t::authenticate(std::unique_ptr<transport::transport_layer_t> transport,
                          std::unique_ptr<auth_method_t> method, std::string user, std::string service,
                          completion_t completion) {
  completion_ = std::move(completion);
  transport_ = std::move(transport);
  transport_->set_service_delegate(this);
  // After a FAILURE reply the previous method is still held, and this assignment destroys it. That
  // is possible because the FAILURE path never enters the method.
  method_ = std::move(method);
  user_ = std::move(user);
  service_ = std::move(service);

  std::string payload = build_request_header(user_, service_, method_->name());
  const std::size_t header_size = payload.size();
  // The transport is already in place here, so the method can use the session id while it writes
  // its fields.
  method_->write_request(*this, payload);
  log(log_auth, 2, prefix, "sending SSH_MSG_USERAUTH_REQUEST (user=", user_, ", service=", service_,
      ", method=", method_->name(), ", +", payload.size() - header_size, " method-specific bytes)");
  std::string copy = payload;
  transport_->send_sensitive(copy);
  // OPENSSL_cleanse is used because a compiler may drop a plain overwrite of a buffer that is not
  // read again.
  OPENSSL_cleanse(payload.data(), payload.size());
  // Packets are asked for one at a time; each path that expects another must ask again, as the
  // banner case does.
  transport_->request_packet();
}

void auth_t::on_packet(const char* payload, std::size_t size) {
  const unsigned char number = util::in_payload_t(payload, size).peek_byte();
  // Between attempts nothing was asked for, so this is a peer out of turn.
  if (!transport_) throw exception_t::unexpected_message(number, layer);
  switch (number) {
    case msg_userauth_success:
      parse_success(payload, size);
      log(log_auth, 2, prefix, "received SSH_MSG_USERAUTH_SUCCESS");
      // The by-value parameter empties transport_ before the callback runs, so the callback may
      // start the next attempt from inside. Nothing here touches the members afterwards.
      complete({}, succeeded, {}, std::move(transport_));
      return;
    case msg_userauth_banner: {
      const std::string message = parse_banner(payload, size);
      log(log_auth, 1, prefix, "banner message from the server: ", peer(message));
      transport_->request_packet();
      return;
    }
    case msg_userauth_failure: {
      failure_t failure = parse_failure(payload, size);
      if (log_enabled(log_auth, 2)) {
        log(log_auth, 2, prefix, "received SSH_MSG_USERAUTH_FAILURE (allowed_methods=",
            peer(join_names(failure.can_continue)), ", partial_success=", failure.partial_success ? 1 : 0, ")");
      }
      complete({}, failure.partial_success ? partially_succeeded : failed, std::move(failure.can_continue),
               std::move(transport_));
      return;
    }
    default:
      break;
  }
  if (!method_) throw exception_t::unexpected_message(number, layer);
  log(log_auth, 2, prefix, "received message ", static_cast<unsigned>(number), "; delivering to the auth method");
  method_->on_packet(payload, size);
  // The method may have ended the attempt through abort or fail, which empties transport_.
  if (transport_) transport_->request_packet();
}

void auth_t::on_error(const zt::ssh::exception_t& error) {
  // The method may be the caller (an exception out of its on_packet).
  release_later(std::move(method_));
  // The transport layer is the caller.
  release_later(std::move(transport_));
  complete(error.code(), failed, {}, nullptr);
}

const std::string& auth_t::session_id() {
  static const std::string none;
  // The result is a reference, so without a transport it must refer to something that outlives the
  // call.
  return transport_ ? transport_->session_id() : none;
}

void auth_t::send_packet(std::string payload) {
  log(log_auth, 2, prefix, "sending auth method packet (", payload.size(), " bytes)");
  if (transport_) transport_->send(std::move(payload));
}

void auth_t::abort() {
  // The method is the caller.
  release_later(std::move(method_));
  // The connection itself is still usable, so the caller gets it back and can try another method
  // on it.
  complete({}, aborted, {}, std::move(transport_));
}

void auth_t::fail(const zt::ssh::exception_t& error) {
  // The disconnect must come first, while transport_ still holds the connection; the next line
  // empties it.
  if (transport_) transport_->disconnect(error.disconnect_reason(), error.description());
  release_later(std::move(transport_));
  release_later(std::move(method_));
  complete(error.code(), failed, {}, nullptr);
}

void auth_t::complete(const boost::system::error_code& error, auth_result_t result,
                      std::set<std::string> can_continue, std::unique_ptr<transport::transport_layer_t> transport) {
  // Taking the callback out first makes a second ending of the same attempt a no-op, and keeps a
  // callback installed by a nested authenticate from being overwritten.
  completion_t completion = std::exchange(completion_, nullptr);
  if (completion) completion(error, result, std::move(can_continue), std::move(transport));
}

}  // namespace zt::ssh::userauth::client
