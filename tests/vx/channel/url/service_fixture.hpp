#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "url_check/url_check_client.hpp"  // testbed
#include "util/orsad.hpp"

namespace vx::test {

// OrsaD as the statistics hub sees it: adds up the URL entry of every report.
class url_stat_orsad_t : public util::orsad_t {
public:
  void get_pellow(path_callback_t callback) override { callback(nullptr, ""); }
  void get_ql(path_callback_t callback) override { callback(nullptr, ""); }
  void get_lindle(path_callback_t callback) override { callback(nullptr, ""); }
  boost::signals2::connection connect_app_info(const app_info_signal_t::slot_type& slot) override
  {
    return app_info_.connect(slot);
  }
  void set_app_info(const zt::VexaDAppInfo&) override {}
  void send_app_stat(zt::VexaDAppStat&& stat) override
  {
    url_in += stat.url().in();
    url_out += stat.url().out();
  }

  std::uint64_t url_in = 0;
  std::uint64_t url_out = 0;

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

// Asks one URL on a fresh answer slot; the answer's description lands there.
inline std::shared_ptr<std::string> ask(testbed::url_check_client_t& client, const std::string& url,
                                        std::vector<int> categories = {})
{
  auto answer = std::make_shared<std::string>();
  client.check({url, std::move(categories), {}},
               [answer](const lq::UrlResult& result) { *answer = testbed::describe(result); });
  return answer;
}

}  // namespace vx::test
