#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "io/message_stream.hpp"
#include "ql/ipc.hpp"
#include "remote_engine/engine.hpp"

namespace vx::ql {

// The bytes that may wait to be written to Quillon on its one connection,
// which every peer's sessions share: a Quillon that lets more pile up is not
// reading, and its connection fails, every session on it with it. Peers'
// shares of it are bounded well below (the ENGINE serving side), so that no
// peer's flood reaches it.
inline constexpr std::size_t max_ql_send_queue = std::size_t{512} << 20;

// The client of the local Quillon scan engine: an engine whose sessions run
// over one connection to Quillon. The connection is obtained when the first
// session needs it, carries every later session, and is closed once no
// session has been live for the idle period; its failure ends every live
// session.
class ql_t : public remote_engine::engine_t, public ipc_t::delegate_t {
public:
  // Where connections come from.
  class link_provider_t {
  public:
    using callback_t = std::function<void(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)>;
    virtual ~link_provider_t();
    // Calls back at most once, on the event loop: an error and no stream, or
    // a stream connected to Quillon.
    virtual void get_ql_link(callback_t callback) = 0;
  };

  static constexpr std::chrono::seconds default_idle_period{180};

  ql_t(boost::asio::io_context& io, link_provider_t& provider,
       std::chrono::steady_clock::duration idle_period = default_idle_period);
  // Closes the connection without a callback; pending completions go uncalled.
  ~ql_t() override;

  bool connected() const { return codec_ != nullptr; }

  // ipc_t::delegate_t: the connection has failed.
  void on_error(std::exception_ptr error) override;

protected:
  void get_ipc(ipc_handler_t handler) override;
  void on_active() override;
  void on_idle() override;

private:
  void on_link(ipc_handler_t& handler, std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
  void arm_idle_timer();
  void on_idle_timer(const boost::system::error_code& ec);
  void disarm_idle_timer();
  void disconnect(std::exception_ptr error);

  std::chrono::steady_clock::duration idle_period_;
  boost::asio::steady_timer idle_timer_;
  // The current wait's handler runs only while its flag is false.
  std::shared_ptr<bool> timer_gone_;
  link_provider_t& provider_;
  std::unique_ptr<ipc_t> codec_;
  bool idle_ = true;
};

}  // namespace vx::ql
