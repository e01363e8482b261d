#pragma once

#include <list>
#include <memory>

namespace vx::util {

// A long-lived part of the daemon. Its constructor stores references and
// opens nothing; reload() applies the current configuration record or
// throws; its destructor releases every socket, timer and pending operation,
// so that the event loop runs out of work once all services are gone.
class service_t {
public:
  service_t() = default;
  virtual ~service_t();

  service_t(const service_t&) = delete;
  service_t& operator=(const service_t&) = delete;

  // May rely on the services before it in the list having reloaded already
  // in the same pass. A service with nothing to apply keeps this one.
  virtual void reload();
};

// In construction order. A destroyed service leaves an empty element behind.
using service_list_t = std::list<std::unique_ptr<service_t>>;

// First to last; the first exception ends the pass and reaches the caller,
// and the services before it keep what they applied.
void reload_all(service_list_t& services);

// Last to first, each element reset in place and left empty in the list;
// empty elements are passed over, so a second call does nothing.
void stop_all(service_list_t& services);

}  // namespace vx::util
