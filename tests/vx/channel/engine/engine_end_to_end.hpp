#pragma once

// The ENGINE channel end to end in one process: the requesting side (uplink
// and remote scanner) on one node, the serving side (clients with the real
// Quillon client and the stand-in Quillon) on the other, joined by a real
// framed channel over a fresh socket pair for every channel request.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ql/ql.hpp"
#include "ql/stand_in_link.hpp"
#include "quillon/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/engine/serving/clients.hpp"
#include "vx/channel/engine/local_files/os_scan_quota.hpp"
#include "vx/channel/engine/paired_provider.hpp"
#include "vx/channel/engine/requesting/remote_scanner.hpp"
#include "vx/channel/engine/serving/serving_fixture.hpp"

namespace vx::channel::engine::test {

class engine_end_to_end_t {
protected:
  // The serving side's bounds on the link, and the requesting node's on its scans.
  explicit engine_end_to_end_t(const link_limits_t& serving_limits = {},
                               const os::scan_quota_limits_t& quota_limits = {})
      : stand_in_(io_, {}),
        link_(io_, stand_in_),
        quillon_(io_, link_),
        clients_(quillon_, serving_dir_.path(), info_, serving_limits),
        uplink_(io_),
        scanner_(io_, uplink_, local_dir_.path(), quota_limits) {
    uplink_.set_provider(std::make_unique<paired_provider_t>(io_, clients_, &channel_requests_));
  }

  // Runs the loop until `done` holds; the test fails when it does not within `deadline`.
  void run_until(const std::function<bool()>& done,
                 std::chrono::steady_clock::duration deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(done());
  }

  remote_engine::test::log_capture_t log_;
  boost::asio::io_context io_;
  vx::test::temp_dir_t serving_dir_;
  vx::test::temp_dir_t local_dir_;
  info_source_t info_;
  vx::testbed::quillon_stand_in_t stand_in_;
  vx::test::stand_in_link_t link_;
  vx::ql::ql_t quillon_;
  clients_t clients_;
  uplink_t uplink_;
  remote_scanner_t scanner_;
  // How often the uplink asked for a channel.
  int channel_requests_ = 0;
};

}  // namespace vx::channel::engine::test
