#pragma once

// Links from one loopback source whose ENGINE channels each hold a frame
// partly sent: a length that announces a large message, then as much of the
// frame as the node's windows let through, short of its end. A link_t sends
// only whole messages, so these links are made of the SSH library's own
// pieces, as the client handshake makes a link: the transport as the
// client, the node authentication, then a bare connection layer, whose
// channels take raw bytes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "integration/peer_links.hpp"
#include "io/callback_wrapper.hpp"
#include "ssh/channel.hpp"
#include "ssh/channel_params.hpp"
#include "ssh/connection.hpp"
#include "ssh/error.hpp"
#include "ssh/socket_impl.hpp"
#include "ssh/transport_layer_creator.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/link/client_auth.hpp"
#include "vx/link/client_handshake.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/peer_channels.hpp"

namespace vx::test {

// On a thread and event loop of its own; the counts are read from the
// test's thread. Every channel writes the same `frame`, which stays with
// the caller: one buffer however many channels hold it.
class frame_holder_t {
public:
  using clock_type = std::chrono::steady_clock;

  frame_holder_t(unsigned short port, const std::string& source, std::size_t per_link, const std::string& frame)
      : endpoint_(boost::asio::ip::address_v4::loopback(), port),
        source_(boost::asio::ip::make_address(source)),
        per_link_(per_link),
        frame_(frame)
  {
  }

  ~frame_holder_t() { close_all(); }

  frame_holder_t(const frame_holder_t&) = delete;
  frame_holder_t& operator=(const frame_holder_t&) = delete;

  // `count` more links as node `id`, a key of their own each.
  void open(vx::link::node_id_t id, std::size_t count)
  {
    asked_ += count * per_link_;
    auto keys = keys_of_one_modulus(count);
    thread_.post([this, id, keys] {
      for (const auto& key : keys) links_.emplace_back(*this, id, key).start();
    });
  }

  bool settled() const { return opened_ + refused_ == asked_; }
  std::size_t asked() const { return asked_; }
  std::size_t opened() const { return opened_; }
  // Channels the node refused, and those of links it refused.
  std::size_t refused() const { return refused_; }
  std::size_t per_link() const { return per_link_; }
  // Bytes written on all channels together.
  std::size_t written() const { return written_; }
  // Channels that wrote all of the frame.
  std::size_t frames_written() const { return frames_written_; }
  // Channels the node closed while their links were up, and of those the
  // ones that had not written all of the frame.
  std::size_t ended() const { return ended_; }
  std::size_t ended_unwritten() const { return ended_unwritten_; }
  // Links the node dropped while they held channels.
  std::size_t links_dropped() const { return links_dropped_; }

  // Of the channels the node closed, in seconds: the least and the most
  // time from the start of the write that carried their last byte to their
  // close. No byte of it could reach the node before that start.
  struct quiet_t {
    double least = 0;
    double most = 0;
  };
  quiet_t quiet_before_end() const
  {
    std::lock_guard lock(mutex_);
    return quiet_;
  }

