/*
 * Implements both halves of the id exchange. The client writes its id into the request and stores
 * the id from the server's single reply; the server checks the request, stores the client's id and
 * posts its reply and verdict. Malformed input is thrown as an exception, while a well-formed but
 * unacceptable id or user only fails the attempt through the delegate.
 */
#include "vx/link/id_exchange.hpp"

#include <climits>
#include <utility>

#include <boost/asio/post.hpp>

#include "id_exchange.pb.h"
#include "ssh/exception.hpp"
#include "ssh/extension_domain.hpp"
#include "ssh/message_number.hpp"

namespace vx::link {

namespace {

const std::string& layer() {
  static const std::string text = id_exchange_method_name() + " auth";
  return text;
}

// The message ends where the payload ends: no length field of its own. A
// missing required field fails the parse like bad bytes, without protobuf
// logging about it on every malformed request.
template <class Message>
bool parse_to_end(Message& message, const char* data, std::size_t size) {
  // Protobuf takes the size as an int, so a larger one is refused before the cast could change its
  // value.
  return size <= static_cast<std::size_t>(INT_MAX) && message.ParsePartialFromArray(data, static_cast<int>(size)) &&
         message.IsInitialized();
}

}  // namespace

const std::string& id_exchange_method_name() {
  static const std::string name = zt::ssh::extension_name("vexad-id-exchange");
  return name;
}

// Client

client_id_exchange_t::client_id_exchange_t(node_id_t own_id, node_id_t* server_id, bool proves_key)
    : own_id_(own_id), server_id_(server_id), proves_key_(proves_key) {}

const std::string& client_id_exchange_t::name() const { return id_exchange_method_name(); }

// Must run before on_packet, which uses the delegate remembered here. The message is appended, so
// what the payload already holds stays in front of it.
void client_id_exchange_t::write_request(delegate_t& delegate, std::string& payload) {
  delegate_ = &delegate;
  vx::link::ClientAuthMessage message;
  message.set_node_id(own_id_.value());
  if (proves_key_) message.set_proves_key(true);
  message.AppendToString(&payload);
}

void client_id_exchange_t::on_packet(const char* data, std::size_t size) {
  // The empty packet has to be ruled out before the first byte is read as the message number.
  if (size == 0) throw zt::ssh::exception_t::invalid_message_format(layer());
  // A plain char may be signed; without the cast, numbers above 127 would turn negative.
  const auto number = static_cast<unsigned char>(data[0]);
  if (number != zt::ssh::msg_userauth_pk_ok) throw zt::ssh::exception_t::unexpected_message(number, layer());
  vx::link::ServerAuthMessage message;
  // The message starts after the number byte: a packet of 5 bytes leaves 4 to parse.
  if (!parse_to_end(message, data + 1, size - 1)) throw zt::ssh::exception_t::invalid_message_format(layer());
  // Storing the id does not complete the attempt; the server's SUCCESS arrives as a separate
  // message.
  if (message.node_id() != 0) {
    *server_id_ = node_id_t(message.node_id());
    return;
  }
  delegate_->fail(zt::ssh::exception_t::protocol_error("Bad node ID", id_exchange_method_name()));
}

// Server

server_id_exchange_t::server_id_exchange_t(boost::asio::io_context& io_context, node_id_t own_id,
                                           node_id_t* client_id, bool* proves_key)
    : io_context_(io_context), own_id_(own_id), client_id_(client_id), proves_key_(proves_key) {}

void server_id_exchange_t::start(delegate_t* delegate, const char* data, std::size_t size) {
  delegate_ = delegate;
  vx::link::ClientAuthMessage request;
  // Parsing comes before the user check, so malformed bytes are thrown even when the user name is
  // wrong.
  if (!parse_to_end(request, data, size)) throw zt::ssh::exception_t::invalid_message_format(layer());

  // Refused before anything is written, so the caller's id and key flag keep their former values.
  if (delegate_->user_name() != node_user_name || request.node_id() == 0) {
    boost::asio::post(io_context_, wrap([this] { delegate_->auth_method_done(false); }));
    return;
  }
  *client_id_ = node_id_t(request.node_id());
  if (proves_key_ != nullptr) *proves_key_ = request.proves_key();
  vx::link::ServerAuthMessage answer;
  answer.set_node_id(own_id_.value());
  // The reply is the number byte followed directly by the serialized message, the layout the
  // client's on_packet takes apart.
  std::string reply(1, static_cast<char>(zt::ssh::msg_userauth_pk_ok));
  answer.AppendToString(&reply);
  // The reply goes out before the SUCCESS that auth_method_done(true) sends.
  boost::asio::post(io_context_, wrap([this, reply = std::move(reply)]() mutable {
                      delegate_->send_packet(std::move(reply));
                      delegate_->auth_method_done(true);
                    }));
}

// One request gets one reply, so any further packet that reaches this method is out of place.
void server_id_exchange_t::on_packet(const char*, std::size_t) {
  throw zt::ssh::exception_t::unexpected_message(layer());
}

}  // namespace vx::link
