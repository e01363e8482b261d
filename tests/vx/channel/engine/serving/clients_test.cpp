// The serving side with a fake local engine: sessions and calls, aux files,
// callback forwarding, information, and how one peer's error ends only that
// peer's client.

#include "vx/channel/engine/serving/clients.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/printable.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/serving/serving_fixture.hpp"

namespace vx::channel::engine::test {
namespace {

using strings_t = std::vector<std::string>;

// Expected log lines carry this name behind a number and a space. That number is part of what the
// tests compare.
const std::string name = "ENGINE channel client 0000000B 127.0.0.1:1";
// Used both to build the peer's call and to check what the engine receives, so these fields have
// to pass through unchanged while the id in front of them is replaced.
const std::string sparse_text =
    "orig_path: \"/home/u/f\" inode_info { size: 10 timestamp: 1 attributes: 33188 } data_region { offset: 0 size: 4 }";

// The id is pasted into protobuf text format, so bytes that do not print must come in as escapes:
// the C++ literal "\\000\\001\\253" stands for three bytes.
std::string sparse_call(std::uint32_t session, const std::string& id, bool parted = false) {
  return "engine { session_id: " + std::to_string(session) + " call { " +
         (parted ? "scan_sparse_file_parted" : "scan_sparse_file") + " { id: \"" + id + "\" " + sparse_text + " } } }";
}

// An empty body gives a call with no member set, which the tests use as a call of unknown kind.
std::string call(std::uint32_t session, const std::string& body) {
  return "engine { session_id: " + std::to_string(session) + " call { " + body + " } }";
}

std::string result(std::uint32_t session, const std::string& body) {
  return "engine { session_id: " + std::to_string(session) + " callback_result { " + body + " } }";
}

// Adds to the serving fixture a shortcut to a running session and a view of what the peer has
// newly received. Most tests push the peer's messages, run, and then compare three sides: the
// engine's messages, the peer's messages and the log.
class Clients : public serving_test_t {
protected:
  // A client whose peer has started session `id`, with the local engine
  // connected and its messages so far taken.
  script_t client_with_session(std::uint32_t id, const std::string& supported = "") {
    auto script = add_client();
    push(script, start_text(id, supported));
    run();
    // Tests that loop come here more than once with the same local engine, so connecting depends
    // on whether a connection has been requested.
    if (local_.request) local_.connect();
    // Drops the session's start message, so that a test's first look at the engine's messages
    // begins with what the test itself caused.
    local_.ipc.take();
    return script;
  }

  // Feeds one message from the engine and requires that it is accepted: an empty text from receive
  // means no error. The run afterwards lets what it set off reach the peer.
  void engine_says(const std::string& text) {
    EXPECT_EQ(local_.receive(remote_engine::test::engine_message(text)), "") << text;
    run();
  }

  // Returns what was sent since the last look, with `seen_` as the position. The position belongs
  // to one script, so a test that goes on to a new client sets it back to 0, and one that watches
  // two peers keeps a second counter.
  strings_t peer_got(const script_t& script) { return sent(script, seen_); }

