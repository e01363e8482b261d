#pragma once

#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "io/callback_wrapper.hpp"
#include "list.pb.h"
#include "vx/channel/url/client_ipc.hpp"

namespace vx::io {
class message_stream_t;
}

namespace vx::lindle {
class lindle_t;
}

namespace vx::channel::url {

// The serving side of the URL channel: one client per channel that a peer
// node opened, each answering its checks through the node's Lindle client.
class clients_t {
public:
  using signal_t = boost::signals2::signal_type<
      void(), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

  // One peer's channel. Lives until the channel fails, a message is rejected,
  // or the set is cleared or destroyed.
  class client_t : public client_ipc_t::delegate_t, public util::callback_wrapper_t {
  public:
    using position_t = std::list<std::unique_ptr<client_t>>::iterator;

    client_t(clients_t& owner, position_t position, std::unique_ptr<io::message_stream_t> stream, std::string name);
    ~client_t() override;

    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

  private:
    // client_ipc_t::delegate_t
    void on_check_url_received(CheckUrl check) override;
    void on_error(std::exception_ptr error) override;

    void on_checked(std::uint32_t serial, std::exception_ptr error, const google::protobuf::RepeatedField<int>& categories,
                    const std::string& legal_url);

    clients_t& owner_;
    position_t position_;
    client_ipc_t ipc_;
  };

  // The Lindle client must outlive the set. Everything runs on `io`, which
  // the channels' streams already carry.
  clients_t(boost::asio::io_context& io, vx::lindle::lindle_t& lindle);
  // Destroys the clients without firing client_gone.
  ~clients_t();

  clients_t(const clients_t&) = delete;
  clients_t& operator=(const clients_t&) = delete;

  // The channel starts being read at once; `name` begins every log line of it.
  void add(std::unique_ptr<io::message_stream_t> stream, const std::string& name);
  // Fires client_gone once per client, then closes them all.
  void clear();
  std::size_t size() const { return clients_.size(); }

  // Fired once for each client that ends, through a failure or clear().
  signal_t client_gone;

private:
  vx::lindle::lindle_t& lindle_;
  std::list<std::unique_ptr<client_t>> clients_;
};

// The text of an address as the URL channel carries it (4 or 16 bytes in
// network order): dotted decimal or the standard IPv6 form. Nothing for any
// other length.
std::optional<std::string> address_text(const std::string& bytes);

}  // namespace vx::channel::url
