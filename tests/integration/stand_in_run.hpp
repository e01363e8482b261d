#pragma once

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/process.hpp"

namespace vx::test {

inline const std::string ready_line = "Notice: VexaD 11.1.8.2604221123: Ready for service";

// Logs everything to the console; every path lies in the run's own folder,
// written @DIR@.
inline const std::string base_config =
    "log_level: LOG_LEVEL_DEBUG\n"
    "actual_log { type: STDERR }\n"
    "file_channel_socket_path: \"@DIR@/file.sock\"\n"
    "quillon_adaptor_path: \"@DIR@/quillon-adaptor.sock\"\n"
    "lindle_adaptor_path: \"@DIR@/lindle-adaptor.sock\"\n";

inline std::string replace_all(std::string text, const std::string& what, const std::string& with)
{
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The process id the stand-in OrsaD reports for the daemon it started; -1 when it does not.
inline pid_t started_daemon_pid(process_t& process, const std::string& daemon)
{
  const std::string marker = "orsad: started " + daemon + ", pid ";
  if (!process.wait_for_out(marker)) return -1;
  const auto at = process.out().find(marker) + marker.size();
  if (!process.wait_until([&] { return process.out().find('\n', at) != std::string::npos; })) return -1;
  return static_cast<pid_t>(std::strtol(process.out().c_str() + at, nullptr, 10));
}

// The built daemon (or another one given) under the stand-in OrsaD, with a
// configuration file of its own in a folder of its own.
class stand_in_run_t {
public:
  explicit stand_in_run_t(const std::string& config = base_config, const std::vector<std::string>& args = {},
                          std::string daemon = daemon_file())
      : daemon_(std::move(daemon))
  {
    write_config(config);
    std::vector<std::string> argv = {orsad_file(), "--daemon", daemon_, "--config", config_path_};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<process_t>(argv);
  }

  // Replaces the file the stand-in reads for the next configuration request.
  void write_config(const std::string& config)
  {
    config_path_ = dir_.write("node.conf", replace_all(config, "@DIR@", dir_.path()));
  }

  process_t& process() { return *process_; }
  const std::string& out() const { return process_->out(); }
  const std::string& err() const { return process_->err(); }
  std::string dir() const { return dir_.path(); }

  // The daemon's process id as the stand-in reports it; -1 when it does not.
  pid_t daemon_pid() { return started_daemon_pid(*process_, daemon_); }

private:
  std::string daemon_;
  temp_dir_t dir_;
  std::string config_path_;
  std::unique_ptr<process_t> process_;
};

// Stops a daemon as its service manager does and expects the status of a
// clean stop, with the daemon's log when it is another. `run` is any node
// whose process and log the test holds.
template <class Run>
void expect_clean_stop(Run& run)
{
  run.process().signal(SIGTERM);
  EXPECT_EQ(run.process().wait_exit(), 107) << run.err();
}

}  // namespace vx::test
