// Arbitrary bytes from a peer, arriving in arbitrary pieces, through the framed
// stream and an IPC link whose codec echoes every message and may destroy the
// link while it handles one. The messages must be exactly the frames a plain
// reading of the bytes finds, the failure the one that reading predicts, and
// the echoes a prefix of the messages in order.
//
// Input: [flags] [destroy at] [number of read limits] [read limits...] [peer bytes...]

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cf/exception.hpp"
#include "io/ipc_link.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "support/faulty_socket.hpp"
#include "support/socket_pair.hpp"

namespace {

using faulty_stream_t = vx::io::length_prefixed_message_stream_t<vx::test::faulty_socket_t>;

struct frames_t {
  std::vector<std::string> messages;
  std::string end;  // "" for a clean end of data, else the error's text
};

// The frames as the format defines them, read without any stream.
frames_t read_frames(const std::string& bytes) {
  frames_t result;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    const std::uint32_t length = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
    if (length > vx::io::max_message_size) {
      result.end = "Received message size is too big: " + std::to_string(length);
      return result;
    }
    if (bytes.size() - at - 4 < length) break;
    result.messages.push_back(bytes.substr(at + 4, length));
    at += 4 + length;
  }
  return result;
}

struct codec_t : vx::io::ipc_link_t::delegate_t {
  std::unique_ptr<vx::io::ipc_link_t> link;
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  bool echo = false;
  std::size_t destroy_at = 0;  // 0: never

  void on_message(const void* data, std::uint32_t size) override {
    if (!errors.empty() || !link) std::abort();
    messages.emplace_back(static_cast<const char*>(data), size);
    if (echo) {
      auto copy = std::make_unique<std::uint8_t[]>(size);
      if (size != 0) std::memcpy(copy.get(), data, size);
      link->send(std::move(copy), size);
    }
    if (messages.size() == destroy_at) link.reset();
  }

  void on_error(std::exception_ptr error) override {
    if (!errors.empty() || !link) std::abort();
    const auto code = vx::util::error_code_of(error);
    errors.push_back(code && *code == boost::asio::error::eof ? "" : vx::util::exception_text(error));
    link.reset();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  codec_t codec;
  codec.echo = (flags & 1) != 0;
  codec.destroy_at = (flags & 2) != 0 ? data[1] % 8 + 1 : 0;
  const std::size_t limits = data[2] % 8;
  std::size_t at = 3;
  auto plan = std::make_shared<vx::test::fault_plan_t>();
  for (std::size_t i = 0; i < limits && at < size; ++i) plan->read_sizes.push_back(data[at++]);
  const std::string bytes(reinterpret_cast<const char*>(data) + at, size - at);
  const std::size_t cut = (flags >> 2) % 8 == 0 ? 0 : bytes.size() * ((flags >> 2) % 8) / 8;

  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  codec.link = std::make_unique<vx::io::ipc_link_t>(
      codec, std::make_unique<faulty_stream_t>(vx::test::faulty_socket_t(std::move(pair.near), plan)));
  pair.deliver(bytes, {cut});
  pair.shutdown_far();
  io.restart();
  io.run();
  if (codec.link) std::abort();  // the link always ends: by its codec, or at the end of the data

  const frames_t expected = read_frames(bytes);
  if (codec.destroy_at != 0 && codec.destroy_at <= expected.messages.size()) {
    if (!codec.errors.empty()) std::abort();
    if (codec.messages != std::vector<std::string>(expected.messages.begin(), expected.messages.begin() + codec.destroy_at)) std::abort();
  } else {
    if (codec.messages != expected.messages) std::abort();
    if (codec.errors != std::vector<std::string>{expected.end}) std::abort();
  }

  // The link and its socket are gone, so far reads whatever was written, then the end.
  const frames_t echoed = read_frames(pair.read_far_until_eof());
  if (!echoed.end.empty() || echoed.messages.size() > codec.messages.size()) std::abort();
  if (!codec.echo && !echoed.messages.empty()) std::abort();
  for (std::size_t i = 0; i < echoed.messages.size(); ++i) {
    if (echoed.messages[i] != codec.messages[i]) std::abort();
  }
  return 0;
}
