#pragma once

// Links from one loopback source, a key of their own each, that each open
// as many channels of one type as they are told to.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cf/exception.hpp"
#include "integration/peer_links.hpp"
#include "io/message_stream.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/link/node_id.hpp"

namespace vx::test {

// The first channel to open is the one that sends and reads; the others
// stay idle. On a thread and event loop of their own; the counts are read
// from the test's thread.
class channel_holder_t {
public:
  channel_holder_t(unsigned short port, const std::string& source, const channel::channel_type_t& type)
      : endpoint_(boost::asio::ip::address_v4::loopback(), port),
        source_(boost::asio::ip::make_address(source)),
        type_(type)
  {
  }

  ~channel_holder_t() { close_all(); }

  channel_holder_t(const channel_holder_t&) = delete;
  channel_holder_t& operator=(const channel_holder_t&) = delete;

  // `count` more links as node `id`, each opening `per_link` channels.
  void open(vx::link::node_id_t id, std::size_t count, std::size_t per_link)
  {
    asked_ += count * per_link;
    auto keys = keys_of_one_modulus(count);
    thread_.post([this, id, keys, per_link] {
      for (const auto& key : keys) links_.emplace_back(thread_.io(), id, key, *this).start(per_link);
    });
  }

  // `per_link` more channels on each of `count` links, from the `first`th
  // opened on.
  void open_more(std::size_t first, std::size_t count, std::size_t per_link)
  {
    asked_ += count * per_link;
    thread_.post([this, first, count, per_link] {
      auto link = std::next(links_.begin(), static_cast<std::ptrdiff_t>(first));
      for (std::size_t n = 0; n < count; ++n, ++link) link->open_more(per_link);
    });
  }

  bool settled() const { return opened_ + refused_ == asked_; }
  std::size_t asked() const { return asked_; }
  std::size_t opened() const { return opened_; }
  std::size_t refused() const { return refused_; }
  // Channels that ended while their links were up (the node closed them);
  // counted only with watch_ends set before the first open.
  std::size_t ended() const { return ended_; }
  bool watch_ends = false;

  // Links that are up, and the text of the last refusal each heard.
  struct links_seen_t {
    std::size_t up = 0;
    std::vector<std::string> refusals;
  };
  links_seen_t links_seen()
  {
    std::promise<links_seen_t> seen;
    thread_.post([this, &seen] {
      links_seen_t result;
      for (auto& link : links_) {
        result.up += link.linked() ? 1 : 0;
        if (const auto refusal = link.last_refusal()) result.refusals.push_back(util::exception_text(refusal));
      }
      seen.set_value(std::move(result));
    });
    return seen.get_future().get();
  }

  // On the sending channel, in one go.
  void send(const std::vector<std::string>& frames)
  {
    thread_.post([this, frames = std::make_shared<std::vector<std::string>>(frames)] {
      if (sender_ == nullptr) return;
      std::list<boost::asio::const_buffer> buffers;
      for (const auto& frame : *frames) buffers.push_back(boost::asio::buffer(frame));
      sender_->send(std::move(buffers), [frames](std::exception_ptr) {});
    });
  }

  // Every link goes in one turn of the loop, as a peer's process ends.
  void close_all()
  {
    thread_.stop([this] {
      closing_ = true;
      sender_ = nullptr;
      links_.clear();
    });
  }

  // What the sending channel receives, message by message; set before the
  // first open.
  std::function<void(boost::asio::const_buffer)> on_message;

private:
  class holding_link_t : public sourced_link_t {
  public:
    holding_link_t(boost::asio::io_context& io, vx::link::node_id_t id, const peer_key_t& key,
                   channel_holder_t& holder)
        : sourced_link_t(io, peer_credentials(id, key), holder.type_), holder_(holder)
    {
    }

    void start(std::size_t per_link)
    {
      open(holder_.source_, holder_.endpoint_, [this, per_link](std::unique_ptr<io::message_stream_t> stream) {
        if (!stream) {
          holder_.refused_ += per_link;
          return;
        }
        keep(std::move(stream));
        open_more(per_link - 1);
      });
    }

    void open_more(std::size_t count)
    {
      for (std::size_t more = 0; more < count; ++more)
        open_another([this](std::unique_ptr<io::message_stream_t> another) {
          if (!another) {
            ++holder_.refused_;
            return;
          }
          keep(std::move(another));
        });
    }

  private:
    void keep(std::unique_ptr<io::message_stream_t> stream)
    {
      io::message_stream_t& kept = *streams_.emplace_back(std::move(stream));
      ++holder_.opened_;
      if (holder_.sender_ == nullptr) {
        holder_.sender_ = &kept;
        holder_.receive();
        return;
      }
      if (holder_.watch_ends) holder_.watch(kept);
    }

    channel_holder_t& holder_;
    // Before the link's store goes with the base.
    std::vector<std::unique_ptr<io::message_stream_t>> streams_;
  };

  // An idle channel reads only to hear of its end; what the loop runs once
  // the links are gone touches none of them.
  void watch(io::message_stream_t& stream)
  {
    stream.receive([this, &stream](std::exception_ptr error, boost::asio::const_buffer) {
      if (!error) return watch(stream);
      if (!closing_) ++ended_;
    });
  }

  void receive()
  {
    sender_->receive([this](std::exception_ptr error, boost::asio::const_buffer data) {
      if (sender_ == nullptr) return;
      if (error) {
        if (watch_ends && !closing_) ++ended_;
        return;
      }
      if (on_message) on_message(data);
      receive();
    });
  }

  boost::asio::ip::tcp::endpoint endpoint_;
  boost::asio::ip::address source_;
  const channel::channel_type_t& type_;
  std::atomic<std::size_t> asked_{0};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::size_t> ended_{0};
  // The test drops the links: what ends then is no news.
  bool closing_ = false;
  peer_thread_t thread_;
  std::list<holding_link_t> links_;
  io::message_stream_t* sender_ = nullptr;
};

}  // namespace vx::test
