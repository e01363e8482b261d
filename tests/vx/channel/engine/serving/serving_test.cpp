// The serving side end to end: a peer's scan of a sparse copy runs on the
// stand-in Quillon through the real Quillon client, with region faults
// answered by Data and the cure asked back as a region update.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ql/ql.hpp"
#include "ql/stand_in_link.hpp"
#include "quillon/stand_in.hpp"
#include "vx/channel/engine/serving/clients.hpp"
#include "vx/channel/engine/serving/serving_fixture.hpp"

namespace vx::channel::engine::test {
namespace {

using namespace std::chrono_literals;

// Wires the real chain: `clients_` runs scans through `quillon_`, which talks over `link_` to
// `stand_in_`, all on the one `io_`. A test plays the peer, queuing client messages with `push`
// and reading the answers from `script_`. Nothing moves until `run_until` or `serve_scan` runs
// `io_`.
class Serving : public ::testing::Test {
protected:
  Serving()
      : stand_in_(io_, {}),
        link_(io_, stand_in_),
        quillon_(io_, link_),
        clients_(quillon_, dir_.path(), info_) {
    // The script is taken before the stream moves into `clients_`; afterwards it is the test's
    // only handle on the channel.
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io_.get_executor());
    script_ = stream->script();
    clients_.add(std::move(stream), "peer");
  }

  // The `test::` is needed, as the member `push` hides the free function of that name. Text may
  // leave out required fields; the overload below serializes in full, so its message must have
  // them set.
  void push(const std::string& text) { test::push(script_, text); }
  void push(const ClientMessage& message) { script_->push_message(message.SerializeAsString()); }

  // Gives up quietly after 30 seconds, so a caller has to check its condition again afterwards.
  void run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      // An `io_context` that has run out of work stays stopped, and `run_for` would return at once
      // without this.
      io_.restart();
      io_.run_for(5ms);
    }
  }

  // Runs until the peer has received a call result or an alarm, answering
  // the engine's region faults from `content` and its region updates.
  std::vector<UplinkMessage> serve_scan(const std::string& content) {
    std::vector<UplinkMessage> received;
    std::size_t seen = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(5ms);
      std::size_t index = 0;
      for (const auto& call : script_->sends())
        for (const auto& frame : call) {
          // `index` counts frames across all the sends, so those handled in an earlier pass are
          // skipped. `seen` starts at 0 on each call: a second `serve_scan` on the same script
          // would answer the old callbacks again.
          if (index++ < seen) continue;
          UplinkMessage message;
          EXPECT_TRUE(message.ParseFromString(frame));
          received.push_back(message);
          answer(message, content);
          if (message.engine().has_call_result() || message.engine().has_alarm()) return received;
        }
      seen = index;
    }
    ADD_FAILURE() << "no result";
    return received;
  }

  // Plays the peer's side of a callback; messages without one are ignored. The data goes out under
  // the aux id "id", so a test has to open its aux session with that id.
  void answer(const UplinkMessage& message, const std::string& content) {
    if (!message.engine().has_callback()) return;
    const auto& callback = message.engine().callback();
    ClientMessage reply;
    auto* engine = reply.mutable_engine();
    engine->set_session_id(message.engine().session_id());
    auto* result = engine->mutable_callback_result();
    result->set_return_value(0);
    if (callback.has_region_fault()) {
      for (const auto& region : callback.region_fault().missed_region()) {
        ClientMessage data;
        data.mutable_aux()->set_id("id");
        data.mutable_aux()->mutable_data()->set_offset(region.offset());
        data.mutable_aux()->mutable_data()->set_buf(content.substr(region.offset(), region.size()));
        // Each region's bytes are queued ahead of the callback result pushed at the end, so they
        // arrive before the reply that calls the region swapped in.
        push(data);
        *result->mutable_region_fault()->add_swapped_in_region() = region;
      }
    } else if (callback.has_region_update()) {
      updates_.push_back(std::to_string(callback.region_update().offset()) + ":" + callback.region_update().buf());
    }
    push(reply);
  }

  // Members are declared in the order they depend on each other: `clients_` is destroyed before
  // the engine, directory and information source it was built with.
  remote_engine::test::log_capture_t log_;
  boost::asio::io_context io_;
  vx::test::temp_dir_t dir_;
  info_source_t info_;
  vx::testbed::quillon_stand_in_t stand_in_;
  vx::test::stand_in_link_t link_;
  vx::ql::ql_t quillon_;
  clients_t clients_;
  script_t script_;
  std::vector<std::string> updates_;
};

