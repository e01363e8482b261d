#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/buffer.hpp>

namespace zt::ssh {
class exception_t;
}

namespace zt::ssh::transport {

// What the services of a connection (service request, user authentication,
// connection layer) see of it once the version exchange is over. Ownership
// passes from service to service; each makes itself the service delegate.
class transport_layer_t {
public:
  enum message_treatment_t : int {
    process = 0,
    filter_out = 1,
  };

  // Sees every received payload first; any answer but filter_out lets it through.
  using message_filter_t = std::function<message_treatment_t(boost::asio::const_buffer)>;

  // Lets everything through; a new layer starts with a copy of it.
  static const message_filter_t default_message_filter;

  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    // The payload is valid only until on_packet returns.
    virtual void on_packet(const char* payload, std::size_t size) = 0;
    virtual void on_kex_done() {}
    virtual void on_error(const zt::ssh::exception_t& error) = 0;
    virtual void on_output_drained() {}
  };

  virtual ~transport_layer_t() = default;

  virtual void set_service_delegate(delegate_t* delegate) = 0;
  // The exchange hash of the first key exchange.
  virtual const std::string& session_id() const = 0;
  // Held back while a key exchange runs, then sent in order.
  virtual void send(std::string payload) = 0;
  // Like send, for payloads that carry secrets: the caller's bytes are wiped
  // once the layer has taken its copy.
  virtual void send_sensitive(std::string& payload) = 0;
  // Lets exactly one more service message through.
  virtual void request_packet() = 0;
  virtual void set_message_filter(message_filter_t filter) = 0;
  // Sends SSH_MSG_DISCONNECT and closes; nothing arrives afterwards.
  virtual void disconnect(std::uint32_t reason, const std::string& description) = 0;
};

}  // namespace zt::ssh::transport
