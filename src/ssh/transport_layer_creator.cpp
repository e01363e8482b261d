/*
 * Drives a connected socket through the opening stages of a connection, each started from the
 * callback of the one before. on_version_exchange builds the layer with this object as its
 * delegate, on_kex_done hands it to the acceptor or the requestor according to the role, and
 * on_service ends the run. Every outcome goes through complete, which empties the stored callback,
 * so a later report finds nothing to call. A failed layer may still be on the call stack, so it is
 * destroyed from a posted handler.
 */
#include "ssh/transport_layer_creator.hpp"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/kex_impl.hpp"
#include "ssh/log.hpp"
#include "ssh/timer_impl.hpp"
#include "ssh/transport_impl.hpp"

namespace zt::ssh::transport {

transport_layer_creator_t::transport_layer_creator_t(boost::asio::io_context& io_context)
    : io_context_(io_context), requestor_(io_context) {}

transport_layer_creator_t::~transport_layer_creator_t() = default;

void transport_layer_creator_t::create_transport_layer(std::unique_ptr<io::socket_t> socket, role_t role,
                                                       std::unique_ptr<algo_factory_t> factory,
                                                       completion_t completion) {
  // std::function needs a copyable callable, so the factory moves into a shared_ptr that the
  // lambda can capture.
  std::shared_ptr<algo_factory_t> shared(std::move(factory));
  create_transport_layer(
      std::move(socket), role, [shared] { return shared; }, std::move(completion));
}

void transport_layer_creator_t::create_transport_layer(std::unique_ptr<io::socket_t> socket, role_t role,
                                                       algo_factory_getter_t getter, completion_t completion) {
  completion_ = std::move(completion);
  role_ = role;
  getter_ = std::move(getter);
  buffered_io_ = std::make_shared<io::buffered_io_t>(io_context_, std::move(socket), input_buffer_size_);
  // Attached before the version exchange starts, so that its bytes are counted too. The move
  // empties the member: another run needs its own meter.
  if (output_meter_) buffered_io_->set_output_meter(std::move(output_meter_));
  version_exchange_.start(buffered_io_, role_ == role_t::server,
                          [this](const boost::system::error_code& error, std::string local_id, std::string remote_id) {
                            on_version_exchange(error, std::move(local_id), std::move(remote_id));
                          });
}

void transport_layer_creator_t::on_version_exchange(const boost::system::error_code& error, std::string local_id,
                                                    std::string remote_id) {
  // The creator gives up its reference here; on success the transport receives one of its own
  // below.
  std::shared_ptr<io::buffered_io_t> buffered_io = std::move(buffered_io_);
  if (error) {
    log(log_transport, 1, transport_prefix, "version exchange failed: ", error.message());
    buffered_io->stop();
    const exception_t failure(error, disconnect_protocol_error, std::string());
    complete(&failure, nullptr);
    return;
  }
  log(log_transport, 2, transport_prefix, "remote version: ", peer(remote_id));
  std::unique_ptr<transport_layer_t> layer;
  try {
    auto transport = std::make_unique<transport_impl_t>(buffered_io, nullptr);
    auto kex = std::make_unique<kex_impl_t>(io_context_, std::move(getter_), role_ == role_t::server,
                                            std::move(local_id), std::move(remote_id));
    auto timer = std::make_unique<io::timer_impl_t>(io_context_);
    layer = std::make_unique<transport_layer_impl_t>(io_context_, this, std::move(transport), std::move(kex),
                                                     std::move(timer), rekey_limits_);
  } catch (const exception_t& failure) {
    buffered_io->stop();
    complete(&failure, nullptr);
    return;
  } catch (const std::exception& failure) {
    buffered_io->stop();
    const exception_t wrapped = exception_t::protocol_error(failure.what(), "Transport layer");
    complete(&wrapped, nullptr);
    return;
  }
  // The first key exchange may already have failed inside the constructor.
  if (!completion_) {
    // on_error then ran while transport_layer_ was still empty, so the failed layer has to be
    // released here.
    release_later(std::move(layer));
    return;
  }
  // Stays here until on_kex_done passes it on or on_error releases it.
  transport_layer_ = std::move(layer);
}

void transport_layer_creator_t::on_kex_done() {
  // Ownership leaves the member before the request starts; the layer comes back through
  // on_service.
  std::unique_ptr<transport_layer_t> layer = std::move(transport_layer_);
  if (!layer) return;
  if (role_ == role_t::server) {
    acceptor_.accept(std::move(layer), {service_name_},
                     [this](const exception_t* error, std::string, std::unique_ptr<transport_layer_t> transport) {
                       on_service(error, std::move(transport));
                     });
  } else {
    requestor_.request(std::move(layer), service_name_,
                       [this](const exception_t* error, std::unique_ptr<transport_layer_t> transport) {
                         on_service(error, std::move(transport));
                       });
  }
}

void transport_layer_creator_t::on_service(const exception_t* error, std::unique_ptr<transport_layer_t> transport) {
  if (error != nullptr) {
    // The transport layer reports the failure from inside its own call.
    release_later(std::move(transport));
    complete(error, nullptr);
    return;
  }
  complete(nullptr, std::move(transport));
}

void transport_layer_creator_t::on_error(const zt::ssh::exception_t& error) {
  // The member is null when the layer's constructor reports the error; release_later accepts that.
  release_later(std::move(transport_layer_));
  complete(&error, nullptr);
}

void transport_layer_creator_t::complete(const exception_t* error, std::unique_ptr<transport_layer_t> transport) {
  // Emptied before the call, so the callback runs at most once per run. on_version_exchange also
  // reads the empty member as a sign that the attempt has already failed.
  completion_t completion = std::exchange(completion_, nullptr);
  if (completion) completion(error, std::move(transport));
}

void transport_layer_creator_t::release_later(std::unique_ptr<transport_layer_t> transport) {
  // The handler's body is empty: it only owns the layer, which is destroyed along with it after
  // the current call has unwound.
  if (transport) boost::asio::post(io_context_, [transport = std::move(transport)] {});
}

}  // namespace zt::ssh::transport
