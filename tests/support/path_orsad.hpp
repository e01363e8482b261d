#pragma once

// OrsaD as the components see it, for the tests of the local service links:
// socket path requests of one kind wait until the test answers them, oldest
// first, from inside the call as OrsaD's link does; requests of the other
// kinds are dropped.

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "cf/error.hpp"
#include "util/orsad.hpp"

namespace vx::test {

class path_orsad_t : public util::orsad_t {
public:
  using path_request_t = void (util::orsad_t::*)(path_callback_t);

  // `held` names the kind, e.g. &util::orsad_t::get_ql.
  explicit path_orsad_t(path_request_t held) : held_(held) {}

  void get_pellow(path_callback_t callback) override { hold(&util::orsad_t::get_pellow, std::move(callback)); }
  void get_ql(path_callback_t callback) override { hold(&util::orsad_t::get_ql, std::move(callback)); }
  void get_lindle(path_callback_t callback) override { hold(&util::orsad_t::get_lindle, std::move(callback)); }
  boost::signals2::connection connect_app_info(const app_info_signal_t::slot_type&) override { return {}; }
  void set_app_info(const zt::VexaDAppInfo&) override {}
  void send_app_stat(zt::VexaDAppStat&&) override {}

  // Anything thrown out of the answer would stop the daemon.
  void answer(const std::string& path) {
    auto callback = std::move(requests.front());
    requests.pop_front();
    EXPECT_NO_THROW(callback(nullptr, path));
  }
  void answer_error(zt::ErrorCode code, const std::string& what) {
    auto callback = std::move(requests.front());
    requests.pop_front();
    zt::Error error;
    error.set_code(code);
    error.set_what(what);
    EXPECT_NO_THROW(callback(cf_error_to_exception_ptr(error), std::string()));
  }

  std::deque<path_callback_t> requests;

private:
  void hold(path_request_t kind, path_callback_t callback) {
    if (kind == held_) requests.push_back(std::move(callback));
  }

  path_request_t held_;
};

// A path of exactly `length` bytes under `dir`.
inline std::string path_of_length(const std::string& dir, std::size_t length) {
  std::string path = dir + "/";
  EXPECT_LT(path.size() + 1, length);
  path += std::string(length - path.size(), 'p');
  return path;
}

}  // namespace vx::test
