#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "io/length_prefixed_message_stream.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/engine/serving/clients.hpp"

namespace vx::channel::engine::test {

// Each channel request is answered with one end of a fresh socket pair; the
// serving side gets the other end as a peer's channel. `requests`, when
// given, counts how often a channel was needed.
class paired_provider_t : public channel_provider_t {
public:
  paired_provider_t(boost::asio::io_context& io, clients_t& clients, int* requests = nullptr)
      : io_(io), clients_(clients), requests_(requests) {}

  void get_channel(callback_t callback) override {
    if (requests_ != nullptr) ++*requests_;
    boost::asio::local::stream_protocol::socket ours(io_), theirs(io_);
    boost::asio::local::connect_pair(ours, theirs);
    clients_.add(io::make_length_prefixed_stream(std::move(theirs)), "ENGINE channel client 0000000A peer");
    auto stream = std::make_shared<std::unique_ptr<io::message_stream_t>>(
        io::make_length_prefixed_stream(std::move(ours)));
    boost::asio::post(io_, [callback = std::move(callback), stream] { callback(nullptr, std::move(*stream)); });
  }

private:
  boost::asio::io_context& io_;
  clients_t& clients_;
  int* requests_;
};

}  // namespace vx::channel::engine::test
