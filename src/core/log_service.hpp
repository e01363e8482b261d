#pragma once

#include "util/service.hpp"
#include "vexad_config.pb.h"

namespace vx::service {

// Applies the logging part of each configuration: the threshold from
// `log_level`, the log named by `actual_log` (built and installed anew every
// time, so a log file is reopened on each configuration) and the SSH
// library's log switches from `debug_ssh`. First in the service list, so the
// services after it already log under the new settings.
class log_t : public vx::util::service_t {
public:
  explicit log_t(const zt::VexaDConfig& config);
  // Leaves the installed log and the SSH switches as they are.
  ~log_t() override;

  void reload() override;

private:
  const zt::VexaDConfig& config_;
};

}  // namespace vx::service
