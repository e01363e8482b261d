// What one node link's ENGINE channels may hold on the serving node: engine
// sessions, aux sessions, the aux files' space on disk, the depth of a
// session's calls and the bytes of messages waiting for the local engine. A
// peer that floods them is refused past the bound with the answer for that
// request while its other sessions, and other links, go on.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/descriptor_limit.hpp"
#include "io/send_account.hpp"
#include "vx/channel/engine/serving/clients.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/serving/serving_fixture.hpp"
#include "vx/link/link_gate.hpp"
#include "vx/link/peer_descriptors.hpp"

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

// A call of about `path_size` bytes for the local engine.
std::string scan_file_text(std::size_t session, std::size_t path_size) {
  return "engine { session_id: " + std::to_string(session) +
         " call { scan_file { cure: false heuristic_analysis: true path: \"" + std::string(path_size, 'p') +
         "\" size: 0 } } }";
}

const std::size_t call_path_size = 1000;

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
    return add_link_channel(limited_, link, channel_name);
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

using LinkLimitsDescriptors = serving_test_t;

// Two links on a serving side whose links hold 4 engine and 4 aux sessions.
class SessionCounts : public serving_test_t {
protected:
  SessionCounts() : limited_(local_, dir_.path(), info_, link_limits_t{.sessions = 4, .aux_sessions = 4}) {}

  script_t channel(std::uint64_t link, const std::string& channel_name) {
    return add_link_channel(limited_, link, channel_name);
  }

  clients_t limited_;
};

// A peer that ends one aux session and starts two, again and again, meets
// the bound every other start: a Warning comes once per interval however
// often, the rest at Debug, and the next Warning says how many were held.
class BoundWarnings : public serving_test_t {
protected:
  BoundWarnings() : limited_(local_, dir_.path(), info_, link_limits_t{.aux_sessions = 2}, [this] { return now_; }) {}

  clients_t::clock_t::time_point now_{};
  clients_t limited_;
};

TEST_F(BoundWarnings, a_peer_cannot_rearm_the_warning) {
  auto peer = add_link_channel(limited_, attacker_link, "peer");
  push(peer, aux_start_text("a", 10));
  push(peer, aux_start_text("b", 10));
  auto cycle = [&](int n) {
    const std::string old = n == 0 ? "a" : "x" + std::to_string(n - 1);
    push(peer, "aux { id: \"" + old + "\" alarm { } }");
    push(peer, aux_start_text("x" + std::to_string(n), 10));
    push(peer, aux_start_text("y" + std::to_string(n), 10));
  };
  for (int n = 0; n < 20; ++n) cycle(n);
  run();
  const std::string bound = ": the link has 2 aux sessions open, the most it may";
  EXPECT_EQ(lines_with(bound).size(), 20u);
  EXPECT_EQ(lines_with("3 peer: refusing aux session").size(), 1u) << "one Warning, the repeats at Debug";

  now_ += std::chrono::seconds(9);
  cycle(20);
  run();
  EXPECT_EQ(lines_with("3 peer: refusing aux session").size(), 1u);
  now_ += std::chrono::seconds(1);
  cycle(21);
  run();
  const auto warnings = lines_with("3 peer: refusing aux session");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "3 peer: refusing aux session " + aux_id_text("y21") + bound + " (20 more like it not logged)");
  EXPECT_EQ(limited_.size(), 1u);
}

// Many links multiply the bounds of one: the node's bounds hold all of them
// together. Each row fills the node's bound from two links, neither of them
// past its own.
struct node_flood_t {
  const char* what;
  link_limits_t limits;
  // The messages of each link, in turn: the first link's, then the second's.
  texts_t first;
  texts_t second;
  std::string refused_answer;
  std::string warning;
};

void PrintTo(const node_flood_t& flood, std::ostream* out) { *out << flood.what; }

// Two sessions with a call of about 2000 bytes each, the start and the call
// with their costs in the queue, and a third start.
constexpr std::uint64_t node_queue_bound = 5000 + 4 * io::queued_message_overhead;

std::vector<node_flood_t> node_floods() {
  return {
      {"node engine sessions", link_limits_t{.sessions = 3, .node_sessions = 5},
       {session_start_text(0), session_start_text(1), session_start_text(2)},
       {session_start_text(3), session_start_text(4), session_start_text(5)},
       "engine { session_id: 5 alarm { } }",
       "second: refusing session 5: the node has 5 engine sessions open, the most it may"},
      {"node aux sessions", link_limits_t{.aux_sessions = 3, .node_aux_sessions = 5},
       {aux_start_text("a0", 10), aux_start_text("a1", 10), aux_start_text("a2", 10)},
       {aux_start_text("b0", 10), aux_start_text("b1", 10), aux_start_text("b2", 10)},
       "aux { id: \"b2\" alarm { what: \"Internal server error\" } }",
       "second: refusing aux session 6232: the node has 5 aux sessions open, the most it may"},
      {"node aux bytes", link_limits_t{.aux_bytes = 3 * small_aux_bytes, .node_aux_bytes = small_aux_bytes},
       {aux_start_text("a", 1 << 20), aux_data_text("a", 0, small_aux_bytes / 2)},
       {aux_start_text("b", 1 << 20), aux_data_text("b", 0, small_aux_bytes / 4),
        aux_data_text("b", small_aux_bytes / 4, small_aux_bytes / 2)},
       "aux { id: \"b\" alarm { what: \"Internal server error\" } }",
       "second: dropping aux session 62: the node's aux files would take more than 65536 bytes on disk, the most "
       "they may"},
      // The engine has not read any of them: each call waits for it, and
      // each message counts its cost in the queue.
      {"node bytes waiting for the engine",
       link_limits_t{.engine_queue_bytes = node_queue_bound,
                     .node_engine_queue_bytes = node_queue_bound,
                     .guaranteed_engine_queue_bytes = node_queue_bound,
                     .engine_queue_reserve = 0},
       {session_start_text(0), scan_file_text(0, 2000)},
       {session_start_text(1), scan_file_text(1, 2000), session_start_text(2), scan_file_text(2, 2000)},
       "engine { session_id: 2 alarm { } }",
       "second: refusing call scan_file in session 2: the node's messages waiting for the local engine would take "
       "more than " + std::to_string(node_queue_bound) + " bytes, the most they may"},
  };
}

