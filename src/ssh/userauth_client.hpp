#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/transport_layer.hpp"

namespace zt::ssh::userauth::client {

// One authentication method as the client runs it; the library has "none"
// and "publickey" (userauth_client_methods.hpp), applications add their own.
class auth_method_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    virtual const std::string& session_id() = 0;
    virtual const std::string& user_name() = 0;
    virtual const std::string& service_name() = 0;
    // A complete message payload; held back while a key exchange runs.
    virtual void send_packet(std::string payload) = 0;
    // Ends the attempt as aborted; the transport comes back.
    virtual void abort() = 0;
    // Ends the attempt and the connection with the error.
    virtual void fail(const zt::ssh::exception_t& error) = 0;
  };

  virtual ~auth_method_t() = default;
  // The method name sent in the request.
  virtual const std::string& name() const = 0;
  // Keeps the delegate and appends the method-specific request fields.
  virtual void write_request(delegate_t& delegate, std::string& payload) = 0;
  // A whole userauth message other than FAILURE, SUCCESS and BANNER.
  virtual void on_packet(const char* data, std::size_t size) = 0;
};

// Runs one authentication attempt at a time; the caller chooses the methods.
class auth_t : public transport::transport_layer_t::delegate_t, private auth_method_t::delegate_t {
public:
  enum auth_result_t : int {
    succeeded = 0,
    partially_succeeded = 1,  // the server accepted the method but wants more
    failed = 2,
    aborted = 3,  // the method gave up without a protocol failure
  };

  // The transport comes back except with an error.
  using completion_t = std::function<void(const boost::system::error_code& error, auth_result_t result,
                                          std::set<std::string> can_continue,
                                          std::unique_ptr<transport::transport_layer_t> transport)>;

  explicit auth_t(boost::asio::io_context& io_context);
  ~auth_t() override;
  auth_t(const auth_t&) = delete;
  auth_t& operator=(const auth_t&) = delete;

  // Starts one attempt; call again with the transport handed back and the next method.
  void authenticate(std::unique_ptr<transport::transport_layer_t> transport, std::unique_ptr<auth_method_t> method,
                    std::string user, std::string service, completion_t completion);

  // transport_layer_t::delegate_t
  void on_packet(const char* payload, std::size_t size) override;
  void on_error(const zt::ssh::exception_t& error) override;

private:
  // auth_method_t::delegate_t
  const std::string& session_id() override;
  const std::string& user_name() override { return user_; }
  const std::string& service_name() override { return service_; }
  void send_packet(std::string payload) override;
  void abort() override;
  void fail(const zt::ssh::exception_t& error) override;

  void complete(const boost::system::error_code& error, auth_result_t result, std::set<std::string> can_continue,
                std::unique_ptr<transport::transport_layer_t> transport);
  template <class T>
  void release_later(std::unique_ptr<T> object);

  boost::asio::io_context& io_context_;
  std::string user_;
  std::string service_;
  std::unique_ptr<transport::transport_layer_t> transport_;
  std::unique_ptr<auth_method_t> method_;
  completion_t completion_;
};

}  // namespace zt::ssh::userauth::client
