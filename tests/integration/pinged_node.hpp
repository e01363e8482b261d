#pragma once

// Node a serving ENGINE with a local client that pings its loop: the node
// has no URL uplink, so its loop answers its own local clients' URL checks
// at once.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "integration/engine_peer.hpp"
#include "integration/local_pinger.hpp"
#include "integration/process.hpp"
#include "integration/stand_in_run.hpp"

namespace vx::test {

struct pinged_node_t {
  serving_node_t serving;
  pid_t daemon = 0;
  std::optional<local_pinger_t> pinger;

  stand_in_run_t& node() { return *serving.node; }
  // Waits while node a and its Quillon run.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = patience)
  {
    return process_t::wait_all({&*serving.quillon, &serving.node->process()}, done, timeout);
  }
};

// Starts node a with its temporary folder in "@DIR@/tmp", logging from
// Notice on (no line per channel: a test here opens many), and the pinger
// once its first check is answered.
inline void start_pinged_node(pinged_node_t& pinged, unsigned short port, serving_options_t options = {})
{
  options.log_level = "LOG_LEVEL_NOTICE";
  options.extra_config += "url_channel: true\nlindle_adaptor_path: \"@DIR@/lindle-adaptor.sock\"\n";
  ASSERT_NO_FATAL_FAILURE(start_serving(pinged.serving, port, "@DIR@/tmp", options));
  stand_in_run_t& a = pinged.node();
  const std::string adaptor = a.dir() + "/lindle-adaptor.sock";
  ASSERT_TRUE(a.process().wait_for_err("accepting local clients at " + adaptor)) << a.err();
  pinged.daemon = a.daemon_pid();
  ASSERT_GT(pinged.daemon, 0);
  local_pinger_t& pinger = pinged.pinger.emplace(adaptor, pinged.daemon);
  ASSERT_TRUE(pinged.wait([&] { return pinger.failed() || pinger.answered() > 0; })) << a.err();
  ASSERT_FALSE(pinger.failed()) << a.err();
}

}  // namespace vx::test
