#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/orsad_ipc.hpp"
#include "util/orsad.hpp"

namespace vx::orsad {

// The daemon's link to OrsaD: configuration and socket-path requests answered
// in request order per kind, the information records of the suite's other
// components, and the daemon's own information and statistics reports.
class tie_t : public ipc_t::delegate_t, public vx::util::orsad_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    // The link failed; the tie is already closed.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  using config_callback_t = std::function<void(unsigned int revision, const zt::VexaDConfig& config)>;

  // Starts receiving at once; sends nothing.
  tie_t(delegate_t& owner, std::unique_ptr<vx::io::message_stream_t> stream);
  ~tie_t() override;

  tie_t(const tie_t&) = delete;
  tie_t& operator=(const tie_t&) = delete;

  void get_config(config_callback_t callback);
  void get_pellow(path_callback_t callback) override;
  void get_ql(path_callback_t callback) override;
  void get_lindle(path_callback_t callback) override;
  boost::signals2::connection connect_app_info(const app_info_signal_t::slot_type& slot) override;
  void set_app_info(const zt::VexaDAppInfo& info) override;
  void send_app_stat(zt::VexaDAppStat&& stat) override;

  // Drops the link and the outstanding configuration requests; the socket-path
  // callbacks stay, uncalled, until the tie is destroyed.
  void close();

private:
  // ipc_t::delegate_t
  void on_config_response(unsigned int revision, zt::VexaDConfig config) override;
  void on_pellow_error(const zt::Error& error) override;
  void on_pellow_response(const std::string& socket_path) override;
  void on_ql_error(const zt::Error& error) override;
  void on_ql_response(const std::string& socket_path) override;
  void on_appinfo(zt::AppInfo info) override;
  void on_lindle_error(const zt::Error& error) override;
  void on_lindle_response(const std::string& socket_path) override;
  void on_error(std::exception_ptr error) override;

  static path_callback_t take_oldest(std::list<path_callback_t>& queue, const char* unexpected);

  delegate_t& owner_;
  std::unique_ptr<ipc_t> ipc_;
  std::list<config_callback_t> config_queue_;
  std::list<path_callback_t> pellow_queue_;
  std::list<path_callback_t> ql_queue_;
  std::list<path_callback_t> lindle_queue_;
  app_info_signal_t app_info_signal_;
  bool subscribed_ = false;
  std::map<zt::Application, zt::AppInfo> app_infos_;
  std::uint32_t last_revision_ = 0;
  zt::VexaDAppInfo own_info_;
};

}  // namespace vx::orsad
