// What the Pellow service controls: the bodies it sends. They reach the
// Pellow codec and client, which hold a few jobs (some scanning, some asking
// for their data) whose owners may release jobs and open new ones when told
// of a failure. Nothing may leave the event loop: a body the codec rejects
// ends the link and its jobs only. Every body the codec accepts must survive
// a second round; every job fails at most once, and once the link is gone no
// job is left without one.
//
// Input: [flags] then bodies, each as [length] [bytes...].

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/stubs/logging.h>

#include "cf/error.hpp"
#include "io/protobuf_parse_error.hpp"
#include "pellow/pellow.hpp"
#include "support/fake_message_stream.hpp"

namespace {

using vx::pellow::pellow_t;

struct provider_t : pellow_t::link_provider_t {
  explicit provider_t(boost::asio::io_context& io) : io(io) {}

  // The first link is scripted; later ones cannot be had.
  void get_pellow_link(callback_t callback) override
  {
    if (script) {
      boost::asio::post(io, [callback] { callback(std::make_exception_ptr(std::runtime_error("no more links")), nullptr); });
      return;
    }
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io.get_executor());
    script = stream->script();
    auto shared = std::make_shared<std::unique_ptr<vx::io::message_stream_t>>(std::move(stream));
    boost::asio::post(io, [callback, shared] { callback(nullptr, std::move(*shared)); });
  }

  boost::asio::io_context& io;
  std::shared_ptr<vx::test::fake_message_stream_t::script_t> script;
};

struct owner_t : pellow_t::job_delegate_t {
  void on_error(std::exception_ptr) override
  {
    if (++errors > 1) std::abort();
    if (react && client != nullptr) {
      client->release_job(job);
      if (spawn) spawned = client->create_job(spawn);
    }
  }
  pellow_t* client = nullptr;
  pellow_t::job_handle_t job;
  bool react = false;
  owner_t* spawn = nullptr;
  pellow_t::job_handle_t spawned;
  int errors = 0;
};

// Runs what is ready until nothing is; the idle timer's wait is never due.
void drain(boost::asio::io_context& io)
{
  do io.restart();
  while (io.poll() != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1) return 0;
  // Every refused body would be a line on stderr.
  static const google::protobuf::LogSilencer quiet;
  const std::uint8_t flags = data[0];
  boost::asio::io_context io;
  provider_t provider(io);
  pellow_t client(io, zt::APP_VEXAD, provider);
  constexpr int count = 4;
  owner_t owners[count + 1];
  for (int i = 0; i < count; ++i) {
    owners[i].client = &client;
    owners[i].react = (flags >> i & 1) != 0;
    owners[i].job = client.create_job(&owners[i]);
    client.send_data(owners[i].job, "data", [] {});
    if (i % 2 == 0)
      client.scan(owners[i].job, pw::ScanOptions(), [](zt::ScanReport) {});
    else
      client.get_data(owners[i].job, [](std::string, std::uint64_t) {});
  }
  owners[0].spawn = &owners[count];
  drain(io);
  if (!provider.script || !client.linked()) std::abort();

  for (std::size_t at = 1; at < size;) {
    const std::size_t wanted = data[at++];
    const std::size_t length = std::min(wanted, size - at);
    const std::string body(reinterpret_cast<const char*>(data) + at, length);
    at += length;
    try {
      const auto message = vx::pellow::parse_server_message(body.data(), static_cast<std::uint32_t>(body.size()));
      const std::string again = message.SerializeAsString();
      vx::pellow::parse_server_message(again.data(), static_cast<std::uint32_t>(again.size()));
    } catch (const vx::io::protobuf_parse_error_t&) {
    } catch (const cf_exception_t&) {
    }
    provider.script->push_message(body);
  }
  provider.script->push_error(std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)));
  drain(io);
  // The link has ended one way or another, and with it every job.
  if (client.linked() || client.jobs() != 0) std::abort();
  for (int i = 0; i < count; ++i) {
    if (owners[i].errors > 1) std::abort();
  }
  return 0;
}
