// What a peer node sends on a URL channel, any bytes in any frames, to either
// side. The first byte picks the side and a number of checks; then come
// frames, each a 2-byte length and that many bytes, and the channel ends.
//
// Requesting side: the checks made before the channel came complete exactly
// once each. Serving side: every answer repeats the serial of a check the peer
// sent, and no check is answered twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lindle/lindle.hpp"
#include "support/fake_message_stream.hpp"
#include "url_channel.pb.h"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/url/clients.hpp"
#include "vx/channel/url/uplink.hpp"

namespace {

using vx::test::fake_message_stream_t;

std::unique_ptr<fake_message_stream_t> scripted(boost::asio::io_context& io, const std::vector<std::string>& frames)
{
  auto stream = std::make_unique<fake_message_stream_t>(io.get_executor());
  for (const auto& frame : frames) stream->script()->push_message(frame);
  stream->script()->push_error(std::make_exception_ptr(std::runtime_error("End of file")));
  return stream;
}

class provider_t : public vx::channel::channel_provider_t {
public:
  provider_t(boost::asio::io_context& io, std::vector<std::string> frames) : io_(io), frames_(std::move(frames)) {}

  void get_channel(callback_t callback) override
  {
    boost::asio::post(io_, [this, callback = std::move(callback)] {
      callback(nullptr, scripted(io_, used_ ? std::vector<std::string>{} : frames_));
      used_ = true;
    });
  }

private:
  boost::asio::io_context& io_;
  std::vector<std::string> frames_;
  bool used_ = false;
};

void requesting_side(std::size_t checks, std::vector<std::string> frames)
{
  boost::asio::io_context io;
  vx::channel::url::uplink_t uplink(io);
  uplink.set_provider(std::make_unique<provider_t>(io, std::move(frames)));
  std::vector<int> completions(checks, 0);
  const google::protobuf::RepeatedPtrField<std::string> addresses;
  const auto owner = std::make_shared<const int>(0);
  for (std::size_t i = 0; i < checks; ++i)
    uplink.check_url("http://x/", addresses, {vx::share::party_t::uid(0), owner},
                     [&completions, i](std::exception_ptr, std::uint32_t, std::string) { ++completions[i]; });
  io.run();
  for (const int n : completions)
    if (n != 1) std::abort();
}

// Lindle cannot be reached: every check the serving side takes is answered
// with an error at once.
class no_lindle_t : public vx::lindle::lindle_t::link_provider_t {
public:
  explicit no_lindle_t(boost::asio::io_context& io) : io_(io) {}
  void get_lindle_link(callback_t callback) override
  {
    boost::asio::post(io_, [callback = std::move(callback)] {
      callback(std::make_exception_ptr(std::runtime_error("no Lindle")), nullptr);
    });
  }

private:
  boost::asio::io_context& io_;
};

void serving_side(const std::vector<std::string>& frames)
{
  boost::asio::io_context io;
  no_lindle_t provider(io);
  vx::lindle::lindle_t lindle(io, provider);
  vx::channel::url::clients_t clients(io, lindle);
  auto stream = scripted(io, frames);
  auto script = stream->script();
  clients.add(std::move(stream), "URL channel client fuzz", vx::share::party_t::link(1));
  io.run();
  if (clients.size() != 0) std::abort();  // the channel ended, so did its client

  // Which serials the peer sent, as the serving side could read them.
  std::map<std::uint32_t, int> asked;
  for (const auto& frame : frames) {
    vx::channel::url::ClientMessage message;
    if (!message.ParseFromString(frame) || !message.has_check_url()) break;
    ++asked[message.check_url().serial()];
  }
  for (const auto& call : script->sends())
    for (const auto& frame : call) {
      vx::channel::url::UplinkMessage answer;
      if (!answer.ParseFromString(frame)) std::abort();
      const std::uint32_t serial = answer.has_error() ? answer.error().serial() : answer.url_result().serial();
      if (asked[serial]-- <= 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0 || size > 8192) return 0;
  std::vector<std::string> frames;
  for (std::size_t at = 1; at + 2 <= size;) {
    const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    const std::size_t take = std::min(length, size - at);
    frames.emplace_back(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }
  if (data[0] & 0x80)
    serving_side(frames);
  else
    requesting_side(data[0] % 16, std::move(frames));
  return 0;
}
