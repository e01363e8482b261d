#pragma once

// Records the OrsaD tests send the daemon.

#include <string>

#include "orsad_vexad_ipc.pb.h"

namespace vx::core::test {

// An application's information record; the number may name no known
// application.
inline zt::AppInfo app_info(int app, int pid)
{
  zt::AppInfo info;
  info.set_app(static_cast<zt::Application>(app));
  info.set_pid(pid);
  return info;
}

// A configuration with the file channel on, its socket at path.
inline zt::VexaDConfig sample_config(const std::string& path = "/run/vexad/file.sock")
{
  zt::VexaDConfig config;
  config.set_file_channel(true);
  config.set_file_channel_socket_path(path);
  return config;
}

}  // namespace vx::core::test
