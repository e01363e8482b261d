/*
 * Runs the one-message exchange that names the service to start over a transport. Both sides take
 * ownership of the transport, register themselves as its service delegate and ask for one packet;
 * the client sends its request first. The reply arrives in on_packet, which checks the message and
 * hands the transport to the completion. A bad message makes on_packet throw, and failures reach
 * the completion through on_error. The delegate is registered as a plain this pointer, so these
 * objects must stay alive while the transport may call them.
 */
#include "ssh/service_request.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/log.hpp"
#include "ssh/message_number.hpp"
#include "ssh/out_payload.hpp"

namespace zt::ssh::transport {

namespace {

const std::string layer = "Service request";

std::string build(unsigned char number, const std::string& service) {
  util::out_payload_t out;
  out.put_byte(number);
  out.put_string(service);
  // bytes() returns a reference to a member, which would be copied without the explicit move; out
  // is finished with here, so its buffer can be taken.
  return std::move(out.bytes());
}

}  // namespace

std::string build_service_request(const std::string& service) { return build(msg_service_request, service); }

std::string build_service_accept(const std::string& service) { return build(msg_service_accept, service); }

// Server side

void service_acceptor_t::accept(std::unique_ptr<transport_layer_t> transport, std::set<std::string> services,
                                completion_t completion) {
  // All state is stored before the delegate is registered, so a callback finds the completion,
  // services and transport in place.
  completion_ = std::move(completion);
  services_ = std::move(services);
  transport_ = std::move(transport);
  transport_->set_service_delegate(this);
  transport_->request_packet();
}

void service_acceptor_t::on_packet(const char* payload, std::size_t size) {
  // Checked before the rest of the message, so that an unknown service is
  // refused as such even when bytes follow its name.
  util::in_payload_t in(payload, size);
  const unsigned char number = in.read_byte();
  // The throws in this method come before completion_ and transport_ are emptied, so a later
  // on_error can still deliver both.
  if (number != msg_service_request) throw exception_t::unexpected_message(number, layer);
  std::string service = in.read_string();
  if (services_.count(service) == 0) {
    log(log_transport, 1, transport_prefix, "requested service is not available: ", peer(service));
    throw exception_t(make_error_code(service_not_available), disconnect_service_not_available, std::string());
  }
  if (!in.empty()) throw exception_t::invalid_message_format(layer);
  log(log_transport, 2, transport_prefix, "accepting service ", service);
  transport_->send(build_service_accept(service));
  // Both members are moved to locals before the callback runs. The completion therefore fires at
  // most once per accept, and it may start another accept on this object, since no member is
  // touched afterwards.
  completion_t completion = std::exchange(completion_, nullptr);
  std::unique_ptr<transport_layer_t> transport = std::move(transport_);
  if (completion) completion(nullptr, std::move(service), std::move(transport));
}

void service_acceptor_t::on_error(const zt::ssh::exception_t& error) {
  // After a completed exchange both members are already empty, so a late error calls nothing.
  completion_t completion = std::exchange(completion_, nullptr);
  std::unique_ptr<transport_layer_t> transport = std::move(transport_);
  if (completion) completion(&error, std::string(), std::move(transport));
}

// Client side

void service_requestor_t::request(std::unique_ptr<transport_layer_t> transport, const std::string& service,
                                  completion_t completion) {
  // Stored before anything is sent, because on_packet compares the reply with service_.
  completion_ = std::move(completion);
  service_ = service;
  transport_ = std::move(transport);
  transport_->set_service_delegate(this);
  log(log_transport, 2, transport_prefix, "requesting service ", service_);
  transport_->send(build_service_request(service_));
  transport_->request_packet();
}

void service_requestor_t::on_packet(const char* payload, std::size_t size) {
  util::in_payload_t in(payload, size);
  const unsigned char number = in.read_byte();
  if (number != msg_service_accept) throw exception_t::unexpected_message(number, layer);
  const std::string service = in.read_string();
  // The reply has to repeat the requested name exactly; printable is applied to the peer's text
  // before it enters the error message.
  if (service != service_) throw exception_t::protocol_error("Invalid service: " + printable(service), layer);
  if (!in.empty()) throw exception_t::invalid_message_format(layer);
  log(log_transport, 2, transport_prefix, "service accepted: ", service);
  completion_t completion = std::exchange(completion_, nullptr);
  std::unique_ptr<transport_layer_t> transport = std::move(transport_);
  if (completion) completion(nullptr, std::move(transport));
}

// Unlike the acceptor, this side does not give the transport back after an error. Ownership moves
// into a posted handler with an empty body, and the transport is destroyed along with that handler
// instead of inside its own call.
void service_requestor_t::on_error(const zt::ssh::exception_t& error) {
  // The transport layer is the caller; it goes away once it has returned.
  if (transport_) boost::asio::post(io_context_, [transport = std::move(transport_)] {});
  // transport_ is already empty at this point, so the completion may start a new request with
  // another transport.
  completion_t completion = std::exchange(completion_, nullptr);
  if (completion) completion(&error, nullptr);
}

}  // namespace zt::ssh::transport