class NodeLimits : public serving_test_t, public ::testing::WithParamInterface<node_flood_t> {
protected:
  NodeLimits() : limited_(local_, dir_.path(), info_, GetParam().limits) {}

  script_t channel(std::uint64_t link, const std::string& channel_name) {
    return add_link_channel(limited_, link, channel_name);
  }

  clients_t limited_;
};

TEST_P(NodeLimits, two_links_together_meet_the_node_bound) {
  const node_flood_t& flood = GetParam();
  auto first = channel(attacker_link, "first");
  auto second = channel(other_link, "second");
  for (const auto& message : flood.first) push(first, message);
  run();
  for (const auto& message : flood.second) push(second, message);
  run();
  std::size_t first_seen = 0, second_seen = 0;
  EXPECT_TRUE(sent(first, first_seen).empty());
  EXPECT_EQ(sent(second, second_seen), texts_t{flood.refused_answer});
  EXPECT_EQ(lines_with("3 " + flood.warning).size(), 1u);
  EXPECT_EQ(limited_.size(), 2u) << "no channel ended";
  EXPECT_LE(limited_.sessions(), flood.limits.node_sessions);
  EXPECT_LE(local_.sessions().size(), flood.limits.node_sessions);
  EXPECT_LE(limited_.aux_sessions(), flood.limits.node_aux_sessions);
  EXPECT_LE(limited_.aux_bytes(), flood.limits.node_aux_bytes);
  EXPECT_LE(limited_.engine_queue_bytes(), flood.limits.node_engine_queue_bytes);
}

INSTANTIATE_TEST_SUITE_P(Bounds, NodeLimits, ::testing::ValuesIn(node_floods()), [](const auto& info) {
  std::string name = info.param.what;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
});

// The links share the node's sessions: one link that asks for all it may is
// refused past its share while the node still has room, a link that holds
// little is admitted meanwhile up to its guaranteed share, and the node's
// bound holds for all of them. Node 8, link 8, 2 guaranteed, 2 in reserve.
struct share_flood_t {
  const char* what;
  link_limits_t limits;
  std::function<std::string(std::size_t)> request;  // the n-th start
  std::function<std::string(std::size_t)> refusal;  // what the n-th start gets when refused
  std::string units;
  std::function<std::size_t(const clients_t&)> node_holds;
  // Whether a party below its share that finds the node full takes the place
  // of one of the party holding most.
  bool gives_way = false;
};

void PrintTo(const share_flood_t& flood, std::ostream* out) { *out << flood.what; }

std::vector<share_flood_t> share_floods() {
  return {
      {"engine sessions",
       link_limits_t{.sessions = 8, .node_sessions = 8, .guaranteed_sessions = 2, .session_reserve = 2},
       [](std::size_t n) { return session_start_text(n); },
       [](std::size_t n) { return "engine { session_id: " + std::to_string(n) + " alarm { } }"; }, "engine sessions",
       [](const clients_t& clients) { return clients.sessions(); }},
      {"aux sessions",
       link_limits_t{.aux_sessions = 8, .node_aux_sessions = 8, .guaranteed_aux_sessions = 2, .aux_session_reserve = 2},
       [](std::size_t n) { return aux_start_text(std::to_string(n), 10); },
       [](std::size_t n) {
         return "aux { id: \"" + std::to_string(n) + "\" alarm { what: \"Internal server error\" } }";
       },
       "aux sessions", [](const clients_t& clients) { return clients.aux_sessions(); }, true},
  };
}

class LinkShares : public serving_test_t, public ::testing::WithParamInterface<share_flood_t> {
protected:
  LinkShares() : limited_(local_, dir_.path(), info_, GetParam().limits) {}

  script_t channel(std::uint64_t link, const std::string& channel_name, const std::string& source = {}) {
    return add_link_channel(limited_, link, channel_name, source);
  }

  // Sends the starts `first` to `last - 1` on `script` and gives what came back.
  texts_t ask(const script_t& script, std::size_t first, std::size_t last) {
    for (std::size_t n = first; n < last; ++n) push(script, GetParam().request(n));
    run();
    if (local_.request) local_.connect();
    run();
    std::size_t seen = 0;
    return sent(script, seen);
  }

  clients_t limited_;
};

