#pragma once

// A channel provider whose requests the test answers by hand, for the tests
// of the requesting sides.

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/fake_message_stream.hpp"
#include "vx/channel/channel_provider.hpp"

namespace vx::channel::test {

// What a provider was asked; shared, so the test still sees it once the
// uplink has destroyed the provider.
struct provider_record_t {
  std::vector<channel_provider_t::callback_t> requests;
  bool destroyed = false;
};

class fake_provider_t : public channel_provider_t {
public:
  explicit fake_provider_t(std::shared_ptr<provider_record_t> record) : record_(std::move(record)) {}
  ~fake_provider_t() override { record_->destroyed = true; }
  void get_channel(callback_t callback) override { record_->requests.push_back(std::move(callback)); }

private:
  std::shared_ptr<provider_record_t> record_;
};

// Answers request `index` with a fresh scripted channel, in a later turn.
inline std::shared_ptr<vx::test::fake_message_stream_t::script_t> give_channel(boost::asio::io_context& io,
                                                                               provider_record_t& record,
                                                                               std::size_t index = 0) {
  auto stream = std::make_unique<vx::test::fake_message_stream_t>(io.get_executor());
  auto script = stream->script();
  auto callback = std::move(record.requests.at(index));
  boost::asio::post(io, [callback = std::move(callback), stream = std::move(stream)]() mutable {
    callback(nullptr, std::move(stream));
  });
  return script;
}

// Answers request `index` with `error`, in a later turn.
inline void refuse_channel(boost::asio::io_context& io, provider_record_t& record, std::exception_ptr error,
                           std::size_t index = 0) {
  auto callback = std::move(record.requests.at(index));
  boost::asio::post(io, [callback = std::move(callback), error] { callback(error, nullptr); });
}

}  // namespace vx::channel::test
