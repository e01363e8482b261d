#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/algo_factory.hpp"
#include "ssh/buffered_io.hpp"
#include "ssh/service_request.hpp"
#include "ssh/socket.hpp"
#include "ssh/transport_layer.hpp"
#include "ssh/transport_layer_impl.hpp"
#include "ssh/version_exchange.hpp"

namespace zt::ssh::transport {

enum class role_t : int {
  client = 0,  // the connecting end
  server = 1,  // the accepting end
};

// Turns a connected socket into a transport layer ready for user
// authentication: version exchange, the first key exchange and the
// "ssh-userauth" service request. One creator serves one connection;
// destroying it abandons the attempt and closes the connection.
class transport_layer_creator_t : public transport_layer_t::delegate_t {
public:
  // Asked at the start of every key exchange, the first and each rekey.
  using algo_factory_getter_t = std::function<std::shared_ptr<algo_factory_t>()>;
  // Called exactly once: (null, the transport layer) or (the error, null).
  using completion_t = std::function<void(const exception_t* error, std::unique_ptr<transport_layer_t>)>;

  static constexpr std::size_t default_input_buffer_size = 0x10000;

  explicit transport_layer_creator_t(boost::asio::io_context& io_context);
  ~transport_layer_creator_t() override;
  transport_layer_creator_t(const transport_layer_creator_t&) = delete;
  transport_layer_creator_t& operator=(const transport_layer_creator_t&) = delete;

  // Each applies to the next create_transport_layer.
  void set_input_buffer_size(std::size_t size) { input_buffer_size_ = size; }
  void set_service_name(const std::string& name) { service_name_ = name; }
  void set_rekey_limits(const rekey_limits_t& limits) { rekey_limits_ = limits; }
  // Counts the connection's output from its first byte (buffered_io_t).
  void set_output_meter(std::shared_ptr<io::output_meter_t> meter) { output_meter_ = std::move(meter); }

  // Returns at once; the completion reports the outcome from the io_context.
  void create_transport_layer(std::unique_ptr<io::socket_t> socket, role_t role, algo_factory_getter_t getter,
                              completion_t completion);
  // The same factory serves every key exchange.
  void create_transport_layer(std::unique_ptr<io::socket_t> socket, role_t role,
                              std::unique_ptr<algo_factory_t> factory, completion_t completion);

  // transport_layer_t::delegate_t, while the first key exchange runs
  void on_packet(const char*, std::size_t) override {}
  void on_kex_done() override;
  void on_error(const zt::ssh::exception_t& error) override;

private:
  void on_version_exchange(const boost::system::error_code& error, std::string local_id, std::string remote_id);
  void on_service(const exception_t* error, std::unique_ptr<transport_layer_t> transport);
  void complete(const exception_t* error, std::unique_ptr<transport_layer_t> transport);
  void release_later(std::unique_ptr<transport_layer_t> transport);

  // Members are destroyed bottom-up: the service request and the version
  // exchange first, then the transport layer (which says goodbye to the peer).
  boost::asio::io_context& io_context_;
  std::size_t input_buffer_size_ = default_input_buffer_size;
  rekey_limits_t rekey_limits_;
  std::string service_name_ = "ssh-userauth";
  role_t role_ = role_t::client;
  algo_factory_getter_t getter_;
  std::shared_ptr<io::output_meter_t> output_meter_;
  completion_t completion_;
  std::shared_ptr<io::buffered_io_t> buffered_io_;
  std::unique_ptr<transport_layer_t> transport_layer_;
  version_exchange_t version_exchange_;
  service_acceptor_t acceptor_;
  service_requestor_t requestor_;
};

}  // namespace zt::ssh::transport
