/*
 * Reloads services in list order and releases them in reverse, leaving empty entries that
 * reload_all skips.
 */
#include "util/service.hpp"

namespace vx::util {

service_t::~service_t() = default;

void service_t::reload() {}

void reload_all(service_list_t& services)
{
  for (auto& service : services)
    if (service) service->reload();
}

void stop_all(service_list_t& services)
{
  for (auto it = services.rbegin(); it != services.rend(); ++it) it->reset();
}

}  // namespace vx::util
