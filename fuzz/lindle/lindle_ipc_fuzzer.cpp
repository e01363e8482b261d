// What the Lindle service sends back, any bytes in any frames, to a client
// with checks in progress: every check completes exactly once, whatever comes.
// Input: the number of checks (first byte, up to 15), then frames, each a
// 2-byte length and that many bytes; the connection then ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lindle/lindle.hpp"
#include "support/fake_message_stream.hpp"

namespace {

using vx::test::fake_message_stream_t;

class provider_t : public vx::lindle::lindle_t::link_provider_t {
public:
  provider_t(boost::asio::io_context& io, std::vector<std::string> frames) : io_(io), frames_(std::move(frames)) {}

  void get_lindle_link(callback_t callback) override
  {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    auto script = stream->script();
    // Only the first connection hears the input; later ones end at once.
    if (!used_)
      for (const auto& frame : frames_) script->push_message(frame);
    used_ = true;
    script->push_error(std::make_exception_ptr(std::runtime_error("End of file")));
    boost::asio::post(io_, [callback = std::move(callback), stream = std::move(stream)]() mutable {
      callback(nullptr, std::move(stream));
    });
  }

private:
  boost::asio::io_context& io_;
  std::vector<std::string> frames_;
  bool used_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0 || size > 8192) return 0;
  const std::size_t checks = data[0] % 16;
  std::vector<std::string> frames;
  for (std::size_t at = 1; at + 2 <= size;) {
    const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    const std::size_t take = std::min(length, size - at);
    frames.emplace_back(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }

  boost::asio::io_context io;
  provider_t provider(io, std::move(frames));
  vx::lindle::lindle_t client(io, provider);
  std::vector<int> completions(checks, 0);
  zt::IPAddressList addresses;
  for (std::size_t i = 0; i < checks; ++i)
    client.check("http://x/", addresses,
                 [&completions, i](std::exception_ptr, google::protobuf::RepeatedField<int>, std::string) {
                   ++completions[i];
                 },
                 vx::share::party_t::link(1));
  io.run();
  for (const int n : completions)
    if (n != 1) std::abort();
  return 0;
}
