#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>

#include "ssh/transport_layer.hpp"

namespace zt::ssh::transport {

// SSH_MSG_SERVICE_REQUEST and SSH_MSG_SERVICE_ACCEPT (RFC 4253 section 10).
std::string build_service_request(const std::string& service);
std::string build_service_accept(const std::string& service);

// The server side: waits for SSH_MSG_SERVICE_REQUEST naming one of the
// acceptable services and answers SSH_MSG_SERVICE_ACCEPT.
class service_acceptor_t : public transport_layer_t::delegate_t {
public:
  // The transport comes back with errors too; the service name only on success.
  using completion_t =
      std::function<void(const exception_t* error, std::string service, std::unique_ptr<transport_layer_t>)>;

  service_acceptor_t() = default;
  service_acceptor_t(const service_acceptor_t&) = delete;
  service_acceptor_t& operator=(const service_acceptor_t&) = delete;

  void accept(std::unique_ptr<transport_layer_t> transport, std::set<std::string> services, completion_t completion);

  void on_packet(const char* payload, std::size_t size) override;
  void on_error(const zt::ssh::exception_t& error) override;

private:
  std::unique_ptr<transport_layer_t> transport_;
  std::set<std::string> services_;
  completion_t completion_;
};

// The client side: sends SSH_MSG_SERVICE_REQUEST and waits for the accept.
class service_requestor_t : public transport_layer_t::delegate_t {
public:
  using completion_t = std::function<void(const exception_t* error, std::unique_ptr<transport_layer_t>)>;

  // The transport layer of a failed request is destroyed from this io_context.
  explicit service_requestor_t(boost::asio::io_context& io_context) : io_context_(io_context) {}
  service_requestor_t(const service_requestor_t&) = delete;
  service_requestor_t& operator=(const service_requestor_t&) = delete;

  void request(std::unique_ptr<transport_layer_t> transport, const std::string& service, completion_t completion);

  void on_packet(const char* payload, std::size_t size) override;
  void on_error(const zt::ssh::exception_t& error) override;

private:
  boost::asio::io_context& io_context_;
  std::unique_ptr<transport_layer_t> transport_;
  std::string service_;
  completion_t completion_;
};

}  // namespace zt::ssh::transport