TEST_F(Serving, a_peers_sparse_scan_runs_on_the_local_engine_and_its_cure_comes_back) {
  stand_in_.settings().cure = vx::testbed::quillon_cure_t::update;
  stand_in_.settings().fault_chunk = 8192;
  std::string content(20000, '.');
  // The marker is 19 characters with its trailing space, so the content stays 20000 long. At 12000
  // it lies past the 4096 bytes sent up front, so the scan can find it only after a region fault.
  content.replace(12000, 19, "QUILLON-VIRUS:Worm ");
  push("aux { id: \"id\" start_session { file_size: 20000 } }");
  ClientMessage head;
  head.mutable_aux()->set_id("id");
  head.mutable_aux()->mutable_data()->set_offset(0);
  head.mutable_aux()->mutable_data()->set_buf(content.substr(0, 4096));
  push(head);
  push("engine { session_id: 3 start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } "
       "supported_callbacks { region_fault: true region_update: true } } }");
  push("engine { session_id: 3 call { scan_sparse_file { id: \"id\" orig_path: \"/home/u/f\" inode_info { size: "
       "20000 timestamp: 1 attributes: 33188 } scan_options { cure: true } data_region { offset: 0 size: 4096 } } } }");
  const auto received = serve_scan(content);
  ASSERT_FALSE(received.empty());
  std::vector<std::string> faults;
  for (const auto& m : received)
    if (m.engine().callback().has_region_fault())
      for (const auto& r : m.engine().callback().region_fault().missed_region())
        faults.push_back(std::to_string(r.offset()) + "+" + std::to_string(r.size()));
  // The first fault starts where the sent data ends and takes one chunk, 4096 + 8192 = 12288; the
  // second takes the 7712 bytes left of 20000.
  EXPECT_EQ(faults, (std::vector<std::string>{"4096+8192", "12288+7712"}));
  // The cure overwrites the 18 characters of the marker, not the space after it.
  EXPECT_EQ(updates_, std::vector<std::string>{"12000:" + std::string(18, '*')});
  const auto& last = received.back().engine();
  EXPECT_EQ(last.session_id(), 3u);
  ASSERT_TRUE(last.call_result().has_scan_sparse_file());
  EXPECT_EQ(last.call_result().return_value(), 1u);
  const auto& report = last.call_result().scan_sparse_file().scan_report();
  EXPECT_EQ(report.object(), "/home/u/f");
  ASSERT_EQ(report.virus_size(), 1);
  EXPECT_EQ(report.virus(0).name(), "Worm");
  EXPECT_TRUE(report.cured());

  // The engine scanned the aux copy by its path.
  bool scanned_copy = false;
  for (const auto& line : stand_in_.report())
    if (line.find("scanning " + dir_.path() + "/tmp-") != std::string::npos) scanned_copy = true;
  EXPECT_TRUE(scanned_copy);

  push("aux { id: \"id\" alarm { } }");
  push("engine { session_id: 3 alarm { } }");
  // The alarms are only queued by `push`; the copy's file goes once `io_` has run them. Ending
  // both sessions leaves the channel itself open.
  run_until([&] { return std::filesystem::is_empty(dir_.path()); });
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  EXPECT_EQ(clients_.size(), 1u);
}

// All 4 bytes are sent up front and the session declares no callbacks, so the broken engine alone
// decides the outcome. The exact text compared means an alarm with no `what`, for session 3, and
// the channel outlives it.
TEST_F(Serving, a_broken_quillon_reaches_the_peer_as_an_alarm_for_the_session) {
  stand_in_.settings().fault = vx::testbed::quillon_fault_t::garbage;
  push("aux { id: \"id\" start_session { file_size: 4 } }");
  push("aux { id: \"id\" data { offset: 0 buf: \"data\" } }");
  push("engine { session_id: 3 start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } } }");
  push("engine { session_id: 3 call { scan_sparse_file { id: \"id\" orig_path: \"/f\" inode_info { size: 4 "
       "timestamp: 1 attributes: 33188 } data_region { offset: 0 size: 4 } } } }");
  const auto received = serve_scan("data");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().ShortDebugString(), "engine { session_id: 3 alarm { } }");
  EXPECT_EQ(clients_.size(), 1u);
}

}  // namespace
}  // namespace vx::channel::engine::test
