// What an uplink node controls: the bodies it sends on a FILE channel. They go
// through the requesting side's codec into the uplink object, which serves
// chunk requests from three offered files and hands verdicts to their
// waiters, who may offer a file again. No chunk outside an offered file may
// ever be read; every waiter must be called exactly once by the time the
// channel has ended; nothing may leave the event loop.
//
// Input: [flags] then bodies, each as [length] [bytes...].

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/stubs/logging.h>

#include "support/fake_message_stream.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/file/uplink.hpp"

namespace {

using namespace vx::channel::file;

// Hands out one scripted stream, the fuzzer's; any later request fails.
class provider_t : public vx::channel::channel_provider_t {
public:
  explicit provider_t(boost::asio::io_context& io) : io_(io) {}

  void get_channel(callback_t callback) override
  {
    std::unique_ptr<vx::io::message_stream_t> stream;
    std::exception_ptr error;
    if (first_) {
      auto fake = std::make_unique<vx::test::fake_message_stream_t>(io_.get_executor());
      script = fake->script();
      stream = std::move(fake);
      first_ = false;
    } else {
      error = std::make_exception_ptr(error_t("Cannot connect to the fuzzer twice"));
    }
    auto holder = std::make_shared<std::unique_ptr<vx::io::message_stream_t>>(std::move(stream));
    boost::asio::post(io_, [callback, error, holder] { callback(error, std::move(*holder)); });
  }

  std::shared_ptr<vx::test::fake_message_stream_t::script_t> script;

private:
  boost::asio::io_context& io_;
  bool first_ = true;
};

// A file of `size` bytes (its content: repeated 'x') that refuses to be read
// when told so.
struct source_t : chunk_provider_t {
  source_t(boost::asio::io_context& io, std::uint64_t size, bool refuse) : io(io), size(size), refuse(refuse) {}

  void get_chunk(std::uint64_t offset, std::uint64_t length, callback_t callback) override
  {
    if (offset > size || length > size - offset || length > uplink_t::max_chunk_size) std::abort();
    // Large but allowed ranges are answered without their bytes: the
    // fuzzer is after the requesting side's logic, not memory.
    std::exception_ptr error;
    if (refuse || length > 65536) error = std::make_exception_ptr(std::runtime_error("cannot read file"));
    std::string data = error ? std::string() : std::string(length, 'x');
    boost::asio::post(io, [callback, error, data] { callback(error, data); });
  }

  boost::asio::io_context& io;
  std::uint64_t size;
  bool refuse;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1) return 0;
  static const google::protobuf::LogSilencer quiet;
  const std::uint8_t flags = data[0];
  boost::asio::io_context io;
  int offers = 0;
  int calls = 0;
  {
    uplink_t uplink(io);
    auto provider = std::make_unique<provider_t>(io);
    provider_t& p = *provider;
    uplink.set_provider(std::move(provider));

    source_t a(io, flags & 0x0f, (flags & 0x10) != 0);
    source_t b(io, 0, false);
    source_t c(io, std::numeric_limits<std::uint64_t>::max(), false);
    int again = (flags & 0x20) != 0 ? 2 : 0;
    std::function<void(std::exception_ptr, verdict_t)> waiter;
    waiter = [&](std::exception_ptr error, verdict_t) {
      ++calls;
      // Offered again from inside an answer, while the channel is open.
      if (!error && again-- > 0) {
        ++offers;
        uplink.assist("a", a.size, &a, waiter);
      }
    };
    for (auto* s : {&a, &b, &c}) {
      const std::string sha1 = s == &a ? "a" : s == &b ? "b" : "c";
      ++offers;
      uplink.assist(sha1, s->size, s, waiter);
    }
    ++offers;
    uplink.assist("a", a.size, &a, waiter);
    io.poll();
    io.restart();
    if (!p.script) std::abort();

    for (std::size_t at = 1; at < size;) {
      const std::size_t wanted = data[at++];
      const std::size_t length = std::min(wanted, size - at);
      p.script->push_message(std::string(reinterpret_cast<const char*>(data) + at, length));
      at += length;
    }
    p.script->push_error(std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)));
    io.run();
    if (!uplink.interests().empty()) std::abort();
  }
  if (calls != offers) std::abort();
  return 0;
}
