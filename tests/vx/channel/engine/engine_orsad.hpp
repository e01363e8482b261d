#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "util/orsad.hpp"

namespace vx::channel::engine::test {

// OrsaD as the ENGINE service and the statistics hub see it: keeps every
// information record, counts subscriptions, publishes AppInfo records on
// demand and adds up the engine and Quillon adaptor entries of every report.
class engine_orsad_t : public util::orsad_t {
public:
  void get_pellow(path_callback_t callback) override { callback(nullptr, ""); }
  void get_ql(path_callback_t callback) override { callback(nullptr, ""); }
  void get_lindle(path_callback_t callback) override { callback(nullptr, ""); }
  boost::signals2::connection connect_app_info(const app_info_signal_t::slot_type& slot) override
  {
    ++subscriptions;
    return app_info_.connect(slot);
  }
  void set_app_info(const zt::VexaDAppInfo& info) override { infos.push_back(info); }
  void send_app_stat(zt::VexaDAppStat&& stat) override
  {
    engine_in += stat.engine().in();
    engine_out += stat.engine().out();
    ql_in += stat.ql_adaptor().in();
    ql_out += stat.ql_adaptor().out();
  }

  void publish(const zt::AppInfo& info) { app_info_(info); }

  int subscriptions = 0;
  std::vector<zt::VexaDAppInfo> infos;
  std::uint64_t engine_in = 0, engine_out = 0, ql_in = 0, ql_out = 0;

private:
  app_info_signal_t app_info_;
};

// Runs the loop until `done` holds, for at most 20 s.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vx::channel::engine::test
