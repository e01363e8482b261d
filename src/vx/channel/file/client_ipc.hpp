#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "io/ipc_link.hpp"
#include "io/message_stream.hpp"
#include "vx/channel/file/protocol.pb.h"

namespace vx::channel::file {

// The serving side's codec of one FILE connection: takes ASSIST, FILE and
// CANCEL, sends ANSWER and GET_FILE. Anything else, and any failure of a
// handler, ends the connection through on_error.
class client_ipc_t : public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    virtual void on_assist(Assist assist) = 0;
    virtual void on_file(File file) = 0;
    virtual void on_cancel(Cancel cancel) = 0;
    // The connection has failed and is closed; the codec may be destroyed here.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Protocol traces of the serving side, at Debug; the file service sets it
  // from the configuration.
  static bool trace;

  // Starts receiving at once. The name prefixes every line about the client.
  client_ipc_t(delegate_t& delegate, std::unique_ptr<io::message_stream_t> stream, std::string name);
  ~client_ipc_t() override;

  client_ipc_t(const client_ipc_t&) = delete;
  client_ipc_t& operator=(const client_ipc_t&) = delete;

  const std::string& name() const { return name_; }

  // Queued; nothing is sent once the connection has failed.
  void send_answer(const Answer& answer);
  void send_get_file(const GetFile& get_file);

  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  void send(const Post& post);

  delegate_t& delegate_;
  std::unique_ptr<io::ipc_link_t> link_;
  std::string name_;
};

}  // namespace vx::channel::file
