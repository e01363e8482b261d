#pragma once

// A peer link that keeps a serving node's URL channel full of checks, as
// hostile sources do in the flood tests and benches.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "integration/peer_links.hpp"
#include "url_channel.pb.h"
#include "vx/channel/url/channel_type.hpp"

namespace vx::test {

// What every flooding link keeps under way, sent and not answered: far more
// than the node lets a source hold.
inline constexpr std::size_t checks_under_way = 8192;
// Sent again each time this many answers came back.
inline constexpr std::size_t refill = 256;

struct flood_counts_t {
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> errors{0};
  // Links lost, and flooding again over a new link.
  std::atomic<std::size_t> relinked{0};
};

// One link holding one URL channel that it keeps full of checks of 100-byte
// URLs.
class flood_link_t : public sourced_link_t {
public:
  flood_link_t(boost::asio::io_context& io, std::shared_ptr<const vx::link::client_credentials_t> credentials,
               flood_counts_t& counts)
      : sourced_link_t(io, std::move(credentials), channel::url::channel_type), io_(io), counts_(counts)
  {
  }

  // Opens the link and its channel; flood() fills it.
  void start(const boost::asio::ip::address& source, const boost::asio::ip::tcp::endpoint& endpoint) { open_channel(source, endpoint, false); }
  // The same, filling the channel as soon as it is open.
  void start_flooding(const boost::asio::ip::address& source, const boost::asio::ip::tcp::endpoint& endpoint)
  {
    open_channel(source, endpoint, true);
  }

  // Fills the channel, once open, and keeps it full.
  void flood()
  {
    if (!stream_) return;
    send(checks_under_way);
    receive();
  }

private:
  void open_channel(const boost::asio::ip::address& source, const boost::asio::ip::tcp::endpoint& endpoint, bool flood_at_once)
  {
    source_ = source;
    endpoint_ = endpoint;
    open(source, endpoint, [this, flood_at_once](std::unique_ptr<io::message_stream_t> stream) {
      if (!stream) {
        ++counts_.refused;
        return;
      }
      stream_ = std::move(stream);
      ++counts_.opened;
      if (flood_at_once) flood();
    });
  }

  void send(std::size_t count)
  {
    auto messages = std::make_shared<std::vector<std::string>>();
    std::list<boost::asio::const_buffer> buffers;
    messages->reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
      channel::url::ClientMessage message;
      auto* check = message.mutable_check_url();
      check->set_serial(++serial_);
      std::string url = "http://flood.example/" + std::to_string(serial_) + "/";
      url.resize(100, 'f');
      check->set_url(url);
      messages->push_back(message.SerializeAsString());
      buffers.push_back(boost::asio::buffer(messages->back()));
    }
    stream_->send(std::move(buffers), wrap([messages](std::exception_ptr) {}));
  }

  void receive()
  {
    stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer data) {
      if (error) return relink();
      channel::url::UplinkMessage answer;
      if (answer.ParseFromArray(data.data(), static_cast<int>(data.size())) && answer.has_error()) ++counts_.errors;
      ++counts_.answered;
      if (++since_refill_ == refill) {
        since_refill_ = 0;
        send(refill);
      }
      receive();
    }));
  }

  // The node ends a link it hears nothing from for 4 s: on a loaded machine
  // this thread may be kept from running that long. The flood goes on over a
  // new link (none once the node has stopped).
  void relink()
  {
    boost::asio::post(io_, wrap([this] {
      stream_.reset();
      ++counts_.relinked;
      open(source_, endpoint_, [this](std::unique_ptr<io::message_stream_t> stream) {
        if (!stream) return;
        stream_ = std::move(stream);
        since_refill_ = 0;
        flood();
      });
    }));
  }

  boost::asio::io_context& io_;
  flood_counts_t& counts_;
  boost::asio::ip::address source_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::unique_ptr<io::message_stream_t> stream_;
  std::uint32_t serial_ = 0;
  std::size_t since_refill_ = 0;
};

}  // namespace vx::test
