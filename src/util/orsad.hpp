#pragma once

#include <exception>
#include <functional>
#include <string>

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "application.pb.h"
#include "vexad_appinfo.pb.h"
#include "vexad_appstat.pb.h"

namespace vx::util {

// What the components ask of OrsaD: the socket paths of the suite's local
// services, the information records of its other components, and the
// daemon's own information and statistics reports. The daemon's OrsaD tie
// implements it; components see only this, so none depends on the daemon's
// composition.
class orsad_t {
public:
  // An error answer arrives as the exception with an empty path; an answer
  // with code EC_OK as success with an empty path.
  using path_callback_t = std::function<void(std::exception_ptr error, const std::string& socket_path)>;
  using app_info_signal_t = boost::signals2::signal_type<
      void(const zt::AppInfo&), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

  orsad_t() = default;
  virtual ~orsad_t();

  orsad_t(const orsad_t&) = delete;
  orsad_t& operator=(const orsad_t&) = delete;

  // Answered in request order per kind.
  virtual void get_pellow(path_callback_t callback) = 0;
  virtual void get_ql(path_callback_t callback) = 0;
  virtual void get_lindle(path_callback_t callback) = 0;

  // The first connection sends the subscription; every later one first
  // receives the latest record of each component, by application number.
  virtual boost::signals2::connection connect_app_info(const app_info_signal_t::slot_type& slot) = 0;

  virtual void set_app_info(const zt::VexaDAppInfo& info) = 0;
  // Leaves `stat` empty.
  virtual void send_app_stat(zt::VexaDAppStat&& stat) = 0;
};

}  // namespace vx::util
