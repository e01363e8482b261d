#pragma once

#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/ipc_link.hpp"
#include "io/message_stream.hpp"
#include "vx/channel/file/protocol.pb.h"

namespace vx::testbed {

// A local client of a daemon's FILE socket, for the demo, the tests and the
// benchmarks: offers files by digest and size, serves the daemon's chunk
// requests from them, and reports each verdict as "<path>: clean",
// "<path>: detect <name>" or "<path>: unknown".
class file_client_t : public io::ipc_link_t::delegate_t {
public:
  using on_verdict_t = std::function<void(const std::string& line)>;
  using on_end_t = std::function<void(const std::string& why)>;

  // Starts receiving at once.
  file_client_t(std::unique_ptr<io::message_stream_t> stream, on_verdict_t on_verdict, on_end_t on_end);
  ~file_client_t() override;

  // Hashes the file and offers it; throws boost::system::system_error when
  // it cannot be read. Files of the same content share one offer.
  void offer(const std::string& path);

  // Offered files without a verdict yet.
  std::size_t waiting() const { return files_.size(); }
  bool open() const { return link_ != nullptr; }

  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  struct file_t {
    std::vector<std::string> paths;
    std::unique_ptr<std::ifstream> stream;
    std::uint64_t size = 0;
  };

  void on_get_file(const channel::file::GetFile& request);
  void on_answer(const channel::file::Answer& answer);
  void send(const channel::file::Post& post);

  on_verdict_t on_verdict_;
  on_end_t on_end_;
  std::map<std::string, file_t> files_;
  std::unique_ptr<io::ipc_link_t> link_;
};

}  // namespace vx::testbed
