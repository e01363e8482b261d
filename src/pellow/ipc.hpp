#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "io/ipc_link.hpp"
#include "io/message_stream.hpp"
#include "pellow_client_ipc.pb.h"

namespace vx::pellow {

// One received body as the codec accepts it: it parses, its tag is known and
// the fields its tag needs are there. Raises vx::io::protobuf_parse_error_t
// for a body that does not parse, std::runtime_error for one that would make
// protobuf build more than io::max_frame_objects objects, and cf_exception_t
// with code EC_PROTOCOL_VIOLATION for an unknown tag or a missing field.
pw::ServerMessage parse_server_message(const void* data, std::uint32_t size);

// The daemon's side of the Pellow client protocol: one sender per message the
// daemon sends, one delegate call per message the service sends.
class ipc_t : public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    virtual void on_scan_response(std::uint32_t job_id, zt::ScanReport report) = 0;
    virtual void on_get_data_response(std::uint32_t job_id, std::uint64_t data_size) = 0;
    virtual void on_data_chunk(std::uint32_t job_id, std::string data) = 0;
    virtual void on_alarm(std::uint32_t job_id, zt::Error error) = 0;
    virtual void on_adjust_window(std::int32_t window_change) = 0;
    // The link has ended: it failed, or the service sent a message the codec
    // rejects. The link is closed; the codec may be destroyed here.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Starts receiving at once.
  ipc_t(delegate_t& delegate, std::unique_ptr<io::message_stream_t> stream);
  ~ipc_t() override;

  ipc_t(const ipc_t&) = delete;
  ipc_t& operator=(const ipc_t&) = delete;

  // Each queues one message and returns; a write failure comes later through
  // on_error.
  void send_hello(zt::Application origin, std::uint32_t origin_pid, bool flow_control);
  void send_init(std::uint32_t job_id);
  // `on_sent` runs once the chunk has been written.
  void send_data_chunk(std::uint32_t job_id, std::string data, std::function<void()> on_sent = {});
  void send_scan_request(std::uint32_t job_id, pw::ScanOptions options);
  void send_get_data_request(std::uint32_t job_id);
  void send_reset(std::uint32_t job_id);
  void send(const pw::ClientMessage& message, std::function<void()> on_sent = {});

  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  delegate_t& delegate_;
  std::unique_ptr<io::ipc_link_t> link_;
};

}  // namespace vx::pellow
