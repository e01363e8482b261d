// What a FILE requester controls: the bodies it sends. They go through the
// serving side's codec into a client whose scans ask for chunks at once and
// complete later with a verdict, until the requester goes. Every body that
// parses must survive a second round; every scan must end exactly once, by
// its verdict or by a cancel, and none may be left when the requester is gone.
//
// Input: [flags] then bodies, each as [length] [bytes...].

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/stubs/logging.h>

#include "io/protobuf_parse_error.hpp"
#include "support/fake_message_stream.hpp"
#include "vx/channel/file/clients.hpp"
#include "vx/channel/file/protocol.hpp"

namespace {

using namespace vx::channel::file;

struct scans_t : clients_t::assist_delegate_t {
  struct scan_t {
    std::uint64_t size;
    bool cancelled = false;
    bool completed = false;
  };
  using list_t = std::list<scan_t>;

  explicit scans_t(boost::asio::io_context& io, std::uint8_t flags) : io(io), flags(flags) {}

  boost::any assist(const std::string& sha1, std::uint64_t size, chunk_provider_t& provider,
                    clients_t::completion_t completion) override
  {
    if ((flags & 1) != 0 && sha1.size() == 3) throw std::runtime_error("cannot start");
    scans.push_back({size});
    const auto scan = std::prev(scans.end());
    // A small first chunk, so that a requester can answer it.
    provider.get_chunk(0, std::min<std::uint64_t>(size, flags >> 4), [this, scan, completion](std::exception_ptr, std::string data) {
      verdict_t verdict = Answer_Clean();
      if (data.size() % 3 == 1) verdict = Answer_Unknown();
      if (data.size() % 3 == 2) {
        Answer_Detect detect;
        detect.set_name(data);
        verdict = detect;
      }
      boost::asio::post(io, [scan, completion, verdict] {
        if (scan->cancelled) return;
        scan->completed = true;
        completion(verdict);
      });
    });
    return scan;
  }

  void cancel(boost::any& handle) override
  {
    auto scan = boost::any_cast<list_t::iterator>(handle);
    if (scan->cancelled || scan->completed) std::abort();
    scan->cancelled = true;
  }

  boost::asio::io_context& io;
  std::uint8_t flags;
  list_t scans;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1) return 0;
  // Every refused body would be a line on stderr.
  static const google::protobuf::LogSilencer quiet;
  const std::uint8_t flags = data[0];
  boost::asio::io_context io;
  scans_t scans(io, flags);
  int gone = 0;
  {
    clients_t clients(io, scans);
    clients.client_gone.connect([&] { ++gone; });
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io.get_executor());
    auto script = stream->script();
    clients.add_local(std::move(stream), "fuzz", vx::share::party_t::uid(0));

    for (std::size_t at = 1; at < size;) {
      const std::size_t wanted = data[at++];
    const std::size_t length = std::min(wanted, size - at);
      const std::string body(reinterpret_cast<const char*>(data) + at, length);
      at += length;
      try {
        const Post post = parse_post(body.data(), static_cast<std::uint32_t>(body.size()));
        const std::string again = post.SerializeAsString();
        if (parse_post(again.data(), static_cast<std::uint32_t>(again.size())).SerializeAsString() != again) std::abort();
      } catch (const vx::io::protobuf_parse_error_t&) {
      }
      script->push_message(body);
    }
    script->push_error(std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)));
    io.run();
    if (gone != 1 || clients.size() != 0) std::abort();
  }
  for (const auto& scan : scans.scans) {
    if (scan.cancelled == scan.completed) std::abort();
  }
  return 0;
}
