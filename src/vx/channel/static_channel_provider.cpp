/*
 * Answers each channel request with a connection attempt to one stored endpoint. get_channel
 * passes the opener's outcome on in one of two forms: an exception with a null stream, or a null
 * exception with the stream.
 */
#include "vx/channel/static_channel_provider.hpp"

#include <utility>

namespace vx::channel {

static_channel_provider_t::static_channel_provider_t(boost::asio::io_context& io, link::node_connector_t& connector,
                                                     link::link_store_t& store, const channel_type_t& type,
                                                     const boost::asio::ip::tcp::endpoint& endpoint)
    : opener_(io, connector, store, type), endpoint_(endpoint) {}

static_channel_provider_t::~static_channel_provider_t() = default;

void static_channel_provider_t::get_channel(callback_t callback) {
  // The completion reads opener_ and endpoint_ through this, so it must not run once the provider
  // is destroyed.
  opener_.open(endpoint_, *this, nullptr,
               [this, callback = std::move(callback)](std::optional<channel_opener_t::failure_t> failure,
                                                      std::unique_ptr<io::message_stream_t> stream) {
                 if (failure) return callback(std::make_exception_ptr(opener_.error(endpoint_, *failure)), nullptr);
                 callback(nullptr, std::move(stream));
               });
}

}  // namespace vx::channel
