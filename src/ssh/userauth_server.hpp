#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/transport_layer.hpp"

namespace zt::ssh::userauth::server {

// What one request is about; a request naming another context while a
// method runs drops that method.
struct auth_context_t {
  std::string user;
  std::string service;
  std::string method;

  bool operator==(const auth_context_t&) const = default;
};

// One authentication method as the server runs it, made per request by the
// application's method factory.
class auth_method_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    virtual const std::string& session_id() = 0;
    virtual const std::string& user_name() = 0;
    virtual const std::string& service_name() = 0;
    virtual void request_packet() = 0;
    virtual void send_packet(std::string payload) = 0;
    // The method's verdict; the method is released afterwards.
    virtual void auth_method_done(bool ok) = 0;
    // Ends the attempt and the connection with the error.
    virtual void fail(const zt::ssh::exception_t& error) = 0;
  };

  virtual ~auth_method_t() = default;
  // The method-specific bytes of the request that created the method.
  virtual void start(delegate_t* delegate, const char* data, std::size_t size) = 0;
  // The method-specific bytes of a further request in the same context, or
  // the body of another userauth message after its number.
  virtual void on_packet(const char* data, std::size_t size) = 0;
};

class auth_method_factory_t {
public:
  virtual ~auth_method_factory_t() = default;
  // Null when the pair is not registered.
  virtual std::unique_ptr<auth_method_t> create(const std::string& method, const std::string& service) = 0;
  // What a FAILURE offers the client.
  virtual std::vector<std::string> method_names() const = 0;
};

class auth_method_factory_impl_t : public auth_method_factory_t {
public:
  using maker_t = std::function<std::unique_ptr<auth_method_t>()>;

  std::unique_ptr<auth_method_t> create(const std::string& method, const std::string& service) override;
  // Every listed entry in table order; a method registered for two services twice.
  std::vector<std::string> method_names() const override;

  // A pair registered already keeps its first maker.
  void add_method(const std::string& method, const std::string& service, maker_t maker);
  // Usable, but never offered in a FAILURE.
  void add_unlisted_method(const std::string& method, const std::string& service, maker_t maker);

private:
  // Keyed (method, service): ordered by method name first.
  using table_t = std::map<std::pair<std::string, std::string>, maker_t>;
  table_t listed_;
  table_t unlisted_;
};

// The server side of RFC 4252. Every policy decision belongs to the
// application's delegate; exactly one of on_failure, on_success and on_error
// ends each attempt.
class auth_t : public transport::transport_layer_t::delegate_t, private auth_method_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    virtual auth_method_factory_t& method_factory() = 0;
    // Asked when a request names another context while a method runs; true
    // refuses the request as a failed attempt.
    virtual bool reject_context_change(const auth_context_t& current, const std::string& new_user) = 0;
    // FAILURE was sent; call start again with the transport to go on.
    virtual void on_failure(const auth_context_t& context, bool partial_success,
                            std::unique_ptr<transport::transport_layer_t> transport) = 0;
    // Asked when a method succeeded; true answers FAILURE with partial success.
    virtual bool need_more_methods(const auth_context_t& context) = 0;
    virtual void on_success(const auth_context_t& context, std::unique_ptr<transport::transport_layer_t> transport) = 0;
    // The transport is gone.
    virtual void on_error(const boost::system::error_code& error) = 0;
  };

  explicit auth_t(boost::asio::io_context& io_context);
  ~auth_t() override;
  auth_t(const auth_t&) = delete;
  auth_t& operator=(const auth_t&) = delete;

  // Waits for the next SSH_MSG_USERAUTH_REQUEST.
  void start(std::unique_ptr<transport::transport_layer_t> transport, delegate_t* delegate);

  // Drops further requests once authentication has succeeded, until the
  // first message of the next service arrives.
  static transport::transport_layer_t::message_filter_t after_success_filter(
      transport::transport_layer_t& transport);

  // transport_layer_t::delegate_t
  void on_packet(const char* payload, std::size_t size) override;
  void on_error(const zt::ssh::exception_t& error) override;

private:
  // auth_method_t::delegate_t
  const std::string& session_id() override;
  const std::string& user_name() override { return context_.user; }
  const std::string& service_name() override { return context_.service; }
  void request_packet() override;
  void send_packet(std::string payload) override;
  void auth_method_done(bool ok) override;
  void fail(const zt::ssh::exception_t& error) override;

  void on_request(const char* payload, std::size_t size);
  void end_with_failure(const auth_context_t& context, bool partial_success);
  void end_with_error(const boost::system::error_code& error);
  template <class T>
  void release_later(std::unique_ptr<T> object);

  boost::asio::io_context& io_context_;
  delegate_t* delegate_ = nullptr;
  std::unique_ptr<transport::transport_layer_t> transport_;
  auth_context_t context_;
  std::unique_ptr<auth_method_t> method_;
};

}  // namespace zt::ssh::userauth::server
