// What a local scan-engine client sends to the Quillon adaptor, any bytes in
// any frames: each frame a 2-byte length and that many bytes. The first byte
// says whether the node has an uplink (whose channel fails at once) or none.
// Scans never ask for cures here, and absolute paths are moved under a
// folder that does not exist: the paths are the fuzzer's.
//
// Every answer repeats the serial of a request the client sent, with the
// answer kind of that request, none is answered twice; a client that sent
// nothing wrong has every request answered; a bad message ends the client
// once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/stubs/logging.h>

#include "adaptor/ql/clients.hpp"
#include "ql_client_ipc.pb.h"
#include "support/fake_message_stream.hpp"
#include "support/fuzz_input.hpp"
#include "vx/channel/engine/requesting/remote_scanner.hpp"
#include "vx/channel/engine/requesting/uplink.hpp"
#include "vx/channel/unreachable_provider.hpp"  // tests/vx/channel

namespace {

using vx::channel::test::unreachable_provider_t;
using vx::test::fake_message_stream_t;
using vx::test::fuzz_input_t;

struct expected_t {
  // (serial, answer tag) -> requests
  std::map<std::pair<std::uint32_t, int>, int> requests;
  std::size_t count = 0;
  bool refused = false;
};

// Takes the frames as the adaptor will read them, with cures switched off.
expected_t expected(std::vector<std::string>& frames)
{
  expected_t e;
  for (auto& frame : frames) {
    ::ql::ClientMessage message;
    if (!message.ParseFromString(frame)) {
      e.refused = true;
      break;
    }
    if (message.has_scan_file_request()) {
      auto* request = message.mutable_scan_file_request();
      request->clear_cure();
      // Nothing of this host is opened: no device, no pipe.
      if (!request->path().empty() && request->path()[0] == '/') request->set_path("/nonexistent" + request->path());
      frame = message.SerializePartialAsString();
    }
    switch (message.tag()) {
    case ::ql::ClientMessage::SCAN_FILE_REQUEST:
      if (!message.has_serial() || !message.has_scan_file_request()) e.refused = true;
      else ++e.requests[{message.serial(), ::ql::ServerMessage::SCAN_FILE_RESULT}];
      break;
    case ::ql::ClientMessage::SCAN_BOOT_REQUEST:
      if (!message.has_serial() || !message.has_scan_boot_request()) e.refused = true;
      else ++e.requests[{message.serial(), ::ql::ServerMessage::SCAN_BOOT_RESULT}];
      break;
    case ::ql::ClientMessage::SUBSCRIBE_INFO:
    case ::ql::ClientMessage::UNSUBSCRIBE_INFO:
      continue;
    default:
      e.refused = true;
    }
    if (e.refused) break;
    ++e.count;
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
  auto e = expected(frames);

  boost::asio::io_context io;
  vx::channel::engine::uplink_t uplink(io);
  if (with_uplink) uplink.set_provider(std::make_unique<unreachable_provider_t>(io));
  vx::channel::engine::remote_scanner_t scanner(io, uplink, "/nonexistent");
  {
    vx::adaptor::ql::clients_t clients(scanner);
    int gone = 0;
    clients.client_gone.connect([&gone] { ++gone; });
    auto stream = std::make_unique<fake_message_stream_t>(io.get_executor());
    auto script = stream->script();
    for (const auto& frame : frames) script->push_message(frame);
    clients.add(std::move(stream), "QL adaptor client 0");
    io.run();

    if (e.refused != (gone == 1) || gone > 1) std::abort();
    if (e.refused != (clients.size() == 0)) std::abort();
    std::size_t answers = 0;
    for (const auto& call : script->sends())
      for (const auto& frame : call) {
        ::ql::ServerMessage answer;
        if (!answer.ParseFromString(frame) || !answer.has_serial() || !answer.has_scan_report()) std::abort();
        if (!answer.scan_report().has_error()) std::abort();
        if (e.requests[{answer.serial(), answer.tag()}]-- <= 0) std::abort();
        ++answers;
      }
    if (!e.refused && answers != e.count) std::abort();
  }
  if (!scanner.scans().empty()) std::abort();
  return 0;
}
