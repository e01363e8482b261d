#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "io/ipc_link.hpp"
#include "orsad_vexad_ipc.pb.h"

namespace vx::io {
class message_stream_t;
}

namespace vx::orsad {

// The daemon's side of the OrsaD protocol: every message from OrsaD is parsed,
// checked for the fields its tag needs and turned into one delegate call; every
// message the daemon sends to OrsaD has a sender here.
class ipc_t : public vx::io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();

    virtual void on_config_response(unsigned int revision, zt::VexaDConfig config) = 0;
    virtual void on_pellow_error(const zt::Error& error) = 0;
    virtual void on_pellow_response(const std::string& socket_path) = 0;
    virtual void on_ql_error(const zt::Error& error) = 0;
    virtual void on_ql_response(const std::string& socket_path) = 0;
    virtual void on_appinfo(zt::AppInfo info) = 0;
    virtual void on_lindle_error(const zt::Error& error) = 0;
    virtual void on_lindle_response(const std::string& socket_path) = 0;
    // The link failed or a message could not be handled; the codec has
    // dropped its link and may be destroyed from within this call.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Starts receiving at once.
  ipc_t(delegate_t& delegate, std::unique_ptr<vx::io::message_stream_t> stream);
  ~ipc_t() override;

  ipc_t(const ipc_t&) = delete;
  ipc_t& operator=(const ipc_t&) = delete;

  void send_get_config_request();
  void send_my_info(unsigned int revision, const zt::VexaDAppInfo& info);
  // Leaves `stat` empty.
  void send_my_stat(zt::VexaDAppStat&& stat);
  void send_get_pellow_request();
  void send_get_ql_request();
  void send_subscribe_to_appinfo();
  void send_get_lindle_request();

  // vx::io::ipc_link_t::delegate_t
  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  void dispatch(zt::Orsad2VexaDMessage& message);
  void send(const zt::VexaD2OrsadMessage& message);

  delegate_t& delegate_;
  std::unique_ptr<vx::io::ipc_link_t> link_;
};

}  // namespace vx::orsad