  // Every link goes in one turn of the loop, as a peer's process ends.
  void close_all()
  {
    thread_.stop([this] {
      closing_ = true;
      links_.clear();
    });
  }

private:
  class frame_link_t : public util::callback_wrapper_t,
                       private zt::ssh::connection::connection_t::delegate_t {
  public:
    frame_link_t(frame_holder_t& holder, vx::link::node_id_t id, const peer_key_t& key)
        : holder_(holder),
          io_(holder.thread_.io()),
          credentials_(peer_credentials(id, key)),
          server_id_(std::make_shared<vx::link::node_id_t>()),
          socket_(io_),
          creator_(io_)
    {
    }

    frame_link_t(const frame_link_t&) = delete;
    frame_link_t& operator=(const frame_link_t&) = delete;

    void start()
    {
      boost::system::error_code error;
      socket_.open(holder_.endpoint_.protocol(), error);
      if (!error) socket_.bind(boost::asio::ip::tcp::endpoint(holder_.source_, 0), error);
      if (error) return boost::asio::post(io_, wrap([this] { fail(); }));
      socket_.async_connect(holder_.endpoint_, wrap([this](const boost::system::error_code& e) {
                              if (e) return fail();
                              on_connected();
                            }));
    }

  private:
    // One channel and how far it has written the frame.
    struct held_channel_t : zt::ssh::connection::channel_t::delegate_t {
      explicit held_channel_t(frame_link_t& link) : link(link) {}

      void on_request(const std::string&, const char*, std::size_t, std::function<void(bool)> reply) override
      {
        if (reply) reply(false);
      }
      void on_finished(const boost::system::error_code& error) override { link.on_channel_end(*this, error); }

      frame_link_t& link;
      std::unique_ptr<zt::ssh::connection::channel_t> channel;
      std::size_t sent = 0;
      // The start of the write that carried the last byte sent.
      clock_type::time_point last_sent_from;
      bool ended = false;
    };

    void on_connected()
    {
      // The client's side of the node handshake, as the node connector runs it.
      const auto credentials = [record = credentials_] { return record; };
      creator_.create_transport_layer(
          std::make_unique<zt::ssh::io::socket_impl_t>(
              std::make_unique<boost::asio::ip::tcp::socket>(std::move(socket_))),
          zt::ssh::transport::role_t::client,
          [&io = io_, credentials, server_id = std::weak_ptr<vx::link::node_id_t>(server_id_)] {
            return vx::link::make_algo_factory(io, credentials, server_id);
          },
          wrap([this](const zt::ssh::exception_t* error,
                      std::unique_ptr<zt::ssh::transport::transport_layer_t> transport) {
            if (error != nullptr) return fail();
            authenticate(std::move(transport));
          }));
    }

    void authenticate(std::unique_ptr<zt::ssh::transport::transport_layer_t> transport)
    {
      auth_ = vx::link::client_auth_t(
          io_, {credentials_->node_id, credentials_->rsa_key}, std::move(transport),
          wrap([this](std::exception_ptr error, vx::link::node_id_t,
                      std::unique_ptr<zt::ssh::transport::transport_layer_t> authenticated) {
            if (error) return fail();
            connection_ = std::make_unique<zt::ssh::connection::connection_t>(io_, std::move(authenticated));
            connection_->start(this);
            open_channels();
          }));
    }

    void open_channels()
    {
      const channel::channel_type_t& type = channel::engine::channel_type();
      for (std::size_t n = 0; n < holder_.per_link_; ++n) {
        ++pending_;
        connection_->open_channel(
            {type.name, channel::make_client_properties(type),
             zt::ssh::connection::channel_params_t(vx::link::idle_window,
                                                   zt::ssh::connection::channel_params_t::default_max_packet)},
            wrap([this](unsigned reason, std::string, boost::asio::const_buffer,
                        std::unique_ptr<zt::ssh::connection::channel_t> channel) {
              --pending_;
              if (reason != 0 || !channel) {
                ++holder_.refused_;
                return;
              }
              ++holder_.opened_;
              held_channel_t& held = channels_.emplace_back(*this);
              held.channel = std::move(channel);
              held.channel->set_delegate(&held);
              write(held);
            }));
      }
    }

    // As much of the frame as the node's window lets through, one packet's
    // worth a write, until it is all written or the channel ends.
    void write(held_channel_t& held)
    {
      const std::string& frame = holder_.frame_;
      const auto from = clock_type::now();
      held.channel->async_write_some(
          {boost::asio::buffer(frame.data() + held.sent, frame.size() - held.sent)},
          wrap([this, &held, from](const boost::system::error_code& error, std::size_t count) {
            // Its end comes through on_finished.
            if (error) return;
            held.sent += count;
            held.last_sent_from = from;
            holder_.written_ += count;
            if (held.sent < holder_.frame_.size()) return write(held);
            ++holder_.frames_written_;
          }));
    }

    void on_channel_end(held_channel_t& held, const boost::system::error_code& error)
    {
      if (std::exchange(held.ended, true) || holder_.closing_) return;
      // The node closed this channel alone; a connection that ends finishes
      // its channels with its own error.
      if (error != zt::ssh::make_error_code(zt::ssh::channel_closed)) return;
      if (held.sent < holder_.frame_.size()) ++holder_.ended_unwritten_;
      holder_.note_end(clock_type::now() - held.last_sent_from);
    }

    // A step before the channels failed: the node refused the link.
    void fail() { holder_.refused_ += holder_.per_link_; }

    // connection_t::delegate_t
    void on_channel_request(const std::string&, boost::asio::const_buffer,
                            zt::ssh::connection::connection_t::channel_reply_t reply) override
    {
      boost::asio::post(io_, [reply = std::move(reply)] {
        reply(zt::ssh::open_administratively_prohibited, std::string(), std::string(), {});
      });
    }
    // The node's keep-alive probes: any answer is one.
    void on_global_request(const std::string&, boost::asio::const_buffer,
                           zt::ssh::connection::connection_t::global_reply_t reply) override
    {
      boost::asio::post(io_, [reply = std::move(reply)] { reply(false, std::string()); });
    }
    void on_output_drained() override {}
    void on_error(const boost::system::error_code&) override
    {
      // The opens still under way are dropped with the connection.
      holder_.refused_ += std::exchange(pending_, 0);
      // A link that holds no channel is refused past its source's share
      // once its key is proved, or closed once idle for a while.
      if (!holder_.closing_ && !channels_.empty()) ++holder_.links_dropped_;
    }

    frame_holder_t& holder_;
    boost::asio::io_context& io_;
    std::shared_ptr<const vx::link::client_credentials_t> credentials_;
    // Written by the host key's trust during key exchange.
    std::shared_ptr<vx::link::node_id_t> server_id_;
    boost::asio::ip::tcp::socket socket_;
    zt::ssh::transport::transport_layer_creator_t creator_;
    vx::link::client_auth_t auth_;
    std::unique_ptr<zt::ssh::connection::connection_t> connection_;
    std::size_t pending_ = 0;
    // Before the connection goes, so that it finishes none of them.
    std::list<held_channel_t> channels_;
  };

  void note_end(clock_type::duration quiet)
  {
    const double seconds = std::chrono::duration<double>(quiet).count();
    std::lock_guard lock(mutex_);
    quiet_.least = ended_ == 0 ? seconds : std::min(quiet_.least, seconds);
    quiet_.most = std::max(quiet_.most, seconds);
    ++ended_;
  }

  boost::asio::ip::tcp::endpoint endpoint_;
  boost::asio::ip::address source_;
  const std::size_t per_link_;
  const std::string& frame_;
  std::atomic<std::size_t> asked_{0};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::size_t> written_{0};
  std::atomic<std::size_t> frames_written_{0};
  std::atomic<std::size_t> ended_{0};
  std::atomic<std::size_t> ended_unwritten_{0};
  std::atomic<std::size_t> links_dropped_{0};
  mutable std::mutex mutex_;
  quiet_t quiet_;
  // The test drops the links: what ends then is no news.
  bool closing_ = false;
  peer_thread_t thread_;
  std::list<frame_link_t> links_;
};

}  // namespace vx::test
