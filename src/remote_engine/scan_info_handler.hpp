#pragma once

#include "remote_engine.pb.h"

namespace vx::remote_engine {

// Receives the progress notes of one engine session.
class scan_info_handler_t {
public:
  virtual ~scan_info_handler_t();
  virtual void on_scan_info(zt::ScanFileInfo info) = 0;
};

}  // namespace vx::remote_engine