TEST_P(LinkShares, a_link_that_holds_little_is_admitted_while_another_holds_its_share) {
  const share_flood_t& flood = GetParam();
  // The greedy link takes its 2 and 2 more from the shared room: with 4
  // left it would hold as much as the room has left.
  const texts_t greedy = ask(channel(attacker_link, "greedy"), 0, 8);
  EXPECT_EQ(greedy, (texts_t{flood.refusal(4), flood.refusal(5), flood.refusal(6), flood.refusal(7)}));
  EXPECT_EQ(lines_with("3 greedy: refusing ").size(), 1u);
  EXPECT_EQ(lines_with("the link holds 4 " + flood.units + ", more than its share of the 4 the node has left").size(),
            4u);
  // A second link gets its guaranteed share from the reserve, no more.
  EXPECT_EQ(ask(channel(other_link, "modest"), 100, 103), texts_t{flood.refusal(102)});
  EXPECT_EQ(lines_with("modest: refusing " + std::string(flood.units == "aux sessions" ? "aux session 313032" : "session 102") +
                       ": the link holds 2 " + flood.units + ", more than its share of the 2 the node has left")
                .size(),
            1u);
  // A third as well, which fills the node; a fourth finds it full, and
  // takes the place of one of the greedy link's aux sessions, which holds
  // more than the even share of 8 / 4.
  EXPECT_TRUE(ask(channel(3, "third"), 200, 202).empty());
  if (flood.gives_way) {
    EXPECT_TRUE(ask(channel(4, "fourth"), 300, 301).empty());
    EXPECT_EQ(lines_with("greedy: closing aux session").size(), 1u);
  } else {
    EXPECT_EQ(ask(channel(4, "fourth"), 300, 301), texts_t{flood.refusal(300)});
    EXPECT_EQ(lines_with("fourth: refusing ").size(), 1u);
    EXPECT_EQ(lines_with("the node has 8 " + flood.units + " open, the most it may").size(), 1u);
  }
  EXPECT_EQ(flood.node_holds(limited_), 8u);
  EXPECT_EQ(limited_.size(), 4u) << "no channel ended";

  // What a link gives back is counted back: the greedy link ends and the
  // fourth gets its guaranteed share.
  limited_.clients().front()->on_error(std::make_exception_ptr(std::runtime_error("gone")));
  const std::size_t fourth_holds = flood.gives_way ? 1 : 0;
  EXPECT_EQ(flood.node_holds(limited_), 4u + fourth_holds);
  EXPECT_EQ(ask(channel(4, "fourth again"), 400, 402 - fourth_holds).size(), 0u);
  EXPECT_EQ(flood.node_holds(limited_), 6u);
  limited_.stop();
  EXPECT_EQ(flood.node_holds(limited_), 0u);
}

// Keys and links cost a peer nothing: the links of one source are one party,
// however many it opens. Four links of one source, each asking for all it
// may, hold together what one link alone would; a link of another source
// still gets its guaranteed share, and the node keeps the rest.
TEST_P(LinkShares, the_links_of_one_source_hold_one_share) {
  const share_flood_t& flood = GetParam();
  const std::string greedy = "192.0.2.7";
  texts_t refused;
  for (std::uint64_t link = 1; link <= 4; ++link) {
    const std::size_t first = 100 * link;
    for (const auto& answer : ask(channel(link, "greedy " + std::to_string(link), greedy), first, first + 8))
      refused.push_back(answer);
  }
  EXPECT_EQ(refused.size(), 4 * 8 - 4u);
  EXPECT_EQ(flood.node_holds(limited_), 4u) << "one share for the source, as for one link";
  EXPECT_EQ(lines_with("the source holds 4 " + flood.units + ", more than its share of the 4 the node has left").size(),
            refused.size());
  // Another source gets its guaranteed share from the reserve, no more.
  EXPECT_EQ(ask(channel(5, "modest", "192.0.2.8"), 900, 903), texts_t{flood.refusal(902)});
  EXPECT_EQ(flood.node_holds(limited_), 6u);
  // So does a link this node opened, which counts by itself.
  EXPECT_TRUE(ask(channel(6, "opened here"), 910, 912).empty());
  EXPECT_EQ(flood.node_holds(limited_), 8u);
  EXPECT_EQ(limited_.size(), 6u) << "no channel ended";

  // What the source's links give back is counted back for the source: its
  // first link goes, and a new channel of another of its links gets the
  // source's guaranteed share again.
  limited_.clients().front()->on_error(std::make_exception_ptr(std::runtime_error("gone")));
  EXPECT_EQ(flood.node_holds(limited_), 4u);
  EXPECT_EQ(ask(channel(2, "greedy again", greedy), 950, 955).size(), 3u);
  EXPECT_EQ(flood.node_holds(limited_), 6u);
}

// A source's bound holds over all its links, each within the bound of a
// link: two links of one source stop at the source's 6 while a link of
// another source opens its own.
TEST_F(SessionCounts, the_links_of_one_source_stop_at_the_sources_bound) {
  clients_t bounded(local_, dir_.path(), info_,
                    link_limits_t{.sessions = 4, .aux_sessions = 4, .party_sessions = 6, .party_aux_sessions = 6});
  const auto open = [&](std::uint64_t link, const std::string& name, const std::string& source) {
    auto script = add_link_channel(bounded, link, name, source);
    for (std::size_t n = 0; n < 5; ++n) {
      push(script, session_start_text(link * 100 + n));
      push(script, aux_start_text(name + std::to_string(n), 100));
    }
    run();
    if (local_.request) local_.connect();
    run();
    return script;
  };
  open(1, "a", "192.0.2.7");
  open(2, "b", "192.0.2.7");
  open(3, "c", "192.0.2.8");
  ASSERT_EQ(bounded.size(), 3u);
  auto client = bounded.clients().begin();
  const clients_t::client_t& first = **client++;
  const clients_t::client_t& second = **client++;
  const clients_t::client_t& other = **client;
  EXPECT_EQ(first.sessions() + second.sessions(), 6u);
  EXPECT_EQ(first.aux_sessions() + second.aux_sessions(), 6u);
  EXPECT_EQ(other.sessions(), 4u);
  EXPECT_EQ(other.aux_sessions(), 4u);
  EXPECT_EQ(lines_with("b: refusing session 202: the source has 6 engine sessions open, the most it may").size(), 1u);
  EXPECT_EQ(lines_with("b: refusing aux session " + aux_id_text("b2") +
                       ": the source has 6 aux sessions open, the most it may")
                .size(),
            1u);
  EXPECT_EQ(lines_with("c: refusing session 304: the link has 4 engine sessions open, the most it may").size(), 1u);
  EXPECT_EQ(files(), 10u);
}

