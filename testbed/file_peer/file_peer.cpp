/*
 * Passes every path to the remote scanner on each reload() and logs the result from the scan's
 * callback, so files are offered again whenever the configuration is applied.
 */
#include "file_peer/file_peer.hpp"

#include <exception>
#include <utility>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "vx/channel/file/file_service.hpp"

namespace vx::testbed {

namespace {

void log(const std::string& text)
{
  if (vx::util::log_enabled(vx::util::log_notice)) vx::util::log_sink(vx::util::log_notice, "File peer: " + text);
}

std::string outcome(std::exception_ptr error, const vx::channel::file::verdict_t& verdict)
{
  // The error comes first: the verdict is looked at only when the scan succeeded.
  if (error) return "error " + vx::util::exception_text(error);
  // The index picks the alternative, so the detection is fetched only when it is the one held.
  switch (verdict.which()) {
  case 0: return "clean";
  case 1: return "detect " + boost::get<vx::channel::file::Answer_Detect>(verdict).name();
  default: return "unknown";
  }
}

}  // namespace

file_peer_t::file_peer_t(vx::service::file_t& file_service, std::vector<std::string> paths)
    : file_service_(file_service), paths_(std::move(paths))
{
}

file_peer_t::~file_peer_t() = default;

void file_peer_t::reload()
{
  auto* scanner = file_service_.remote_scanner();
  if (scanner == nullptr) return log("the FILE channel is off; nothing offered");
  for (const auto& path : paths_) {
    log("offering " + path);
    // The path is captured by value because the callback may run after this loop has ended.
    scanner->scan(path, wrap([path](std::exception_ptr error, const vx::channel::file::verdict_t& verdict) {
      log(path + ": " + outcome(error, verdict));
    }));
  }
}

}  // namespace vx::testbed
