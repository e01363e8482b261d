// What one node link's ENGINE channels may hold on the serving node: engine
// sessions, aux sessions and the aux files' space on disk. A peer that
// floods them is refused past the bound with the answer for that request
// while its other sessions, and other links, go on.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx/channel/engine/clients.hpp"
#include "vx/channel/engine/serving_fixture.hpp"

namespace vx::channel::engine::test {
namespace {

using texts_t = std::vector<std::string>;

const std::uint64_t attacker_link = 1;
const std::uint64_t other_link = 2;

std::string session_start_text(std::size_t id) {
  return "engine { session_id: " + std::to_string(id) +
         " start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } } }";
}

std::string aux_start_text(const std::string& id, std::uint64_t size) {
  return "aux { id: \"" + id + "\" start_session { file_size: " + std::to_string(size) + " } }";
}

std::string aux_data_text(const std::string& id, std::uint64_t offset, std::size_t length) {
  return "aux { id: \"" + id + "\" data { offset: " + std::to_string(offset) + " buf: \"" + std::string(length, 'v') +
         "\" } }";
}

const std::uint64_t small_aux_bytes = 64 * 1024;
const std::size_t chunk = 4096;

struct flood_t {
  const char* what;
  link_limits_t limits;
  std::size_t count;                                      // requests that fill the bound
  std::function<texts_t(std::size_t)> request;            // the messages of the n-th request
  std::string refused_answer;                             // what the request past the bound gets
  std::string warning;                                    // the log line that names the bound
  std::size_t held;                                       // sessions and aux sessions the attacker keeps
};

void PrintTo(const flood_t& flood, std::ostream* out) { *out << flood.what; }

std::vector<flood_t> floods() {
  return {
      {"engine sessions", link_limits_t{}, max_link_sessions,
       [](std::size_t n) { return texts_t{session_start_text(n)}; },
       "engine { session_id: " + std::to_string(max_link_sessions) + " alarm { } }",
       "refusing session " + std::to_string(max_link_sessions) + ": the link has " +
           std::to_string(max_link_sessions) + " engine sessions open, the most it may",
       max_link_sessions},
      {"aux sessions", link_limits_t{}, max_link_aux_sessions,
       [](std::size_t n) { return texts_t{aux_start_text("s" + std::to_string(n), 100)}; },
       "aux { id: \"s256\" alarm { what: \"Internal server error\" } }",
       "refusing aux session 73323536: the link has 256 aux sessions open, the most it may", max_link_aux_sessions},
      {"aux bytes", link_limits_t{.aux_bytes = small_aux_bytes},
       small_aux_bytes / chunk + 1,
       [](std::size_t n) {
         // One big sparse file, filled a chunk at a time from its start;
         // past the bound, a second file's first chunk.
         if (n == small_aux_bytes / chunk + 1) return texts_t{aux_start_text("g", 1 << 20), aux_data_text("g", 0, chunk)};
         if (n == 0) return texts_t{aux_start_text("f", 1 << 30)};
         return texts_t{aux_data_text("f", (n - 1) * chunk, chunk)};
       },
       "aux { id: \"g\" alarm { what: \"Internal server error\" } }",
       "dropping aux session 67: the link's aux files would take more than 65536 bytes on disk, the most they may",
       1},
  };
}

class LinkLimits : public serving_test_t, public ::testing::WithParamInterface<flood_t> {
protected:
  LinkLimits() : limited_(local_, dir_.path(), info_, GetParam().limits) {}

  script_t channel(std::uint64_t link, const std::string& channel_name) {
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io_.get_executor());
    auto script = stream->script();
    limited_.add(std::move(stream), channel_name, link);
    return script;
  }

  static std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  // The space the folder's files take on disk.
  std::uint64_t disk_bytes() const {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      struct stat status {};
      if (::stat(entry.path().c_str(), &status) == 0) total += static_cast<std::uint64_t>(status.st_blocks) * 512;
    }
    return total;
  }

  clients_t limited_;
  std::size_t attacker_seen_ = 0;
  std::size_t second_seen_ = 0;
  std::size_t normal_seen_ = 0;
};

TEST_P(LinkLimits, a_flood_is_refused_past_the_bound_and_other_peers_go_on) {
  const flood_t& flood = GetParam();
  // The attacker fills the bound on one channel, then asks again on a
  // second channel of the same link, three times.
  const std::size_t descriptors_before = open_descriptors();
  auto attacker = channel(attacker_link, "attacker");
  auto second = channel(attacker_link, "second");
  for (std::size_t n = 0; n < flood.count; ++n)
    for (const auto& message : flood.request(n)) push(attacker, message);
  run();
  if (local_.request) local_.connect();
  local_.ipc.take();
  EXPECT_TRUE(sent(attacker, attacker_seen_).empty());
  for (int again = 0; again < 3; ++again)
    for (const auto& message : flood.request(flood.count)) push(second, message);
  run();

  EXPECT_EQ(sent(second, second_seen_), texts_t(3, flood.refused_answer));
  EXPECT_EQ(lines_with(flood.warning).size(), 3u);
  EXPECT_EQ(lines_with("3 second: " + flood.warning).size(), 1u) << "one Warning, the repeats at Debug";
  EXPECT_EQ(limited_.size(), 2u) << "no channel ended";

  // The bound holds on what the attack was after.
  EXPECT_LE(local_.sessions().size(), max_link_sessions);
  EXPECT_LE(files(), max_link_aux_sessions);
  EXPECT_LE(open_descriptors(), descriptors_before + max_link_aux_sessions);
  EXPECT_LE(disk_bytes(), flood.limits.aux_bytes + chunk);

  // A peer on another link is served meanwhile, and so is the attacker's
  // channel in what it already holds.
  auto normal = channel(other_link, "normal");
  push(normal, session_start_text(7));
  push(normal, aux_start_text("n", 3 * chunk));
  push(normal, aux_data_text("n", 0, chunk));
  push(normal, "engine { session_id: 7 call { get_api_version { } } }");
  run();
  if (local_.request) local_.connect();
  run();
  EXPECT_TRUE(sent(normal, normal_seen_).empty());
  const texts_t engine_got = local_.ipc.take();
  ASSERT_EQ(engine_got.size(), 2u);
  EXPECT_NE(engine_got.back().find("call { get_api_version { } }"), std::string::npos);
  EXPECT_EQ(limited_.clients().back()->aux_sessions(), 1u);
  const auto& first = *limited_.clients().front();
  EXPECT_EQ(first.name(), "attacker");
  EXPECT_EQ(first.sessions() + first.aux_sessions(), flood.held);
}

INSTANTIATE_TEST_SUITE_P(Bounds, LinkLimits, ::testing::ValuesIn(floods()),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace vx::channel::engine::test