// Sources enough to hold every aux session with their guaranteed shares
// keep no later source out: one that finds them all held takes the place of
// an aux session of the source holding most, while it holds less than the
// even share and that one more, so the one that gave way never takes it
// back. A refused session closes nobody's.
TEST_F(SessionCounts, a_source_below_its_share_takes_the_place_of_an_aux_session_of_the_source_holding_most) {
  clients_t bounded(local_, dir_.path(), info_,
                    link_limits_t{.aux_sessions = 8,
                                  .node_aux_sessions = 8,
                                  .guaranteed_aux_sessions = 2,
                                  .aux_session_reserve = 4,
                                  .party_aux_sessions = 8});
  std::vector<script_t> scripts;
  const auto ask = [&](std::uint64_t link, std::size_t starts) {
    if (scripts.size() < link) scripts.push_back(add_link_channel(bounded, link, "s" + std::to_string(link),
                                                                  "192.0.2." + std::to_string(link)));
    for (std::size_t n = 0; n < starts; ++n)
      push(scripts[link - 1], aux_start_text("a" + std::to_string(link) + "." + std::to_string(n), 100));
    run();
  };
  const auto held = [&] {
    std::vector<std::size_t> of;
    for (const auto& client : bounded.clients()) of.push_back(client->aux_sessions());
    return of;
  };
  // The first takes 3, two more their guaranteed 2 from the reserve; the
  // fourth takes its second in the place of the first's third.
  for (std::uint64_t link = 1; link <= 4; ++link) ask(link, 3);
  EXPECT_EQ(held(), (std::vector<std::size_t>{2, 2, 2, 2}));
  EXPECT_EQ(lines_with("s1: closing aux session " + aux_id_text("a1.2") +
                       ": its source holds 3 aux sessions, the most, and s4 below its share takes its place")
                .size(),
            1u);
  // A start refused after the decision (here: no usable temporary folder)
  // closes nobody's.
  bounded.set_temp_dir_usable(false);
  ask(5, 1);
  bounded.set_temp_dir_usable(true);
  EXPECT_EQ(held(), (std::vector<std::size_t>{2, 2, 2, 2, 0}));
  EXPECT_EQ(lines_with(": closing aux session ").size(), 1u);
  // Four more each take the even share of 8, one, in the place of one of
  // those holding 2; a ninth has no share left to take.
  for (std::uint64_t link = 5; link <= 9; ++link) ask(link, 2);
  EXPECT_EQ(held(), (std::vector<std::size_t>{1, 1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(lines_with("its source holds 2 aux sessions, the most, and s8 below its share takes its place").size(), 1u);
  EXPECT_EQ(bounded.aux_sessions(), 8u);
  EXPECT_EQ(files(), 8u);
  // Each session closed was told so; nothing else was.
  std::size_t seen = 0;
  EXPECT_EQ(sent(scripts[0], seen).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Pools, LinkShares, ::testing::ValuesIn(share_floods()), [](const auto& info) {
  std::string name = info.param.what;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
});

// The node's running counts follow every way a session or an aux session
// ends: the peer's alarms, a call naming an aux session not open, a refused
// start, an engine failure, a channel failure and stop; after all, nothing.
TEST_F(SessionCounts, every_end_is_counted_back) {
  auto first = channel(attacker_link, "first");
  auto second = channel(other_link, "second");
  const auto counts_match = [this](const char* step) {
    std::size_t sessions = 0, aux = 0;
    for (const auto& client : limited_.clients()) sessions += client->sessions(), aux += client->aux_sessions();
    EXPECT_EQ(limited_.sessions(), sessions) << step;
    EXPECT_EQ(limited_.aux_sessions(), aux) << step;
    EXPECT_EQ(files(), aux) << step;
  };
  for (std::size_t n = 1; n <= 4; ++n) {
    push(first, session_start_text(n));
    push(first, aux_start_text("a" + std::to_string(n), 100));
  }
  push(second, session_start_text(10));
  push(second, aux_start_text("b", 100));
  run();
  if (local_.request) local_.connect();
  run();
  EXPECT_EQ(limited_.sessions(), 5u);
  EXPECT_EQ(limited_.aux_sessions(), 5u);
  counts_match("started");
  // Past the link's bound of 4: refused, nothing counted.
  push(first, session_start_text(5));
  push(first, aux_start_text("a5", 100));
  run();
  counts_match("refused");
  push(first, "engine { session_id: 1 alarm { } }");
  push(first, "aux { id: \"a1\" alarm { } }");
  push(first, "aux { id: \"a1\" alarm { } }");
  run();
  counts_match("alarms");
  push(first, "engine { session_id: 2 call { scan_sparse_file { id: \"none\" orig_path: \"/f\" "
              "inode_info { size: 10 timestamp: 1 attributes: 33188 } } } }");
  run();
  counts_match("a call naming no aux session");
  push(first, aux_data_text("a2", std::uint64_t{1} << 40, 10));
  run();
  counts_match("data past the file");
  // The engine fails the session's call.
  push(first, "engine { session_id: 3 call { get_api_version { } } }");
  run();
  local_.fail_all(std::make_exception_ptr(std::runtime_error("engine gone")));
  run();
  counts_match("engine failure");
  // A second start of a running session ends the channel.
  push(second, session_start_text(10));
  run();
  EXPECT_EQ(limited_.size(), 1u);
  counts_match("channel failure");
  limited_.stop();
  EXPECT_EQ(limited_.sessions(), 0u);
  EXPECT_EQ(limited_.aux_sessions(), 0u);
  EXPECT_EQ(files(), 0u);
}

// The node's aux bytes are shared as its sessions are: a greedy link filling
// aux files a chunk each is dropped past its share, and a link that holds
// little still writes its guaranteed bytes. Node and link 8 chunks, 2
// guaranteed, 2 in reserve.
class ByteShares : public serving_test_t {
protected:
  ByteShares()
      : limited_(local_, dir_.path(), info_,
                 link_limits_t{.aux_bytes = 8 * chunk,
                               .node_aux_bytes = 8 * chunk,
                               .guaranteed_aux_bytes = 2 * chunk,
                               .aux_byte_reserve = 2 * chunk}) {}

  // Fills `count` aux sessions of one chunk each on a channel of `link`
  // from `source`; gives how many were dropped.
  std::size_t fill(std::uint64_t link, const std::string& name, std::size_t count, const std::string& source = {}) {
    auto script = add_link_channel(limited_, link, name, source);
    for (std::size_t n = 0; n < count; ++n) {
      const std::string id = name + std::to_string(n);
      push(script, aux_start_text(id, 16 * chunk));
      push(script, aux_data_text(id, 0, chunk));
    }
    run();
    std::size_t seen = 0;
    return sent(script, seen).size();
  }

  clients_t limited_;
};

TEST_F(ByteShares, a_link_that_holds_little_writes_while_another_holds_its_share) {
  const std::size_t greedy_dropped = fill(attacker_link, "g", 8);
  EXPECT_GT(greedy_dropped, 0u);
  EXPECT_EQ(lines_with("more than its share of the").size(), greedy_dropped);
  EXPECT_EQ(fill(other_link, "m", 2), 0u) << "the modest link's guaranteed bytes";
  EXPECT_TRUE(lines_with("the node's aux files would take more than").empty());
  EXPECT_LE(limited_.aux_bytes(), 8 * chunk);
  EXPECT_EQ(limited_.size(), 2u) << "no channel ended";
}

// The links of one source share its aux bytes: four of them, each writing
// two chunks, write what one link alone would, and a link of another source
// still writes its guaranteed bytes.
TEST_F(ByteShares, the_links_of_one_source_write_one_share) {
  std::size_t dropped = 0;
  for (std::uint64_t link = 1; link <= 4; ++link) dropped += fill(link, "g" + std::to_string(link), 2, "192.0.2.7");
  EXPECT_EQ(dropped, 4u);
  EXPECT_EQ(lines_with("the source's aux files take").size(), dropped);
  EXPECT_EQ(limited_.aux_bytes(), 4 * chunk);
  EXPECT_EQ(fill(5, "m", 2, "192.0.2.8"), 0u) << "the other source's guaranteed bytes";
  EXPECT_EQ(limited_.size(), 5u) << "no channel ended";
}

// Aux files never take the descriptors reserved at the top of the limit:
// with the limit lowered and every descriptor below the reserve but a few
// held (as by links of other peers), the files that would take one of the
// reserve are closed at once and refused, those below it stay, and the
// reserve is whole for OrsaD, local clients and the daemon's files. In a
// child, so that the lowered limit and the descriptors it fills stay there.
TEST_F(LinkLimitsDescriptors, aux_files_leave_the_descriptor_reserve_whole) {
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  const rlim_t lowered = static_cast<rlim_t>(lowest_free) + 1024;
  rlimit hard{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  if (hard.rlim_max < lowered) GTEST_SKIP() << "no room to set the descriptor limit to " << lowered;
  const std::size_t ceiling = io::descriptor_ceiling(lowered, link_limits_t{}.descriptor_reserve);
  const std::size_t below = 8;
  const std::size_t asked = below + 10;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each failed check exits with its own code.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = lowered;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    auto script = add_client();
    for (int held = ::dup(0); held >= 0 && static_cast<std::size_t>(held) + 1 < ceiling - below; held = ::dup(0)) {
    }
    for (std::size_t n = 0; n < asked; ++n) push(script, aux_start_text("d" + std::to_string(n), 100));
    run();
    std::size_t seen = 0;
    const texts_t answers = sent(script, seen);
    if (clients_.size() != 1) ::_exit(11);
    const std::size_t held = clients_.clients().front()->aux_sessions();
    if (held == 0 || held > below) ::_exit(12);
    if (files() != held) ::_exit(13);
    if (answers.size() != asked - held) ::_exit(14);
    for (const auto& answer : answers)
      if (answer.find("alarm { what: \"Internal server error\" }") == std::string::npos) ::_exit(15);
    if (lines_with("the descriptors left are reserved").size() != asked - held) ::_exit(16);
    // The reserve is there, whole.
    for (std::size_t i = 0; i < lowered - ceiling; ++i)
      if (::dup(0) < 0) ::_exit(17);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 channel ended, 12 aux sessions, 13 files, 14 answers, "
                                        "15 answer text, 16 log lines, 17 reserve taken";
}

// Under a low descriptor limit the descriptors run out before the node's
// aux bound: two links of one peer that each ask for all a link may hold
// leave a third link its guaranteed share of what the descriptors allow,
// and the descriptor check never meets it. In a child, as above.
TEST_F(LinkLimitsDescriptors, links_share_the_descriptors_aux_files_may_take) {
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  const rlim_t lowered = 1024;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < lowered || static_cast<rlim_t>(lowest_free) > 64)
    GTEST_SKIP() << "no room to lower the descriptor limit to " << lowered;
  const std::size_t room =
      io::peer_descriptor_part(lowered, link_limits_t{}.descriptor_reserve) / aux_descriptor_divisor;
  const std::size_t guaranteed = link_limits_t{}.aux_session_share().within(room, aux_descriptor_reserve_sources).guaranteed;
  ASSERT_GT(guaranteed, 0u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    limit.rlim_cur = lowered;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    clients_t shared(local_, dir_.path(), info_);
    auto open_channel = [&](std::uint64_t link, const std::string& name) {
      return add_link_channel(shared, link, name);
    };
    auto greedy = open_channel(1, "greedy");
    auto other_greedy = open_channel(2, "other greedy");
    for (std::size_t n = 0; n < max_link_aux_sessions; ++n) {
      push(greedy, aux_start_text("g" + std::to_string(n), 100));
      push(other_greedy, aux_start_text("o" + std::to_string(n), 100));
    }
    run();
    auto modest = open_channel(3, "modest");
    for (std::size_t n = 0; n < guaranteed; ++n) push(modest, aux_start_text("m" + std::to_string(n), 100));
    run();
    std::size_t seen = 0;
    if (shared.size() != 3) ::_exit(11);
    if (!sent(modest, seen).empty()) ::_exit(12);
    if (shared.clients().back()->aux_sessions() != guaranteed) ::_exit(13);
    if (!lines_with("the descriptors left are reserved").empty()) ::_exit(14);
    if (shared.aux_sessions() > room || files() != shared.aux_sessions()) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 channel ended, 12 modest link refused, 13 modest aux "
                                        "sessions, 14 descriptors met, 15 node bound or files";
}

// Each aux file holds a descriptor counted for its link's source, or for a
// link this node opened, for the link, until the file closes; one its party
// may not take is refused with an alarm, and the link's other files stay.
TEST_F(LinkLimitsDescriptors, aux_files_count_their_descriptors_for_their_source_until_they_close) {
  link::peer_descriptors_t descriptors;
  const std::size_t share = 3;
  clients_t counted(local_, dir_.path(), info_);
  counted.set_descriptor_taker([&](const share::party_t& source) -> std::optional<link::peer_descriptors_t::hold_t> {
    if (descriptors.of_source(source) >= share) return std::nullopt;
    return descriptors.take(source);
  });
  auto first = add_link_channel(counted, 1, "first", "192.0.2.1");
  auto second = add_link_channel(counted, 2, "second", "192.0.2.1");
  auto opened = add_link_channel(counted, 3, "opened");
  for (std::size_t n = 0; n < 2; ++n) {
    push(first, aux_start_text("f" + std::to_string(n), 100));
    push(second, aux_start_text("s" + std::to_string(n), 100));
    push(opened, aux_start_text("o" + std::to_string(n), 100));
  }
  run();
  // Two links of one source share its three; a link this node opened is a
  // party of its own.
  EXPECT_EQ(descriptors.of_source(share::party_t::source(boost::asio::ip::make_address("192.0.2.1"))), share);
  EXPECT_EQ(descriptors.of_source(share::party_t::link(3)), 2u);
  EXPECT_EQ(descriptors.all(), share + 2);
  std::size_t seen_second = 0;
  const texts_t refused = sent(second, seen_second);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], "aux { id: \"s1\" alarm { what: \"Internal server error\" } }");
  EXPECT_EQ(lines_with("refusing aux session 7331: its source 192.0.2.1 holds its share of the descriptors left to "
                       "peers").size(),
            1u);
  EXPECT_EQ(counted.aux_sessions(), 5u);
  // A file that closes gives its descriptor back, and so do those of a
  // channel that ends.
  push(first, "aux { id: \"f0\" alarm { } }");
  run();
  EXPECT_EQ(descriptors.of_source(share::party_t::source(boost::asio::ip::make_address("192.0.2.1"))), share - 1);
  push(second, aux_start_text("s1", 100));
  run();
  EXPECT_EQ(descriptors.of_source(share::party_t::source(boost::asio::ip::make_address("192.0.2.1"))), share);
  counted.stop();
  EXPECT_EQ(descriptors.all(), 0u);
}

// The descriptor of an aux file is taken last, once the file is open: a
// session refused before (its file cannot be made here) never asks, so it
// never has a link of another source closed for it.
TEST_F(LinkLimitsDescriptors, a_refused_aux_session_takes_no_descriptor) {
  std::size_t asked = 0;
  clients_t counted(local_, (std::filesystem::path(dir_.path()) / "missing").string(), info_);
  counted.set_descriptor_taker([&](const share::party_t&) -> std::optional<link::peer_descriptors_t::hold_t> {
    ++asked;
    return std::nullopt;
  });
  auto peer = add_link_channel(counted, 1, "peer", "192.0.2.1");
  push(peer, aux_start_text("a", 100));
  run();
  std::size_t seen = 0;
  EXPECT_EQ(sent(peer, seen), texts_t{"aux { id: \"a\" alarm { what: \"Internal server error\" } }"});
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(counted.aux_sessions(), 0u);
  counted.stop();
}

// A peer that nests its calls, each inside a callback of the one before, is
// refused past the depth a session may reach: that session ends with an
// alarm, the engine closes it, and the peer's other sessions go on.
using CallDepth = serving_test_t;

TEST_F(CallDepth, a_call_nested_past_the_bound_ends_its_session_only) {
  auto peer = add_link_channel(clients_, attacker_link, "nesting");
  push(peer, start_text(1, "prompt_on: true"));
  push(peer, start_text(2));
  run();
  local_.connect();
  local_.ipc.take();
  std::size_t seen = 0;
  const std::string nested_call = "engine { session_id: 1 call { get_api_version { } } }";
  for (std::size_t level = 1; level <= max_call_depth; ++level) {
    push(peer, nested_call);
    run();
    ASSERT_EQ(local_.ipc.take(), texts_t{"session_id: 0 call { get_api_version { } }"}) << level;
    ASSERT_EQ(local_.receive(remote_engine::test::engine_message("session_id: 0 callback { prompt_on { prompt: 1 } }")),
              "");
    run();
    ASSERT_EQ(sent(peer, seen), texts_t{"engine { session_id: 1 callback { prompt_on { prompt: 1 } } }"}) << level;
  }
  ASSERT_EQ(local_.sessions().begin()->second->calls.size(), max_call_depth);

  push(peer, nested_call);
  run();
  EXPECT_EQ(sent(peer, seen), texts_t{"engine { session_id: 1 alarm { } }"});
  EXPECT_EQ(local_.ipc.take(), texts_t{"session_id: 0 alarm { }"}) << "the local session is closed";
  EXPECT_EQ(lines_with("3 nesting: refusing call get_api_version in session 1: it would nest " +
                       std::to_string(max_call_depth + 1) + " calls deep, more than the " +
                       std::to_string(max_call_depth) + " a session may")
                .size(),
            1u);
  // The peer's other session goes on.
  push(peer, "engine { session_id: 2 call { get_api_version { } } }");
  run();
  EXPECT_EQ(local_.ipc.take(), texts_t{"session_id: 1 call { get_api_version { } }"});
  EXPECT_EQ(clients_.size(), 1u) << "no channel ended";
  EXPECT_EQ(clients_.sessions(), 1u);
}

// The messages of one link that wait for the local engine, here bounded at
// about seven sessions with a call each, every message with its cost in
// the queue: a link that sends more is refused until the engine has read
// what it sent, also on a channel it opens anew, while other links go on.
class engine_queue_test_t : public serving_test_t {
protected:
  explicit engine_queue_test_t(const link_limits_t& limits) : limited_(local_, dir_.path(), info_, limits) {}

  // Starts sessions `first` to `last - 1` on `script`, each with a call,
  // and gives what came back since the last look.
  texts_t calls(const script_t& script, std::size_t first, std::size_t last) {
    for (std::size_t n = first; n < last; ++n) {
      push(script, session_start_text(n));
      push(script, scan_file_text(n, call_path_size));
    }
    run();
    if (local_.request) local_.connect();
    run();
    return sent(script, seen_[script]);
  }

  clients_t limited_;
  std::map<script_t, std::size_t> seen_;
};

class EngineQueue : public engine_queue_test_t {
protected:
  static constexpr std::uint64_t queue_bound = 7500 + 16 * io::queued_message_overhead;

  EngineQueue()
      : engine_queue_test_t(link_limits_t{.engine_queue_bytes = queue_bound,
                                          .node_engine_queue_bytes = 1 << 20,
                                          .guaranteed_engine_queue_bytes = queue_bound,
                                          .engine_queue_reserve = 0}) {}
};

TEST_F(EngineQueue, a_link_is_refused_past_its_bytes_until_the_engine_reads_them) {
  const std::string bound = ": the link's messages waiting for the local engine would take more than " +
                            std::to_string(queue_bound) + " bytes, the most they may";
  EXPECT_EQ(calls(add_link_channel(limited_, attacker_link, "attacker"), 0, 10),
            (texts_t{"engine { session_id: 7 alarm { } }", "engine { session_id: 8 alarm { } }",
                     "engine { session_id: 9 alarm { } }"}));
  // The start of each session counts too: the eighth is refused there.
  EXPECT_EQ(lines_with("3 attacker: refusing session 7" + bound).size(), 1u);
  EXPECT_EQ(lines_with(bound).size(), 3u);
  EXPECT_EQ(limited_.clients().front()->sessions(), 7u);
  EXPECT_LE(limited_.clients().front()->engine_queue()->bytes(), queue_bound);

  // Another link is served meanwhile.
  EXPECT_TRUE(calls(add_link_channel(limited_, other_link, "other"), 100, 101).empty());

  // The attacker's channel ends and a new one of the same link comes: what
  // the old one sent still waits, and counts.
  limited_.clients().front()->on_error(std::make_exception_ptr(std::runtime_error("gone")));
  const auto again = add_link_channel(limited_, attacker_link, "again");
  EXPECT_EQ(calls(again, 200, 201), texts_t{"engine { session_id: 200 alarm { } }"});
  EXPECT_EQ(lines_with("again: refusing session 200" + bound).size(), 1u);

  // Once the engine has read everything, the link sends again.
  local_.ipc.take();
  EXPECT_EQ(limited_.engine_queue_bytes(), 0u);
  EXPECT_TRUE(calls(again, 201, 203).empty());
  EXPECT_EQ(local_.ipc.take().size(), 4u);
  EXPECT_EQ(limited_.size(), 2u) << "no channel ended but the one the test ended";
}

// Every kind of message a session sends the engine is weighed: a callback
// result or an update past the link's bytes ends its session, as a call
// does; the peer's alarm always goes through.
TEST_F(EngineQueue, answers_and_updates_past_the_bytes_end_their_session) {
  auto peer = add_link_channel(limited_, attacker_link, "peer");
  push(peer, start_text(1, "read_file: true"));
  push(peer, "engine { session_id: 1 call { get_api_version { } } }");
  push(peer, start_text(2));
  run();
  local_.connect();
  local_.ipc.take();
  const std::string answer_size = std::to_string(queue_bound + 1000);
  ASSERT_EQ(local_.receive(remote_engine::test::engine_message("session_id: 0 callback { read_file { file: 1 size: " +
                                                               answer_size + " } }")),
            "");
  run();
  std::size_t seen = 0;
  ASSERT_EQ(sent(peer, seen).size(), 1u);
  push(peer, "engine { session_id: 1 callback_result { return_value: " + answer_size + " read_file { buf: \"" +
                 std::string(queue_bound + 1000, 'b') + "\" } } }");
  push(peer, "engine { session_id: 2 update_session { priority: 3 } }");
  run();
  EXPECT_EQ(sent(peer, seen), texts_t{"engine { session_id: 1 alarm { } }"});
  EXPECT_EQ(lines_with("3 peer: refusing callback result in session 1: the link's messages waiting for the local "
                       "engine would take more than " +
                       std::to_string(queue_bound) + " bytes, the most they may")
                .size(),
            1u);
  EXPECT_EQ(local_.ipc.take(), (texts_t{"session_id: 0 alarm { }", "session_id: 1 update_session { priority: 3 }"}));

  // A call fills the link's bytes to the last one, its cost in the queue
  // with them: the update that follows is refused, the peer's alarm is not.
  push(peer, start_text(3));
  run();
  const std::uint64_t held = limited_.clients().front()->engine_queue()->bytes();
  zt::Call probe;
  auto* scan = probe.mutable_scan_file();
  scan->set_cure(false);
  scan->set_heuristic_analysis(true);
  scan->set_path(std::string(7000, 'p'));
  scan->set_size(0);
  const std::size_t framing = probe.ByteSizeLong() - 7000;
  push(peer, scan_file_text(2, queue_bound - held - io::queued_message_overhead - framing));
  push(peer, "engine { session_id: 2 update_session { priority: 4 } }");
  push(peer, "engine { session_id: 3 alarm { } }");
  run();
  EXPECT_EQ(sent(peer, seen), texts_t{"engine { session_id: 2 alarm { } }"});
  EXPECT_EQ(lines_with("refusing update in session 2").size(), 1u);
  const texts_t engine_got = local_.ipc.take();
  ASSERT_EQ(engine_got.size(), 4u) << "start, call, the refused session's close, the peer's alarm";
  EXPECT_EQ(engine_got[1].rfind("session_id: 1 call { scan_file", 0), 0u);
  EXPECT_EQ(engine_got[2], "session_id: 1 alarm { }");
  EXPECT_EQ(engine_got[3], "session_id: 2 alarm { }");
  EXPECT_EQ(limited_.size(), 1u) << "no channel ended";
}

// A peer's links from one source share what they have waiting for the
// engine, as they share its room for links: a link it opens anew, with a new
// key, has no more room than the links it closed, while a link from
// another source is served. A link this node opened counts by itself.
TEST_F(EngineQueue, the_links_of_one_source_share_their_bytes) {
  const std::string source_bound = ": the source's messages waiting for the local engine would take more than " +
                                   std::to_string(queue_bound) + " bytes, the most they may";
  EXPECT_EQ(calls(add_link_channel(limited_, 1, "first", "192.0.2.7"), 0, 4).size(), 0u);
  limited_.clients().front()->on_error(std::make_exception_ptr(std::runtime_error("gone")));
  // Room for about seven: the second link gets what the first left.
  const std::size_t refused = calls(add_link_channel(limited_, 2, "second", "192.0.2.7"), 10, 14).size();
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(lines_with(source_bound).size(), refused);
  EXPECT_EQ(lines_with("3 second: refusing ").size(), 1u) << "one Warning";
  EXPECT_TRUE(calls(add_link_channel(limited_, 3, "elsewhere", "192.0.2.8"), 20, 24).empty());
  EXPECT_TRUE(calls(add_link_channel(limited_, 2, "opened here"), 30, 34).empty())
      << "its own serial: a link this node opened";
  EXPECT_EQ(limited_.size(), 3u) << "no channel ended but the one the test ended";

  // Once the engine has read everything, the source sends again.
  local_.ipc.take();
  EXPECT_EQ(limited_.engine_queue_bytes(), 0u);
  EXPECT_TRUE(calls(add_link_channel(limited_, 4, "third", "192.0.2.7"), 40, 47).empty());
}

// Messages of a few bytes, sessions started with nothing but their
// environment and closed at once, or updates, cost the node a queue entry
// each while the engine does not read: they meet the link's bound as larger
// messages do, after as many messages as the bound holds entries.
TEST_F(EngineQueue, a_flood_of_tiny_messages_meets_the_bound) {
  struct case_t {
    const char* what;
    std::function<texts_t(std::size_t)> messages;
    std::string refusal;
  };
  const std::vector<case_t> cases = {
      {"tiny sessions",
       [](std::size_t n) {
         return texts_t{session_start_text(n), "engine { session_id: " + std::to_string(n) + " alarm { } }"};
       },
       "refusing session "},
      {"updates",
       [](std::size_t n) {
         return texts_t{"engine { session_id: 0 update_session { priority: " + std::to_string(n % 2) + " } }"};
       },
       "refusing update in session 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = add_link_channel(limited_, attacker_link, c.what);
    push(peer, session_start_text(0));
    run();
    if (local_.request) local_.connect();
    for (std::size_t n = 1; n <= 2000; ++n)
      for (const auto& text : c.messages(n)) push(peer, text);
    run();
    EXPECT_FALSE(lines_with(c.refusal).empty());
    const std::uint64_t slack = io::queued_message_cost(64);
    EXPECT_LE(limited_.engine_queue_bytes(), queue_bound + slack);
    // A queued message costs the heap well over 100 bytes, whatever its own
    // size: no more of them wait than the bound holds at that cost.
    constexpr std::uint64_t least_heap_per_message = 100;
    EXPECT_LE(local_.ipc.sent.size() * least_heap_per_message, queue_bound + slack)
        << local_.ipc.sent.size() << " messages wait";
    local_.ipc.take();
    EXPECT_EQ(limited_.engine_queue_bytes(), 0u);
    limited_.clients().front()->on_error(std::make_exception_ptr(std::runtime_error("done")));
    local_.ipc.take();
  }
  EXPECT_EQ(limited_.size(), 0u);
}

// The node's bytes waiting for the engine are shared as its sessions are: a
// greedy link is refused past its share while the node has room, and a link
// that holds little still sends its guaranteed bytes. Node and link about 8
// calls, 2 guaranteed, 2 in reserve.
class EngineQueueShares : public engine_queue_test_t {
protected:
  // A session's start and call, each with its cost in the queue.
  static constexpr std::uint64_t call_bytes = 1100 + 2 * io::queued_message_overhead;
  EngineQueueShares()
      : engine_queue_test_t(link_limits_t{.engine_queue_bytes = 8 * call_bytes,
                                          .node_engine_queue_bytes = 8 * call_bytes,
                                          .guaranteed_engine_queue_bytes = 2 * call_bytes,
                                          .engine_queue_reserve = 2 * call_bytes}) {}

  // Sessions `first` to `last - 1` on a new channel of `link`, each with a
  // call; gives how many were refused.
  std::size_t calls(std::uint64_t link, const std::string& name, std::size_t first, std::size_t last) {
    return engine_queue_test_t::calls(add_link_channel(limited_, link, name), first, last).size();
  }
};

TEST_F(EngineQueueShares, a_link_that_holds_little_sends_while_another_holds_its_share) {
  const std::size_t greedy_refused = calls(attacker_link, "greedy", 0, 8);
  EXPECT_GT(greedy_refused, 0u);
  EXPECT_EQ(lines_with("more than its share of the").size(), greedy_refused);
  EXPECT_EQ(calls(other_link, "modest", 100, 102), 0u) << "the modest link's guaranteed bytes";
  EXPECT_TRUE(lines_with("the node's messages waiting for the local engine would take more than").empty());
  EXPECT_LE(limited_.engine_queue_bytes(), 8 * call_bytes);
  EXPECT_EQ(limited_.size(), 2u) << "no channel ended";
}

}  // namespace
}  // namespace vx::channel::engine::test
