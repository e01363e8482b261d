// Many scans at once through one ENGINE channel: the requesting side holds
// back what the serving side would refuse, and a refusal that comes anyway
// fails that scan alone, never the channel with the others on it.

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "vx/channel/engine/engine_end_to_end.hpp"

namespace vx::channel::engine::test {
namespace {

using namespace std::chrono_literals;

struct burst_t {
  const char* what;
  std::size_t scans;
  // The serving side's bound on the link's aux sessions.
  std::size_t serving_aux_sessions;
  std::size_t clean;
};

void PrintTo(const burst_t& burst, std::ostream* out) { *out << burst.what; }

class ScanBurst : public ::testing::TestWithParam<burst_t>, protected engine_end_to_end_t {
protected:
  ScanBurst()
      : engine_end_to_end_t(link_limits_t{max_link_sessions, GetParam().serving_aux_sessions, max_source_aux_bytes}) {}
};

TEST_P(ScanBurst, every_scan_is_answered_and_the_channel_stays) {
  const burst_t& burst = GetParam();
  std::size_t answered = 0;
  std::vector<std::string> errors;
  for (std::size_t n = 0; n < burst.scans; ++n) {
    const std::string path = local_dir_.file("f" + std::to_string(n));
    std::ofstream(path, std::ios::binary) << "clean file " << n;
    zt::ScanOptions options;
    scanner_.scan_file(path, options, std::nullopt,
                       [&, n](std::exception_ptr error, zt::ScanReport) {
                         ++answered;
                         if (error) errors.push_back(std::to_string(n) + ": " + util::exception_text(error));
                       },
                       {});
  }
  run_until([&] { return answered == burst.scans; }, 60s);

  // The scans the serving side had no room for, the last ones started: the
  // aux alarm or the call's alarm ends each, whichever reaches it first.
  ASSERT_EQ(errors.size(), burst.scans - burst.clean);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const std::string scan = std::to_string(burst.clean + i) + ": ";
    EXPECT_TRUE(errors[i] == scan + "Session aborted by uplink: Internal server error" ||
                errors[i] == scan + "Session aborted by server")
        << errors[i];
  }
  EXPECT_EQ(channel_requests_, 1) << "the channel was never closed and opened again";
  EXPECT_EQ(clients_.size(), 1u);
  EXPECT_TRUE(uplink_.has_channel());
}

INSTANTIATE_TEST_SUITE_P(Bursts, ScanBurst,
                         ::testing::Values(burst_t{"a_thousand_honest_scans", 1000, max_link_aux_sessions, 1000},
                                           burst_t{"one_aux_session_refused", 10, 9, 9}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vx::channel::engine::test
