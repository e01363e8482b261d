// What a local URL-check client sends to the Lindle adaptor, any bytes in any
// frames: each frame a 2-byte length and that many bytes. The first byte says
// whether the node has an uplink (whose channel fails at once) or none.
//
// Every answer repeats the serial of a request the client sent, none is
// answered twice, every request before the first bad message is answered
// (with a failure code: the uplink never answers here), and a bad message
// ends the client once, with nothing after it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/stubs/logging.h>

#include "adaptor/lindle/clients.hpp"
#include "lindle_client_ipc.pb.h"
#include "support/fake_message_stream.hpp"
#include "support/fuzz_input.hpp"
#include "vx/channel/unreachable_provider.hpp"  // tests/vx/channel
#include "vx/channel/url/uplink.hpp"

namespace {

using vx::channel::test::unreachable_provider_t;
using vx::test::fake_message_stream_t;
using vx::test::fuzz_input_t;

// The serials of the requests the adaptor takes, up to the first it must
// refuse; whether there was one.
struct expected_t {
  std::map<std::uint32_t, int> serials;
  std::size_t requests = 0;
  bool refused = false;
};

expected_t expected(const std::vector<std::string>& frames)
{
  expected_t e;
  for (const auto& frame : frames) {
    lq::ClientMessage message;
    if (!message.ParseFromString(frame) || message.tag() != lq::ClientMessage::CHECK_URL_REQUEST ||
        !message.has_serial() || (!message.has_raw_url() && !message.has_decoded_url())) {
      e.refused = true;
      break;
    }
    ++e.serials[message.serial()];
    ++e.requests;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static const google::protobuf::LogSilencer quiet;
  if (size == 0 || size > 8192) return 0;
  fuzz_input_t input(data, size);
  const bool with_uplink = input.byte() & 1;
  auto frames = input.frames();

  boost::asio::io_context io;
  vx::channel::url::uplink_t uplink(io);
  if (with_uplink) uplink.set_provider(std::make_unique<unreachable_provider_t>(io));
  vx::adaptor::lindle::clients_t clients(uplink);
  int gone = 0;
  clients.client_gone.connect([&gone] { ++gone; });
  auto stream = std::make_unique<fake_message_stream_t>(io.get_executor());
  auto script = stream->script();
  for (const auto& frame : frames) script->push_message(frame);
  clients.add(std::move(stream), "Lindle adaptor client 0", vx::share::party_t::uid(0));
  io.run();

  auto e = expected(frames);
  if (e.refused != (gone == 1) || gone > 1) std::abort();
  if (e.refused != (clients.size() == 0)) std::abort();
  std::size_t answers = 0;
  for (const auto& call : script->sends())
    for (const auto& frame : call) {
      lq::ServerMessage answer;
      if (!answer.ParseFromString(frame) || !answer.has_serial() || !answer.has_url_result()) std::abort();
      const auto code = answer.url_result().error();
      if (code == 0 || answer.url_result().categories_size() != 0) std::abort();
      if (e.serials[answer.serial()]-- <= 0) std::abort();
      ++answers;
    }
  // A client still there has every request answered; one that was ended
  // gets nothing more once it is gone.
  if (!e.refused && answers != e.requests) std::abort();
  return 0;
}
