// Arbitrary messages from OrsaD, cut into frames by 2-byte lengths, through
// the codec and the tie while requests of every kind wait: whatever arrives
// either answers a request or ends the link through the owner, never more.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/orsad_tie.hpp"
#include "support/fake_message_stream.hpp"

namespace {

struct owner_t : vx::orsad::tie_t::delegate_t {
  void on_error(std::exception_ptr) override { ++errors; }
  int errors = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  boost::asio::io_context io;
  auto stream = std::make_unique<vx::test::fake_message_stream_t>(io.get_executor());
  auto script = stream->script();
  owner_t owner;
  vx::orsad::tie_t tie(owner, std::move(stream));

  int answered = 0;
  auto on_path = [&](std::exception_ptr, const std::string&) { ++answered; };
  for (int i = 0; i < 2; ++i) {
    tie.get_config([&](unsigned, const zt::VexaDConfig&) { ++answered; });
    tie.get_pellow(on_path);
    tie.get_ql(on_path);
    tie.get_lindle(on_path);
  }
  int records = 0;
  tie.connect_app_info([&](const zt::AppInfo& info) {
    ++records;
    switch (static_cast<int>(info.app())) {
    case 60: case 100: case 200: case 300: case 400:
      std::abort();  // filtered components must never be delivered
    }
  });

  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    script->push_message(std::string(reinterpret_cast<const char*>(data + at + 2), length));
    at += 2 + length;
  }
  io.run();
  if (owner.errors > 1 || answered > 8)
    std::abort();
  return 0;
}
