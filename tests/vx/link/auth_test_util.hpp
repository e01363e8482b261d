#pragma once

// Scripted ends for user-authentication tests: a client that runs chosen
// methods one attempt at a time, a method that sends chosen bytes, and the
// outcome records of the node link layer's authentications.

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/exception.hpp"
#include "ssh/transport_layer.hpp"
#include "ssh/userauth_client.hpp"
#include "vx/link/node_id.hpp"

namespace vx::link::test {

namespace client = zt::ssh::userauth::client;

// The name of the nodes' authentication method on the wire.
inline const std::string method = "vexad-id-exchange@vexad.invalid";
using transport_ptr = std::unique_ptr<zt::ssh::transport::transport_layer_t>;

// Sends the given method-specific bytes under any method name; whatever the
// server answers besides SUCCESS and FAILURE is recorded.
class raw_method_t final : public client::auth_method_t {
public:
  raw_method_t(std::string name, std::string bytes) : name_(std::move(name)), bytes_(std::move(bytes)) {}
  const std::string& name() const override { return name_; }
  void write_request(delegate_t&, std::string& payload) override { payload += bytes_; }
  void on_packet(const char* data, std::size_t size) override { received.emplace_back(data, size); }

  std::vector<std::string> received;

private:
  std::string name_;
  std::string bytes_;
};

// One attempt of the SSH client authentication and how it ended.
struct attempt_t {
  bool done = false;
  boost::system::error_code error;
  client::auth_t::auth_result_t result = client::auth_t::failed;
  std::set<std::string> can_continue;
  transport_ptr transport;
};

inline void run_attempt(client::auth_t& authentication, transport_ptr transport,
                        std::unique_ptr<client::auth_method_t> method, attempt_t& outcome,
                        const std::string& user = "kolbe", const std::string& service = "ssh-connection") {
  outcome = attempt_t{};
  authentication.authenticate(std::move(transport), std::move(method), user, service,
                              [&outcome](const boost::system::error_code& error, client::auth_t::auth_result_t result,
                                         std::set<std::string> can_continue, transport_ptr transport) {
                                outcome.done = true;
                                outcome.error = error;
                                outcome.result = result;
                                outcome.can_continue = std::move(can_continue);
                                outcome.transport = std::move(transport);
                              });
}

// What a node link layer authentication handed to its done callback.
struct auth_outcome_t {
  int calls = 0;
  std::exception_ptr error;
  node_id_t id;
  transport_ptr transport;

  std::string what() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::optional<boost::system::error_code> code() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code();
    } catch (...) {
    }
    return std::nullopt;
  }

  auto recorder() {
    return [this](std::exception_ptr e, node_id_t peer, transport_ptr t) {
      ++calls;
      error = std::move(e);
      id = peer;
      transport = std::move(t);
    };
  }
};

}  // namespace vx::link::test
