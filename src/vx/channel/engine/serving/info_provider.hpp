#pragma once

#include <string>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "ql_appinfo.pb.h"

namespace vx::channel::engine {

// Where the serving side gets the local engine's information and the
// central-management station id it passes to subscribed peers. Slots are
// called on the event loop, synchronously, possibly at once while they are
// being connected with the value already known.
class info_provider_t {
public:
  using appinfo_signal_t = boost::signals2::signal_type<
      void(const zt::QLAppInfo&), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
  using station_id_signal_t = boost::signals2::signal_type<
      void(const std::string&), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

  virtual ~info_provider_t();

  virtual boost::signals2::connection connect_appinfo(const appinfo_signal_t::slot_type& slot) = 0;
  virtual boost::signals2::connection connect_station_id(const station_id_signal_t::slot_type& slot) = 0;
};

}  // namespace vx::channel::engine