  std::size_t seen_ = 0;
};

TEST_F(Clients, a_started_session_runs_on_the_local_engine_with_the_peers_set) {
  auto script = add_client();
  push(script,
       "engine { session_id: 5 start_session { environment { host_system: 1 shell_version: 2 os_type: 3 } "
       "supported_callbacks { read_file: true region_fault: true } priority: -4 } }");
  run();
  ASSERT_TRUE(local_.request);
  local_.connect();
  // The peer's session 5 is session 0 towards the engine: each side numbers its own, and the
  // environment, the callback set and the negative priority pass through unchanged.
  EXPECT_EQ(local_.ipc.take(),
            strings_t{"session_id: 0 start_session { environment { host_system: 1 shell_version: 2 os_type: 3 } "
                      "supported_callbacks { read_file: true region_fault: true } priority: -4 }"});
  EXPECT_EQ(lines_with(name + ": "), (strings_t{"1 " + name + ": started", "1 " + name + ": session 5 started by client"}));
  EXPECT_TRUE(peer_got(script).empty());
}

// A session keeps the set of callbacks its peer declared, with any fields
// this node does not know: a set past the bound is refused as at the other
// session bounds, and the peer's other sessions go on.
TEST_F(Clients, a_session_declaring_a_set_past_its_bound_is_refused_alone) {
  auto script = client_with_session(5);
  // Built in code rather than from text because it needs a field the schema does not have. Returns
  // the size of the whole callback set, the number that the refusal is expected to quote.
  const auto start_with_unknown = [&](std::uint32_t id, std::size_t unknown_bytes) {
    ClientMessage message;
    zt::StartSession& start = *message.mutable_engine()->mutable_start_session();
    message.mutable_engine()->set_session_id(id);
    start.mutable_environment()->set_host_system(7);
    start.mutable_environment()->set_shell_version(600);
    start.mutable_environment()->set_os_type(0);
    zt::SupportedCallbacks& supported = *start.mutable_supported_callbacks();
    supported.set_read_file(true);
    // Protobuf keeps a field it does not know and writes it out again, so these bytes count
    // towards the set's size and travel on to the engine.
    supported.mutable_unknown_fields()->AddLengthDelimited(1000, std::string(unknown_bytes, 'u'));
    script->push_message(message.SerializePartialAsString());
    return supported.ByteSizeLong();
  };
  // Within the bound: a field this node does not know goes on as it came.
  const std::size_t fits = start_with_unknown(6, 200);
  // The unknown bytes alone fill the bound, so the field's tag and length together with
  // `read_file` are what push the set past it.
  const std::size_t too_many = start_with_unknown(7, max_supported_callbacks_size);
  start_with_unknown(8, 64 * max_supported_callbacks_size);
  push(script, call(5, "get_api_version { }"));
  run();
  // Guards the test's own numbers: should the bound shrink below this set, the failure shows here
  // and not as a puzzling missing session.
  ASSERT_LE(fits, max_supported_callbacks_size);
  // One alarm for each refused session and nothing for 5 or 6. Session 7's refusal must not stop
  // the reading of what is queued behind it.
  EXPECT_EQ(peer_got(script), (strings_t{"engine { session_id: 7 alarm { } }", "engine { session_id: 8 alarm { } }"}));
  const strings_t warnings = lines_with(" a session may declare");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "3 " + name + ": refusing session 7: its supported callbacks take " +
                             std::to_string(too_many) + " bytes, more than the " +
                             std::to_string(max_supported_callbacks_size) + " a session may declare");
  // The second refusal of the same kind is logged with 0 where the first had 3, so the prefix
  // differs although the cause is the same.
  EXPECT_EQ(warnings[1].rfind("0 " + name + ": refusing session 8: ", 0), 0u) << warnings[1];
  EXPECT_EQ(local_.sessions().size(), 2u);
  // Session 5's start was taken earlier, so two messages remain: the start of session 6 with its
  // unknown field 1000 intact, and the call of session 5.
  const strings_t engine_got = local_.ipc.take();
  ASSERT_EQ(engine_got.size(), 2u);
  EXPECT_NE(engine_got[0].find("start_session"), std::string::npos);
  EXPECT_NE(engine_got[0].find("supported_callbacks { read_file: true 1000"), std::string::npos) << engine_got[0];
  EXPECT_NE(engine_got[1].find("call { get_api_version { } }"), std::string::npos);
  ASSERT_EQ(clients_.size(), 1u);
  EXPECT_EQ(clients_.clients().front()->sessions(), 2u);
}

// A repeated session id is treated as a broken peer, not as a request to refuse: the client goes
// with both its sessions and its aux file. Compare the bounds above, where one session is refused
// and the rest go on.
TEST_F(Clients, a_session_started_twice_ends_the_whole_client) {
  auto script = client_with_session(5);
  push(script, "aux { id: \"a\" start_session { file_size: 3 } }");
  push(script, start_text(6));
  push(script, start_text(5));
  run();
  EXPECT_EQ(lines_with("already"), strings_t{"1 " + name + ": Session 5 is already running"});
  EXPECT_EQ(clients_.size(), 0u);
  EXPECT_EQ(gone_, 1);
  EXPECT_TRUE(script->destroyed());
  EXPECT_EQ(files(), 0u);
  // Both local sessions were closed.
  EXPECT_EQ(local_.ipc.take(), (strings_t{"session_id: 1 start_session { environment { host_system: 7 shell_version: 600 "
                                          "os_type: 0 } supported_callbacks { } }",
                                          "session_id: 0 alarm { }", "session_id: 1 alarm { }"}));
  EXPECT_TRUE(local_.sessions().empty());
}

TEST_F(Clients, a_sparse_call_reaches_the_engine_with_the_aux_files_path) {
  auto script = client_with_session(5);
  // The id holds a zero byte and one beyond ASCII. Octal 253 is 171, hex AB, so the log shows the
  // three bytes as 0001AB.
  push(script, "aux { id: \"\\000\\001\\253\" start_session { file_size: 10 } }");
  push(script, "aux { id: \"\\000\\001\\253\" data { offset: 0 buf: \"head\" } }");
  push(script, sparse_call(5, "\\000\\001\\253"));
  run();
  const auto made = lines_with("New aux session");
  ASSERT_EQ(made.size(), 1u);
  const std::string prefix = "0 " + name + ": New aux session 0001AB -> ";
  ASSERT_EQ(made[0].rfind(prefix, 0), 0u) << made[0];
  // The file's name is chosen when it is made, so the test learns the path from the log line and
  // then expects the same path in the engine's call.
  const std::string path = made[0].substr(prefix.size());
  EXPECT_EQ(path.rfind(dir_.path() + "/tmp-", 0), 0u);
  // The engine knows nothing of aux ids: the id field of its call holds the path of the local copy
  // instead.
  EXPECT_EQ(local_.ipc.take(), strings_t{"session_id: 0 call { scan_sparse_file { id: \"" + path + "\" " + sparse_text +
                                         " } }"});
  EXPECT_EQ(lines_with("call scan_sparse_file"), strings_t{"1 " + name + ": session 5: call scan_sparse_file"});

  engine_says("session_id: 0 call_result { return_value: 0 scan_sparse_file { scan_report { object: \"/home/u/f\" } } }");
  // The return value comes last here though it was written first above, because messages print in
  // field order, not in the order of the input text.
  EXPECT_EQ(peer_got(script), strings_t{"engine { session_id: 5 call_result { scan_sparse_file { scan_report { object: "
                                        "\"/home/u/f\" } } return_value: 0 } }"});
}

// The peer's aux session may have been refused or dropped here while its
// call was on the way: that call's session ends, nothing else.
TEST_F(Clients, a_call_naming_no_open_aux_session_ends_that_session_only) {
  // Both forms of the sparse call have to look up the aux id, so both are put through the same
  // steps.
  for (const bool parted : {false, true}) {
    SCOPED_TRACE(parted ? "parted" : "whole");
    auto script = client_with_session(5);
    push(script, start_text(6));
    push(script, "aux { id: \"kept\" start_session { file_size: 10 } }");
    push(script, "aux { id: \"\\000\\001\\253\" start_session { file_size: 10 } }");
    // Closes the aux session just before the call that names it. "kept" stays open, which lets the
    // counts below show that other aux sessions are untouched.
    push(script, "aux { id: \"\\000\\001\\253\" alarm { } }");
    push(script, sparse_call(5, "\\000\\001\\253", parted));
    // By the time this call is read, session 5 has been aborted by the message before it, so it is
    // logged and dropped. The same call for session 6 must go through.
    push(script, call(5, "get_api_version { }"));
    push(script, call(6, "get_api_version { }"));
    // Discards the lines from the setup, so that the log checks below see this run's messages
    // alone.
    log_.take();
    run();
    EXPECT_EQ(peer_got(script), strings_t{"engine { session_id: 5 alarm { } }"});
    EXPECT_EQ(lines_with("aborting"), strings_t{"1 " + name + ": aborting session 5: aux session 0001AB is not open"});
    EXPECT_EQ(lines_with("ignoring call"),
              strings_t{"0 " + name + ": ignoring call for session 5: session is not open"});
    ASSERT_EQ(clients_.size(), 1u);
    EXPECT_EQ(gone_, 0);
    EXPECT_FALSE(script->destroyed());
    EXPECT_EQ(clients_.clients().front()->sessions(), 1u);
    EXPECT_EQ(clients_.clients().front()->aux_sessions(), 1u);
    // Session 5's local session closed; session 6's call went on.
    const strings_t engine_got = local_.ipc.take();
    ASSERT_FALSE(engine_got.empty());
    EXPECT_NE(engine_got.back().find("call { get_api_version { } }"), std::string::npos);
    // A single alarm reaches the engine, for session 5. A second would mean that session 6 had
    // been closed along with it.
    EXPECT_EQ(std::count_if(engine_got.begin(), engine_got.end(),
                            [](const std::string& m) { return m.find(" alarm { }") != std::string::npos; }),
              1);
    // Ends this pass's client so that the next one starts with none. `gone_` is cleared after the
    // stop because stopping a client raises it as well.
    clients_.stop();
    seen_ = 0;
    gone_ = 0;
  }
}

TEST_F(Clients, a_failure_of_the_local_engine_sends_one_alarm_with_the_report) {
  auto script = client_with_session(5);
  push(script, "aux { id: \"x\" start_session { file_size: 10 } }");
  push(script, sparse_call(5, "x"));
  run();
  engine_says("session_id: 0 alarm { scan_report { object: \"/home/u/f\" error: QL_ENGINE_ERROR } }");
  // The engine's report travels inside the alarm, so the peer still learns which object failed. No
  // call result follows for the call that was running.
  EXPECT_EQ(peer_got(script),
            strings_t{"engine { session_id: 5 alarm { scan_report { object: \"/home/u/f\" error: QL_ENGINE_ERROR } } }"});
  EXPECT_EQ(lines_with("aborting"),
            strings_t{"1 " + name + ": aborting session 5 due to remote engine error: Session aborted by server"});
  // The peer may not have seen the alarm yet when it sends these. They find session 5 closed, and
  // must neither bring a second alarm nor end the client.
  push(script, "engine { session_id: 5 update_session { priority: 1 } }");
  push(script, call(5, "get_api_version { }"));
  run();
  EXPECT_EQ(lines_with("not open"), (strings_t{"0 " + name + ": ignoring update for session 5: session is not open",
                                               "0 " + name + ": ignoring call for session 5: session is not open"}));
  EXPECT_TRUE(peer_got(script).empty());
  EXPECT_EQ(clients_.size(), 1u);
}

TEST_F(Clients, calls_complete_with_their_result_members) {
  auto script = client_with_session(5);
  push(script, call(5, "get_virus_info { }"));
  run();
  ASSERT_EQ(local_.ipc.take().size(), 1u);
  // The first result carries a member beside its return value, the second below only the value 9.
  // Both have to complete their calls, and the second call can start because the first is
  // finished.
  engine_says("session_id: 0 call_result { return_value: 2 get_virus_info { virus_name: \"V\" } }");
  push(script, call(5, "get_api_version { }"));
  run();
  engine_says("session_id: 0 call_result { return_value: 9 }");
  EXPECT_EQ(peer_got(script), (strings_t{
                                  "engine { session_id: 5 call_result { get_virus_info { virus_name: \"V\" } return_value: 2 } }",
                                  "engine { session_id: 5 call_result { return_value: 9 } }",
                              }));
}

TEST_F(Clients, a_parted_scan_sends_its_parts_then_its_result) {
  auto script = client_with_session(5);
  push(script, "aux { id: \"x\" start_session { file_size: 10 } }");
  push(script, sparse_call(5, "x", true));
  run();
  // Parts go to the peer without completing the call; the call result is what ends it, so three
  // engine messages become three messages to the peer in the same order.
  engine_says("session_id: 0 call_result_part { parted_scan_report { object: \"/a\" } }");
  engine_says("session_id: 0 call_result_part { parted_scan_report { object: \"/b\" } }");
  engine_says("session_id: 0 call_result { return_value: 0 scan_sparse_file_parted { parted_scan_report { object: \"/\" } } }");
  EXPECT_EQ(peer_got(script), (strings_t{
                                  "engine { session_id: 5 call_result_part { parted_scan_report { object: \"/a\" } } }",
                                  "engine { session_id: 5 call_result_part { parted_scan_report { object: \"/b\" } } }",
                                  "engine { session_id: 5 call_result { scan_sparse_file_parted { parted_scan_report { "
                                  "object: \"/\" } } return_value: 0 } }",
                              }));
}

TEST_F(Clients, callbacks_travel_with_their_fields_and_results_come_back) {
  // Names the four callbacks that the engine asks for below.
  auto script = client_with_session(5, "read_file: true get_disk_info: true region_fault: true get_hdd_num: true");
  push(script, "aux { id: \"x\" start_session { file_size: 10 } }");
  push(script, sparse_call(5, "x"));
  run();
  local_.ipc.take();
  engine_says("session_id: 0 callback { read_file { file: 3 size: 10 } }");
  EXPECT_EQ(peer_got(script), strings_t{"engine { session_id: 5 callback { read_file { file: 3 size: 10 } } }"});
  push(script, result(5, "return_value: 4 read_file { buf: \"abcd\" }"));
  run();
  EXPECT_EQ(local_.ipc.take(), strings_t{"session_id: 0 callback_result { read_file { buf: \"abcd\" } return_value: 4 }"});

  // From here on the engine's questions are answered one at a time, in three shapes: a bare
  // number, a set of fields and a list of regions. Each run delivers the answer before the next
  // question is put.
  engine_says("session_id: 0 callback { get_hdd_num { } }");
  push(script, result(5, "return_value: 2"));
  run();
  engine_says("session_id: 0 callback { get_disk_info { drive_id: 1 } }");
  push(script, result(5, "return_value: 0 get_disk_info { heads: 1 cylinders: 2 sectors: 3 sector_size: 512 }"));
  run();
  engine_says("session_id: 0 callback { region_fault { } }");
  push(script, result(5, "return_value: 0 region_fault { swapped_in_region { offset: 4 size: 6 } }"));
  run();
  EXPECT_EQ(peer_got(script), (strings_t{"engine { session_id: 5 callback { get_hdd_num { } } }",
                                         "engine { session_id: 5 callback { get_disk_info { drive_id: 1 } } }",
                                         "engine { session_id: 5 callback { region_fault { } } }"}));
  EXPECT_EQ(local_.ipc.take(),
            (strings_t{"session_id: 0 callback_result { return_value: 2 }",
                       "session_id: 0 callback_result { get_disk_info { heads: 1 cylinders: 2 sectors: 3 sector_size: "
                       "512 } return_value: 0 }",
                       "session_id: 0 callback_result { region_fault { swapped_in_region { offset: 4 size: 6 } } "
                       "return_value: 0 }"}));
  // Information comes while the sparse call is still running and expects no answer. It is passed
  // on without disturbing the stack of calls and callbacks.
  engine_says("session_id: 0 info { object: \"/home/u/f\" }");
  EXPECT_EQ(peer_got(script), strings_t{"engine { session_id: 5 info { object: \"/home/u/f\" } }"});
}

TEST_F(Clients, nested_results_return_innermost_first) {
  auto script = client_with_session(5, "read_file: true region_fault: true");
  push(script, "aux { id: \"x\" start_session { file_size: 10 } }");
  // The stack grows in four steps: this sparse call, its read_file callback, the peer's
  // get_api_version call made while answering, and the region fault inside that call. It must then
  // unwind in exactly the opposite order.
  push(script, sparse_call(5, "x"));
  run();
  local_.ipc.take();
  engine_says("session_id: 0 callback { read_file { file: 1 size: 1 } }");
  // While answering, the peer makes a call that nests inside the callback.
  push(script, call(5, "get_api_version { }"));
  run();
  EXPECT_EQ(local_.ipc.take(), strings_t{"session_id: 0 call { get_api_version { } }"});
  engine_says("session_id: 0 callback { region_fault { missed_region { offset: 0 size: 1 } } }");
  // The inner callback's result goes to the region fault, not the read.
  push(script, result(5, "return_value: 0 region_fault { }"));
  run();
  // Ends the inner call, which puts the read_file callback back on top. Before this point the
  // peer's answer to the read would be out of turn, as the next test shows.
  engine_says("session_id: 0 call_result { return_value: 17 }");
  push(script, result(5, "return_value: 1 read_file { buf: \"z\" }"));
  run();
  EXPECT_EQ(local_.ipc.take(),
            (strings_t{"session_id: 0 callback_result { region_fault { } return_value: 0 }",
                       "session_id: 0 callback_result { read_file { buf: \"z\" } return_value: 1 }"}));
  EXPECT_EQ(peer_got(script), (strings_t{
                                  "engine { session_id: 5 callback { read_file { file: 1 size: 1 } } }",
                                  "engine { session_id: 5 callback { region_fault { missed_region { offset: 0 size: 1 } } } }",
                                  "engine { session_id: 5 call_result { return_value: 17 } }",
                              }));
  EXPECT_EQ(clients_.size(), 1u);
}

// A call the peer makes inside a callback runs until its own result: an
// answer to the outer callback before that would reach the engine as the
// answer to what the inner call does, and the engine's next message would
// break the order of the whole connection, every peer's sessions with it.
// Only this peer's client ends.
TEST_F(Clients, an_answer_while_the_peers_inner_call_runs_ends_only_that_client) {
  struct case_t {
    const char* name;
    std::string inner_call;
  };
  const std::vector<case_t> cases{
      {"a plain call", call(5, "get_api_version { }")},
      {"a sparse call", sparse_call(5, "inner")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second peer with a sparse call in progress on the same engine connection. Its call has to
    // survive the other peer's mistake.
    auto other = client_with_session(7, "region_fault: true");
    push(other, "aux { id: \"o\" start_session { file_size: 10 } }");
    push(other, sparse_call(7, "o"));
    run();
    // Taken straight after this peer's start, before the next client adds a local session. The
    // number differs from pass to pass, so it cannot be written into the test.
    const std::uint32_t other_local = last_local_session();
    std::size_t other_seen = 0;
    auto script = add_client();
    push(script, start_text(5, "read_file: true region_fault: true"));
    push(script, "aux { id: \"outer\" start_session { file_size: 10 } }");
    push(script, "aux { id: \"inner\" start_session { file_size: 10 } }");
    push(script, sparse_call(5, "outer"));
    run();
    local_.ipc.take();
    const std::uint32_t local = last_local_session();
    engine_says("session_id: " + std::to_string(local) + " callback { read_file { file: 1 size: 1 } }");
    push(script, c.inner_call);
    // Sent right behind the inner call and before any run, so the engine has not answered that
    // call when the result is read. The client expects nothing from the peer at that moment and
    // ends.
    push(script, result(5, "return_value: 1 read_file { buf: \"z\" }"));
    run();
    EXPECT_EQ(lines_with("Unexpected callback result"), strings_t{"1 " + name + ": Unexpected callback result"});
    EXPECT_TRUE(script->destroyed());
    EXPECT_EQ(clients_.size(), 1u);
    // The engine got the inner call and no answer; the other peer's session
    // goes on.
    const strings_t engine_got = local_.ipc.take();
    // The stray answer must be stopped before it gets to the engine; ending the client afterwards
    // would be too late for the connection they share.
    EXPECT_EQ(std::count_if(engine_got.begin(), engine_got.end(),
                            [](const std::string& m) { return m.find("callback_result") != std::string::npos; }),
              0);
    // That the engine's result for the other session is accepted and passed on shows that the
    // connection still holds its order.
    engine_says("session_id: " + std::to_string(other_local) +
                " call_result { return_value: 0 scan_sparse_file { scan_report { object: \"/o\" } } }");
    EXPECT_EQ(sent(other, other_seen), strings_t{"engine { session_id: 7 call_result { scan_sparse_file { scan_report { "
                                        "object: \"/o\" } } return_value: 0 } }"});
    clients_.stop();
    seen_ = 0;
    log_.take();
  }
}

// The regions the peer says it swapped in are in the copy only while its
// aux session is open: once the session is gone, however it went, the
// engine hears that the fault failed.
TEST_F(Clients, a_region_fault_answered_after_its_copy_went_fails) {
  const std::string swapped = "return_value: 0 region_fault { swapped_in_region { offset: 4 size: 6 } }";
  struct case_t {
    const char* name;
    strings_t peer_sends;  // between the fault and its answer
    bool name_taken;       // the copy's name is taken away first: its room cannot be read
    std::string engine_gets;
  };
  // In the first case six bytes at offset 4 fill 4 to 9 of the ten-byte copy, just the region that
  // was missed. In the others the peer claims the same success, but the engine gets 4294967295,
  // the largest 32-bit value, and no regions. A new copy under the same id does not count: the
  // fault is tied to the copy the call began with.
  const std::vector<case_t> cases{
      {"the copy kept", {"aux { id: \"x\" data { offset: 4 buf: \"abcdef\" } }"}, false,
       "callback_result { region_fault { swapped_in_region { offset: 4 size: 6 } } return_value: 0 }"},
      {"Data dropped for want of room", {"aux { id: \"x\" data { offset: 4 buf: \"abcdef\" } }"}, true,
       "callback_result { region_fault { } return_value: 4294967295 }"},
      {"the peer's aux alarm", {"aux { id: \"x\" alarm { } }"}, false,
       "callback_result { region_fault { } return_value: 4294967295 }"},
      {"a new copy under the same id",
       {"aux { id: \"x\" alarm { } }", "aux { id: \"x\" start_session { file_size: 10 } }",
        "aux { id: \"x\" data { offset: 4 buf: \"abcdef\" } }"},
       false, "callback_result { region_fault { } return_value: 4294967295 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = client_with_session(5, "region_fault: true");
    push(script, "aux { id: \"x\" start_session { file_size: 10 } }");
    push(script, "aux { id: \"x\" data { offset: 0 buf: \"head\" } }");
    push(script, sparse_call(5, "x"));
    run();
    local_.ipc.take();
    const std::string local = "session_id: " + std::to_string(last_local_session()) + " ";
    engine_says(local + "callback { region_fault { missed_region { offset: 4 size: 6 } } }");
    // Must come after the fault and before the peer's data: the call needs its copy to start, and
    // the data needs the name to have its room checked. Without the name the data is refused and
    // the aux session dropped.
    if (c.name_taken)
      for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(entry);
    for (const auto& text : c.peer_sends) push(script, text);
    push(script, result(5, swapped));
    run();
    EXPECT_EQ(local_.ipc.take(), strings_t{local + c.engine_gets});
    EXPECT_EQ(clients_.size(), 1u);
    clients_.stop();
    seen_ = 0;
  }
}

// Sparse calls nest: a fault belongs to the innermost call and holds as long
// as that call's own copy does.
TEST_F(Clients, a_region_fault_depends_on_the_copy_its_own_call_reads) {
  auto script = client_with_session(5, "read_file: true region_fault: true");
  push(script, "aux { id: \"outer\" start_session { file_size: 10 } }");
  push(script, "aux { id: \"inner\" start_session { file_size: 10 } }");
  push(script, sparse_call(5, "outer"));
  run();
  local_.ipc.take();
  engine_says("session_id: 0 callback { read_file { file: 1 size: 1 } }");
  push(script, sparse_call(5, "inner"));
  run();
  local_.ipc.take();
  engine_says("session_id: 0 callback { region_fault { missed_region { offset: 0 size: 1 } } }");
  // Closes the outer copy while the fault of the inner call is open. The answer that follows must
  // still succeed, since the inner call reads the other copy.
  push(script, "aux { id: \"outer\" alarm { } }");
  push(script, result(5, "return_value: 0 region_fault { swapped_in_region { offset: 0 size: 1 } }"));
  run();
  EXPECT_EQ(local_.ipc.take(), strings_t{"session_id: 0 callback_result { region_fault { swapped_in_region { offset: 0 "
                                         "size: 1 } } return_value: 0 }"});
  engine_says("session_id: 0 call_result { return_value: 0 scan_sparse_file { scan_report { object: \"/i\" } } }");
  // Answers the read of the outer call, now that the inner call has its result. From here a fault
  // belongs to the outer call again.
  push(script, result(5, "return_value: 1 read_file { buf: \"z\" }"));
  run();
  // Back in the outer call, whose copy is gone.
  engine_says("session_id: 0 callback { region_fault { missed_region { offset: 1 size: 1 } } }");
  push(script, result(5, "return_value: 0 region_fault { swapped_in_region { offset: 1 size: 1 } }"));
  run();
  // The read answered after the outer copy went is passed on as usual; a lost copy makes region
  // faults fail, not the other callbacks.
  EXPECT_EQ(local_.ipc.take(), (strings_t{"session_id: 0 callback_result { read_file { buf: \"z\" } return_value: 1 }",
                                          "session_id: 0 callback_result { region_fault { } return_value: 4294967295 }"}));
  // The log writes the id as two hex digits a byte, so the five letters of "outer" become the ten
  // digits 6F75746572.
  EXPECT_EQ(lines_with("region fault failed"),
            strings_t{"0 " + name + ": session 5: region fault failed: aux session 6F75746572 is gone"});
  EXPECT_EQ(clients_.size(), 1u);
}

// A running sparse call keeps only the first 64 bytes of its aux id for the
// log line of a failed fault, however long an id the peer may choose.
TEST_F(Clients, a_running_call_keeps_a_long_aux_id_cut) {
  // The longest id that is still accepted, so the aux session opens and the cut is made by the
  // running call, not by a refusal.
  const std::string id(max_aux_id_size, 'L');
  auto script = client_with_session(5, "region_fault: true");
  push(script, "aux { id: \"" + id + "\" start_session { file_size: 10 } }");
  push(script, sparse_call(5, id));
  run();
  local_.ipc.take();
  // Opens the fault while the copy is still there. The alarm below then takes the copy away, and
  // the answer has to fail with a log line that names the id.
  engine_says("session_id: 0 callback { region_fault { missed_region { offset: 0 size: 1 } } }");
  push(script, "aux { id: \"" + id + "\" alarm { } }");
  push(script, result(5, "return_value: 0 region_fault { swapped_in_region { offset: 0 size: 1 } }"));
  run();
  EXPECT_EQ(local_.ipc.take(), strings_t{"session_id: 0 callback_result { region_fault { } return_value: 4294967295 }"});
  std::string shown;
  // "L" is 4C in hex, so 64 bytes show as 128 digits. The note behind them is built from the full
  // length of the id.
  for (int n = 0; n < 64; ++n) shown += "4C";
  EXPECT_EQ(lines_with("region fault failed"),
            strings_t{"0 " + name + ": session 5: region fault failed: aux session " + shown +
                      util::cut_note(id.size()) + " is gone"});
}

// An open aux session keeps its id: a longer id than the bound is refused
// to the peer as at the other aux bounds, and a call naming it ends only its
// session; the peer's other sessions go on.
TEST_F(Clients, an_aux_id_past_its_bound_is_refused_to_the_peer_alone) {
  auto script = client_with_session(5);
  // Three lengths round the bound: exactly at it, which is accepted, one byte past it, and four
  // times as long.
  const std::string longest(max_aux_id_size, 'K');
  const std::string too_long(max_aux_id_size + 1, 'L');
  const std::string far_too_long(4 * max_aux_id_size, 'M');
  push(script, "aux { id: \"" + too_long + "\" start_session { file_size: 10 } }");
  // Data for the refused id may already be on its way when the refusal is sent. It is logged and
  // dropped, and brings no second alarm.
  push(script, "aux { id: \"" + too_long + "\" data { offset: 0 buf: \"x\" } }");
  push(script, "aux { id: \"" + longest + "\" start_session { file_size: 10 } }");
  push(script, "aux { id: \"" + longest + "\" data { offset: 0 buf: \"x\" } }");
  push(script, "aux { id: \"" + far_too_long + "\" start_session { file_size: 10 } }");
  push(script, sparse_call(5, too_long));
  run();
  const auto alarm_of = [](const std::string& id) {
    return "aux { id: \"" + id + "\" alarm { what: \"Internal server error\" } }";
  };
  // Two aux alarms, then the alarm for session 5, whose call named the refused id. The alarms
  // repeat the id in full, since the peer knows its aux session by nothing else.
  EXPECT_EQ(peer_got(script),
            (strings_t{alarm_of(too_long), alarm_of(far_too_long), "engine { session_id: 5 alarm { } }"}));
  // The file of the longest accepted id. Neither refused start may leave one behind.
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(clients_.aux_sessions(), 1u);
  const std::string bound = " an aux id may have";
  EXPECT_EQ(lines_with(bound),
            (strings_t{"3 " + name + ": refusing aux session " + aux_id_text(too_long) + ": its id of " +
                           std::to_string(too_long.size()) + " bytes is longer than the " +
                           std::to_string(max_aux_id_size) + bound,
                       "0 " + name + ": refusing aux session " + aux_id_text(far_too_long) + ": its id of " +
                           std::to_string(far_too_long.size()) + " bytes is longer than the " +
                           std::to_string(max_aux_id_size) + bound}));
  EXPECT_EQ(lines_with("Ignoring Data"),
            strings_t{"0 " + name + ": Ignoring Data for aux session " + aux_id_text(too_long) +
                      ": session is not open"});
  EXPECT_EQ(clients_.size(), 1u);
  EXPECT_EQ(gone_, 0);
}

TEST_F(Clients, two_sessions_keep_separate_stacks) {
  auto script = client_with_session(5, "read_file: true close_file: true");
  push(script, start_text(9, "read_file: true close_file: true"));
  push(script, "aux { id: \"x\" start_session { file_size: 10 } }");
  // Both sessions name the same aux id: aux sessions belong to the client, so one copy can serve
  // several calls at once.
  push(script, sparse_call(5, "x"));
  push(script, sparse_call(9, "x"));
  run();
  local_.ipc.take();
  engine_says("session_id: 0 callback { read_file { file: 1 size: 1 } }");
  engine_says("session_id: 1 callback { close_file { file: 2 } }");
  // Answered in the opposite order to the questions. With one stack for the whole client, this
  // result would meet session 5's read and be refused.
  push(script, result(9, "return_value: 0"));
  push(script, result(5, "return_value: 1 read_file { buf: \"r\" }"));
  run();
  EXPECT_EQ(local_.ipc.take(), (strings_t{"session_id: 1 callback_result { return_value: 0 }",
                                          "session_id: 0 callback_result { read_file { buf: \"r\" } return_value: 1 }"}));
  EXPECT_EQ(peer_got(script), (strings_t{"engine { session_id: 5 callback { read_file { file: 1 size: 1 } } }",
                                         "engine { session_id: 9 callback { close_file { file: 2 } } }"}));
}

TEST_F(Clients, results_that_fit_no_waiting_continuation_end_the_client) {
  struct case_t {
    const char* what;
    std::string callback;  // what the engine asks first, empty for nothing
    std::string answer;
    std::string error;
  };
  // No callback is open in the first case, though a call is running. In the second the result
  // lacks the read_file member that the waiting read needs, and in the third it carries the member
  // of another callback.
  const std::vector<case_t> cases{
      {"nothing waits", "", "return_value: 0", "Unexpected callback result"},
      {"bytes wanted", "read_file { file: 1 size: 1 }", "return_value: 0", "Unexpected callback result"},
      {"numbers for bytes", "read_file { file: 1 size: 1 }", "return_value: 0 get_ifs { addr_name: 1 }",
       "Unexpected callback result"},
  };
  for (const auto& c : cases) {
    // The counters are cleared at the start of a pass because the client ends by itself in each
    // one; no stop is needed at the end.
    log_.lines.clear();
    gone_ = 0;
    seen_ = 0;
    auto script = client_with_session(5, "read_file: true");
    push(script, "aux { id: \"x\" start_session { file_size: 10 } }");
    push(script, sparse_call(5, "x"));
    run();
    // The local number is looked up since sessions of earlier passes have been on the same engine.
    if (!c.callback.empty()) engine_says("session_id: " + std::to_string(last_local_session()) + " callback { " +
                                         c.callback + " } ");
    push(script, result(5, c.answer));
    run();
    EXPECT_EQ(lines_with(c.error), strings_t{"1 " + name + ": " + c.error}) << c.what;
    EXPECT_EQ(gone_, 1) << c.what;
    EXPECT_EQ(clients_.size(), 0u) << c.what;
  }
}

TEST_F(Clients, calls_the_engine_refuses_and_calls_nobody_knows_end_the_client) {
  struct case_t {
    std::string second;
    std::string error;
  };
  // The first case has no member set, so no text follows the colon. The second is a valid call
  // that comes too early.
  const std::vector<case_t> cases{
      {call(5, ""), "Unsupported call: "},
      {call(5, "get_api_version { }"), "Out-of-order call"},
  };
  for (const auto& c : cases) {
    log_.lines.clear();
    auto script = client_with_session(5);
    // Left without an answer, so the session is waiting for the engine when the second call is
    // read.
    push(script, call(5, "get_engine_version { }"));
    push(script, c.second);
    run();
    EXPECT_EQ(lines_with(c.error), strings_t{"1 " + name + ": " + c.error});
    EXPECT_EQ(clients_.size(), 0u);
  }
}

TEST_F(Clients, messages_for_sessions_not_open_are_logged_and_dropped) {
  auto script = client_with_session(5);
  // A call with no member ends the client when its session is open, but here it is dropped:
  // whether the session is open is checked before what the call contains.
  push(script, call(7, ""));
  push(script, result(7, "return_value: 0"));
  push(script, "engine { session_id: 7 update_session { priority: 1 } }");
  // The session is open this time. With no priority there is nothing to pass on, so the update is
  // logged and the engine hears nothing.
  push(script, "engine { session_id: 5 update_session { } }");
  push(script, "engine { session_id: 7 alarm { } }");
  run();
  EXPECT_EQ(lines_with("ignoring"),
            (strings_t{"0 " + name + ": ignoring call for session 7: session is not open",
                       "0 " + name + ": ignoring callback result for session 7: session is not open",
                       "0 " + name + ": ignoring update for session 7: session is not open",
                       "0 " + name + ": ignoring update for session 5: no priority specified",
                       "0 " + name + ": ignoring alarm for session 7: session is not open"}));
  EXPECT_EQ(clients_.size(), 1u);
  EXPECT_TRUE(local_.ipc.take().empty());
}

TEST_F(Clients, the_peers_alarm_closes_the_session_and_silences_its_call) {
  auto script = client_with_session(5, "read_file: true");
  push(script, "engine { session_id: 5 update_session { priority: 3 } }");
  push(script, call(5, "get_engine_version { }"));
  // Comes while the call is still waiting for its result. The engine must get the update, the call
  // and the alarm in that order.
  push(script, "engine { session_id: 5 alarm { } }");
  run();
  EXPECT_EQ(local_.ipc.take(), (strings_t{"session_id: 0 update_session { priority: 3 }",
                                          "session_id: 0 call { get_engine_version { } }", "session_id: 0 alarm { }"}));
  EXPECT_EQ(lines_with("aborted by client"), strings_t{"1 " + name + ": session 5 aborted by client"});
  // The engine may have sent its result before it read the alarm, so a late result for a closed
  // session is accepted without an error and does not reach the peer.
  EXPECT_EQ(local_.receive(remote_engine::test::engine_message("session_id: 0 call_result { return_value: 0 }")), "");
  run();
  EXPECT_TRUE(peer_got(script).empty());
}

TEST_F(Clients, aux_files_take_data_and_go_with_their_alarm) {
  auto script = add_client();
  // A length of zero is valid: the file is made, and the data sent next is cut to nothing without
  // an error.
  push(script, "aux { id: \"a\" start_session { file_size: 0 } }");
  push(script, "aux { id: \"a\" data { offset: 0 buf: \"ignored\" } }");
  push(script, "aux { id: \"b\" start_session { file_size: 6 } }");
  // Three bytes at offset 4 of a six-byte file: x lands at 4, y at 5, and z is cut off.
  push(script, "aux { id: \"b\" data { offset: 4 buf: \"xyz\" } }");
  push(script, "aux { id: \"c\" data { offset: 0 buf: \"x\" } }");
  push(script, "aux { id: \"c\" alarm { } }");
  run();
  EXPECT_EQ(files(), 2u);
  // The order of a directory listing is not fixed, so the two files are told apart by their
  // lengths, 6 and 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (std::filesystem::file_size(entry) == 6) {
      std::ifstream in(entry.path(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\0\0\0\0xy", 6));
    } else {
      EXPECT_EQ(std::filesystem::file_size(entry), 0u);
    }
  }
  // The id "c" was never opened and shows as hex 63. Its data and its alarm are both dropped
  // without an answer to the peer.
  EXPECT_EQ(lines_with("session is not open"),
            (strings_t{"0 " + name + ": Ignoring Data for aux session 63: session is not open",
                       "0 " + name + ": Ignoring Alarm for session 63: session is not open"}));
  push(script, "aux { id: \"a\" alarm { } }");
  push(script, "aux { id: \"b\" alarm { what: \"ignored\" } }");
  run();
  EXPECT_EQ(files(), 0u);
  EXPECT_TRUE(peer_got(script).empty());
  // An id is free again after its alarm, so this start succeeds. The same start once more, with
  // the session open, ends the client and removes the new file.
  push(script, "aux { id: \"b\" start_session { file_size: 1 } }");
  push(script, "aux { id: \"b\" start_session { file_size: 1 } }");
  run();
  EXPECT_EQ(lines_with("exists"), strings_t{"1 " + name + ": Session already exists"});
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(clients_.size(), 0u);
}

TEST_F(Clients, an_aux_file_that_cannot_be_made_is_refused_to_the_peer_alone) {
  // A second set of clients on the same local engine and information source, pointed at a folder
  // that does not exist, so that making the file fails.
  clients_t elsewhere(local_, dir_.file("missing"), info_);
  auto stream = std::make_unique<vx::test::fake_message_stream_t>(io_.get_executor());
  auto script = stream->script();
  elsewhere.add(std::move(stream), "c");
  push(script, "aux { id: \"a\" start_session { file_size: 5 } }");
  push(script, "aux { id: \"a\" data { offset: 0 buf: \"x\" } }");
  // Shows that the client goes on reading after the refusal. The subscribe itself adds no message
  // to what the peer gets here.
  push(script, "subscribe { }");
  run();
  EXPECT_EQ(lines_with("Cannot create"), strings_t{"1 c: Cannot create aux session: mkstemp: No such file or directory"});
  EXPECT_EQ(lines_with("Ignoring Data"), strings_t{"0 c: Ignoring Data for aux session 61: session is not open"});
  // The peer is told no more than "Internal server error"; the step that failed and its system
  // error stay in the log.
  EXPECT_EQ(peer_got(script), strings_t{"aux { id: \"a\" alarm { what: \"Internal server error\" } }"});
  EXPECT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere.temp_dir(), dir_.file("missing"));
}

// While the daemon holds no claim on the folder, no aux file is made there:
// another daemon could take it for a leftover.
TEST_F(Clients, no_aux_file_is_made_while_the_folder_is_not_usable) {
  // The folder does exist here, so it is this switch alone that prevents the file.
  clients_.set_temp_dir_usable(false);
  auto script = add_client();
  push(script, "aux { id: \"a\" start_session { file_size: 5 } }");
  push(script, "aux { id: \"a\" data { offset: 0 buf: \"x\" } }");
  run();
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(peer_got(script), strings_t{"aux { id: \"a\" alarm { what: \"Internal server error\" } }"});
  EXPECT_EQ(lines_with("not usable"),
            strings_t{"3 " + name + ": refusing aux session 61: the temporary folder is not usable"});
  EXPECT_EQ(clients_.aux_sessions(), 0u);
  // The switch can be turned back on while clients are running, and the next start makes its file.
  // The start that was refused is not tried again.
  clients_.set_temp_dir_usable(true);
  push(script, "aux { id: \"b\" start_session { file_size: 5 } }");
  run();
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(clients_.size(), 1u);
}

// Data whose room cannot be read is refused as at the margin, and the log
// says that the reading failed: here the file's name was taken away.
TEST_F(Clients, aux_data_whose_room_cannot_be_read_is_refused_and_says_so) {
  auto script = add_client();
  push(script, "aux { id: \"a\" start_session { file_size: 5 } }");
  // The file has to exist before its name can be taken away, so the start is run on its own, ahead
  // of the data.
  run();
  ASSERT_EQ(files(), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(entry);
  push(script, "aux { id: \"a\" data { offset: 0 buf: \"x\" } }");
  run();
  // Losing the copy costs the peer this one aux session. The alarm has the same text as a failed
  // creation, and the client stays.
  EXPECT_EQ(peer_got(script), strings_t{"aux { id: \"a\" alarm { what: \"Internal server error\" } }"});
  EXPECT_EQ(lines_with("dropping"),
            strings_t{"3 " + name + ": dropping aux session 61: the free space of the aux files' file system cannot be read"});
  EXPECT_EQ(clients_.size(), 1u);
}

TEST_F(Clients, a_channel_error_removes_every_session_and_file_of_that_peer_only) {
  auto script = client_with_session(1);
  push(script, start_text(2));
  push(script, start_text(3));
  for (const char* id : {"a", "b", "c"}) push(script, std::string("aux { id: \"") + id + "\" start_session { file_size: 9 } }");
  auto other = add_client("other");
  // Uses an id that the first peer has open as well. Ids are kept per client, so this is a
  // separate file and not a repeated start.
  push(other, "aux { id: \"a\" start_session { file_size: 9 } }");
  run();
  local_.ipc.take();
  // Three files of the first peer and one of the other.
  EXPECT_EQ(files(), 4u);
  script->push_error(std::make_exception_ptr(std::runtime_error("Channel closed")));
  run();
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(gone_, 1);
  EXPECT_EQ(clients_.size(), 1u);
  // One alarm to the engine for each of the three sessions, or they would stay open there with
  // nobody to answer them. The other peer has started no session and adds none.
  EXPECT_EQ(local_.ipc.take(),
            (strings_t{"session_id: 0 alarm { }", "session_id: 1 alarm { }", "session_id: 2 alarm { }"}));
  EXPECT_EQ(lines_with("Channel closed"), strings_t{"1 " + name + ": Channel closed"});
}

TEST_F(Clients, stop_ends_every_client_and_fires_once_for_each) {
  // The script is not kept, as the test looks at this client through the counters alone.
  client_with_session(1);
  auto second = add_client("second");
  push(second, "aux { id: \"a\" start_session { file_size: 9 } }");
  run();
  clients_.stop();
  // One for the client with a session and one for the client with an aux file; `files` and the
  // engine's sessions then show that both kinds were cleaned up.
  EXPECT_EQ(gone_, 2);
  EXPECT_EQ(clients_.size(), 0u);
  EXPECT_EQ(files(), 0u);
  EXPECT_TRUE(local_.sessions().empty());
}

TEST_F(Clients, a_subscribed_peer_gets_each_change_once) {
  zt::QLAppInfo known;
  known.set_core_engine_version("1.0");
  // Set before the peer subscribes, so that a subscribe has something to answer with at once.
  info_.info = known;
  auto script = add_client();
  push(script, "subscribe { }");
  push(script, "subscribe { }");
  run();
  // Each subscribe is answered with what is known now, so there are two messages. The changes
  // below then arrive once each: subscribing twice does not register the peer twice.
  EXPECT_EQ(peer_got(script), (strings_t{"info { ql_info { core_engine_version: \"1.0\" } }",
                                         "info { ql_info { core_engine_version: \"1.0\" } }"}));
  zt::QLAppInfo changed;
  changed.set_core_engine_version("2.0");
  info_.appinfo(changed);
  info_.station_id("station-7");
  run();
  EXPECT_EQ(peer_got(script), (strings_t{"info { ql_info { core_engine_version: \"2.0\" } }",
                                         "info { kv_station_id: \"station-7\" }"}));
  // One unsubscribe is enough after two subscribes. The second finds no subscription and must not
  // end the client.
  push(script, "unsubscribe { }");
  push(script, "unsubscribe { }");
  run();
  // Sent after both unsubscribes have been handled, so either message reaching the peer would mean
  // that a registration was left over.
  info_.appinfo(changed);
  info_.station_id("station-8");
  run();
  EXPECT_TRUE(peer_got(script).empty());
  EXPECT_EQ(clients_.size(), 1u);
}

}  // namespace
}  // namespace vx::channel::engine::test
