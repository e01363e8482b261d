/*
 * Implements the client side of the "none" and "publickey" methods. The first adds no fields and
 * rejects whatever message reaches it. The second offers its key unsigned, waits for the server to
 * repeat it, then signs and sends the full request. The delegate stored by write_request links
 * these steps, and a null delegate means there is no attempt to continue.
 */
#include "ssh/userauth_client_methods.hpp"

#include <utility>

#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/message_number.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/userauth_messages.hpp"

namespace zt::ssh::userauth::client::auth_method {

namespace {
const std::string none_name = "none";
const std::string publickey_name = "publickey";
const std::string publickey_layer = "publickey auth";
}  // namespace

const std::string& none_t::name() const { return none_name; }

void none_t::on_packet(const char*, std::size_t) { throw exception_t::unexpected_message("none auth"); }

publickey_t::publickey_t(std::unique_ptr<signature_capable_hostkey_t> key) : key_(std::move(key)) {}

const std::string& publickey_t::name() const { return publickey_name; }

void publickey_t::write_request(auth_method_t::delegate_t& delegate, std::string& payload) {
  delegate_ = &delegate;
  util::out_payload_t out;
  // False marks a query: no signature follows.
  out.put_bool(false);
  out.put_string(key_->name());
  out.put_string(key_->public_key());
  payload.append(out.bytes());
}

void publickey_t::on_packet(const char* data, std::size_t size) {
  util::in_payload_t in(data, size);
  const unsigned char number = in.read_byte();
  if (number != msg_userauth_pk_ok) throw exception_t::unexpected_message(number, publickey_layer);
  if (delegate_ == nullptr) throw exception_t::unexpected_message(number, publickey_layer);
  // The server must name the very key we offered.
  if (in.read_string_view() != key_->name() || in.read_string_view() != key_->public_key() || !in.empty()) {
    // The chain reads the fields in wire order and stops at the first mismatch; bytes left after
    // the key also end up here.
    throw exception_t::invalid_message_format(publickey_layer);
  }
  const std::string signed_data = publickey_signed_data(delegate_->session_id(), delegate_->user_name(),
                                                        delegate_->service_name(), key_->name(), key_->public_key());
  // The signature comes through a callback, so nothing after this call may assume that it is
  // ready.
  key_->sign(signed_data, wrap([this](const exception_t* error, std::string signature) {
               on_signature(error, std::move(signature));
             }));
}

void publickey_t::on_signature(const exception_t* error, std::string signature) {
  if (delegate_ == nullptr) return;
  if (error != nullptr) {
    // The delegate is cleared before fail runs, because fail gives up this method and calls the
    // completion. A later callback then returns at the null check.
    std::exchange(delegate_, nullptr)->fail(*error);
    return;
  }
  std::string payload = build_request_header(delegate_->user_name(), delegate_->service_name(), publickey_name);
  util::out_payload_t out;
  // From here to the key, the fields must equal those in publickey_signed_data, since the server
  // checks the signature against what it receives.
  out.put_bool(true);
  out.put_string(key_->name());
  out.put_string(key_->public_key());
  out.put_string(signature);
  payload.append(out.bytes());
  delegate_->send_packet(std::move(payload));
}

}  // namespace zt::ssh::userauth::client::auth_method
