/*
 * Passes channel requests to the current provider, one at a time, and posts a failure for callers
 * that have none. Both kinds of handler are wrapped, so replacing the provider silences them
 * together.
 */
#include "vx/channel/channel_source.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace vx::channel {

channel_source_t::channel_source_t(boost::asio::io_context& io) : io_(io) {}

channel_source_t::~channel_source_t() = default;

void channel_source_t::set_provider(std::unique_ptr<channel_provider_t> provider) {
  // Dropped first: an old provider that answers its running request while it
  // goes must find that answer dropped.
  drop_handlers();
  // The dropped handler would have cleared this flag; left set, it would make request() ignore
  // calls to the new provider.
  requesting_ = false;
  provider_ = std::move(provider);
}

void channel_source_t::request(channel_provider_t::callback_t callback) {
  if (requesting_) return;
  requesting_ = true;
  provider_->get_channel(wrap([this, callback = std::move(callback)](std::exception_ptr error,
                                                                     std::unique_ptr<io::message_stream_t> stream) {
    // Cleared before the callback runs, so that the callback can ask again at once.
    requesting_ = false;
    callback(std::move(error), std::move(stream));
  }));
}

void channel_source_t::post_no_uplink(std::function<void(std::exception_ptr)> fail) {
  boost::asio::post(io_, wrap([fail = std::move(fail)] { fail(no_uplink()); }));
}

std::exception_ptr channel_source_t::no_uplink() {
  return std::make_exception_ptr(channel_provider_t::error_t("No uplink configured"));
}

}  // namespace vx::channel
