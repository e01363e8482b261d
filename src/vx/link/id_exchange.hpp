#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "io/callback_wrapper.hpp"
#include "ssh/userauth_client.hpp"
#include "ssh/userauth_server.hpp"
#include "vx/link/node_id.hpp"

namespace vx::link {

// Every node link authenticates this user for this service.
inline constexpr std::string_view node_user_name = "kolbe";
inline constexpr std::string_view node_service_name = "ssh-connection";

// "vexad-id-exchange@" and the extension domain.
const std::string& id_exchange_method_name();

// The id exchange: an SSH user-authentication method by which both ends of a
// link state their node ids. It proves nothing beyond the user name; each
// side takes the other's id as stated.
//
//   client: SSH_MSG_USERAUTH_REQUEST ... method name, ClientAuthMessage (to the end)
//           (proves_key set when "publickey" follows)
//   server: 60, ServerAuthMessage (to the end), then SUCCESS; or FAILURE

// The client half, for one attempt.
class client_id_exchange_t final : public zt::ssh::userauth::client::auth_method_t {
public:
  // The server's stated id is written to *server_id. With proves_key the
  // request says that the client proves a key after the exchange; without
  // it the bytes are those of a client that proves none.
  client_id_exchange_t(node_id_t own_id, node_id_t* server_id, bool proves_key = false);

  const std::string& name() const override;
  void write_request(delegate_t& delegate, std::string& payload) override;
  // The server's message 60; anything else, or an undecodable id, ends the
  // connection. A stated id of 0 fails the attempt with "Bad node ID".
  void on_packet(const char* data, std::size_t size) override;

private:
  node_id_t own_id_;
  node_id_t* server_id_;
  bool proves_key_;
  delegate_t* delegate_ = nullptr;
};

// The server half, made for one request. Its verdict always follows a turn of
// the event loop and is dropped once the method is gone.
class server_id_exchange_t final : public zt::ssh::userauth::server::auth_method_t,
                                   private vx::util::callback_wrapper_t {
public:
  // The client's stated id is written to *client_id when accepted, and
  // whether it says it proves a key next to *proves_key, if given.
  server_id_exchange_t(boost::asio::io_context& io_context, node_id_t own_id, node_id_t* client_id,
                       bool* proves_key = nullptr);

  // Undecodable bytes end the connection; another user than the node user, or
  // the id 0, is refused as a failed attempt.
  void start(delegate_t* delegate, const char* data, std::size_t size) override;
  // Nothing further is expected within the method.
  void on_packet(const char* data, std::size_t size) override;

private:
  boost::asio::io_context& io_context_;
  node_id_t own_id_;
  node_id_t* client_id_;
  bool* proves_key_;
  delegate_t* delegate_ = nullptr;
};

}  // namespace vx::link
