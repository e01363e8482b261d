#pragma once

#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"
#include "util/service.hpp"
#include "vx/channel/channel_acceptor.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/link/link_store.hpp"

namespace vx::service {
class link_store_t;
}  // namespace vx::service

namespace vx::testbed {

// Test only: a channel service that serves the echo channel on every node
// link and sends each message back on the channel it came from. Logs at
// Notice with the prefix "Echo: ".
class echo_t : public vx::util::service_t,
               private vx::channel::channel_acceptor_t::delegate_t,
               private vx::util::callback_wrapper_t {
public:
  static const vx::channel::channel_type_t type;

  echo_t(boost::asio::io_context& io, vx::service::link_store_t& links);
  ~echo_t() override;

  // The first configuration starts it; later ones change nothing.
  void reload() override;

private:
  // One accepted channel.
  class client_t : private vx::util::callback_wrapper_t {
  public:
    client_t(echo_t* owner, std::string name, std::unique_ptr<vx::io::message_stream_t> stream);

    void start(std::list<client_t>::iterator position);

  private:
    void do_receive();
    void on_received(std::exception_ptr error, boost::asio::const_buffer message);
    void on_sent(std::exception_ptr error);
    void fail(std::exception_ptr error);

    echo_t* owner_;
    std::list<client_t>::iterator position_;
    std::string name_;
    std::unique_ptr<vx::io::message_stream_t> stream_;
    std::string message_;
  };

  void on_channel_client(vx::link::link_store_t::position_t link,
                         std::unique_ptr<vx::io::message_stream_t> stream) override;

  boost::asio::io_context& io_;
  vx::service::link_store_t& links_;
  std::list<client_t> clients_;
  // Last, so it goes first: no channel arrives while the clients go.
  std::optional<vx::channel::channel_acceptor_t> acceptor_;
};

}  // namespace vx::testbed
