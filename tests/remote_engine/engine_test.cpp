// Sessions and calls of the shell side: link on demand, ids, ordering,
// results of every shape, the engine's alarms and the loss of the link.

#include "remote_engine/engine.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "remote_engine/engine_fixture.hpp"  // tests/remote_engine
#include "io/send_account.hpp"
#include "support/heap_in_use.hpp"

namespace vx::remote_engine::test {
namespace {

using strings_t = std::vector<std::string>;

// These three numbers come back as host_system 7, shell_version 600 and os_type 0 in each
// start_session text the tests compare, so start_0 and the longer literals below must change
// together with them.
const engine_t::environment_t daemon_environment{7, 600, 0};

// What a completion received.
struct outcome_t {
  std::string error;  // the text, empty for none
  // Stays 0 in every completion that carries an error; the tests below check this for malformed
  // results, alarms and refused links.
  std::uint32_t value = 0;
  std::string result;  // the result message's text
  // Only parted_into passes a value for this; the status and result recorders leave it out, so
  // their outcomes keep the default of true.
  bool final = true;
};

// Tests drive both ends by hand: open() and the call methods act as the shell's user,
// engine.connect() or refuse() answers the link request, engine.receive() plays the remote side,
// and run() lets posted completions through. The first session of a fresh fixture gets id 0, which
// is why most messages can spell out their session id.
class engine_test : public ::testing::Test {
protected:
  // All sessions opened here share one callbacks object and one info handler, and no send account
  // is passed. The account tests call open_session themselves.
  engine_t::session_t open(std::optional<std::int32_t> priority = std::nullopt) {
    return engine.open_session(daemon_environment, callbacks, priority, info);
  }

  // An io_context that has run out of work is stopped, and a later poll() would return at once
  // without running anything; restart() clears that state so a test can call run() repeatedly.
  // poll() runs what is ready and never blocks.
  void run() {
    io.restart();
    io.poll();
  }

  // The recorder keeps a reference to the vector, so the vector must outlive any run() that may
  // still deliver the completion. A status completion has no message, hence the empty result text.
  engine_t::status_completion_t status_into(std::vector<outcome_t>& out) {
    return [&out](std::exception_ptr e, std::uint32_t value) { out.push_back({util::exception_text(e), value, ""}); };
  }

  // Stores the result as its one-line text. A result message with nothing set prints as the empty
  // string, so an absent member and an empty one look alike in the outcome.
  template <class Result>
  engine_t::result_completion_t<Result> result_into(std::vector<outcome_t>& out) {
    return [&out](std::exception_ptr e, std::uint32_t value, Result r) {
      out.push_back({util::exception_text(e), value, r.ShortDebugString()});
    };
  }

  // One call can add several outcomes here: one with final false for each part delivered, then one
  // with final true that ends the call.
  engine_t::parted_completion_t parted_into(std::vector<outcome_t>& out) {
    return [&out](std::exception_ptr e, std::uint32_t value, zt::ScanSparseFilePartedResult r, bool final) {
      out.push_back({util::exception_text(e), value, r.ShortDebugString(), final});
    };
  }

  static zt::ScanSparseFile sparse_call() {
    zt::ScanSparseFile call;
    call.set_id(std::string(8, '\0'));
    call.set_orig_path("/f");
    auto* inode = call.mutable_inode_info();
    inode->set_size(1);
    inode->set_timestamp(2);
    inode->set_attributes(0100644);
    return call;
  }

  // The path matters beyond the message itself: it is what the callbacks object is told before the
  // call goes out.
  static zt::ScanFile scan_file_call(const std::string& path) {
    zt::ScanFile call;
    call.set_cure(false);
    call.set_heuristic_analysis(true);
    call.set_path(path);
    call.set_size(0);
    return call;
  }

  // Member order matters, since members are destroyed in reverse. The engine goes first, while the
  // io_context, callbacks and info handler it was given still exist, and the log capture goes
  // last, so the sink it installed stays valid for anything logged during teardown.
  log_capture_t log;
  boost::asio::io_context io;
  held_callbacks_t callbacks;
  info_recorder_t info;
  fake_engine_t engine{io};
};

// The start message of session 0 opened without a priority. supported_callbacks is empty because
// held_callbacks_t declares no kinds until a test sets some.
const char* const start_0 =
    "session_id: 0 start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } "
    "supported_callbacks { } }";

TEST_F(engine_test, first_open_requests_the_link_and_queues_its_call_until_start_session) {
  std::vector<outcome_t> done;
  const auto session = open();
  // No link exists yet, so this call has to wait inside the session; nothing can reach the
  // recording ipc before connect().
  engine.scan_sparse_file(session, sparse_call(), result_into<zt::ScanSparseFileResult>(done));
  // The leading 0 is the log level, which log_capture_t puts before each text.
  EXPECT_EQ(log.take(), (strings_t{"0 Test engine: session 0 started", "0 Test engine: requesting channel"}));
  EXPECT_EQ(engine.requests, 1);
  EXPECT_EQ(engine.active, 1);
  // The notice is given when the call is made, not when it is sent. A sparse scan passes a null
  // path even though its message has orig_path set.
  EXPECT_EQ(callbacks.calls, strings_t{"(null)"});

  engine.connect();
  const auto sent = engine.ipc.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], start_0);
  // Only the beginning is compared: rfind with position 0 succeeds solely when the text starts
  // with the given string.
  EXPECT_EQ(sent[1].rfind("session_id: 0 call { scan_sparse_file { id: ", 0), 0u) << sent[1];

  engine.receive(engine_message(
      "session_id: 0 call_result { return_value: 3 scan_sparse_file { scan_report { object: \"/f\" } } }"));
  EXPECT_TRUE(done.empty()) << "posted, never run inside the receive handler";
  run();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, "");
  EXPECT_EQ(done[0].value, 3u);
  EXPECT_EQ(done[0].result, "scan_report { object: \"/f\" }");
}

TEST_F(engine_test, one_request_for_two_opens_and_both_announced_in_id_order) {
  const auto first = open();
  const auto second = open(4);
  EXPECT_EQ(engine.requests, 1);
  EXPECT_EQ(engine.active, 1);
  // Before the link is up an update sends no message of its own. It changes the priority the start
  // message will carry, so session 0, opened without one, is announced with 7.
  engine.update_session(first, 7);
  engine.connect();
  EXPECT_EQ(engine.ipc.take(),
            (strings_t{"session_id: 0 start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } "
                       "supported_callbacks { } priority: 7 }",
                       "session_id: 1 start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } "
                       "supported_callbacks { } priority: 4 }"}));
  // A session handle points at an id and session pair: first is the id, second the session state.
  EXPECT_EQ(second->first, 1u);

  // Opened with a link: announced at once.
  const auto third = open();
  EXPECT_EQ(engine.requests, 1);
  EXPECT_EQ(engine.ipc.take().size(), 1u);
  // With the link up and the start already sent, the new priority has to travel as a separate
  // message.
  engine.update_session(third, 1);
  EXPECT_EQ(engine.ipc.take(), strings_t{"session_id: 2 update_session { priority: 1 }"});
}

TEST_F(engine_test, a_second_call_while_one_runs_is_out_of_order) {
  std::vector<outcome_t> done;
  const auto session = open();
  engine.connect();
  engine.get_engine_version(session, zt::GetEngineVersion(), status_into(done));
  // EXPECT_THROW checks only the type, so the inner handler compares the text and then rethrows
  // for the outer check to see.
  EXPECT_THROW(
      {
        try {
          engine.get_api_version(session, zt::GetApiVersion(), status_into(done));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Out-of-order call");
          throw;
        }
      },
      std::runtime_error);
  // A refused call must leave no trace: nothing is sent for it, and the call already running keeps
  // its own completion.
  EXPECT_EQ(engine.ipc.take().size(), 2u) << "the start and the first call only";
  engine.receive(engine_message("session_id: 0 call_result { return_value: 600 }"));
  run();
  ASSERT_EQ(done.size(), 1u) << "the refused call's completion is never called";
  EXPECT_EQ(done[0].value, 600u);

  // Once answered the session takes the next call.
  engine.get_api_version(session, zt::GetApiVersion(), status_into(done));
  EXPECT_EQ(engine.ipc.take(), strings_t{"session_id: 0 call { get_api_version { } }"});
}

// A call_result does not decide its own shape; the kind of the pending call does. If the message
// carries another kind's member, or none, the completion still succeeds with the return value and
// an empty result.
TEST_F(engine_test, results_take_the_member_of_the_pending_kind) {
  struct case_t {
    std::string name;
    std::function<void(engine_t::session_t, std::vector<outcome_t>&)> call;
    std::string result;
    std::string expected;
  };
  // In the first case the answer holds last_archive_name while virus info is pending, so the
  // expected text is empty. The second sends the matching member and gets its content back.
  const std::vector<case_t> cases = {
      {"virus_info_with_other_member",
       [&](auto s, auto& out) { engine.get_virus_info(s, {}, result_into<zt::GetVirusInfoResult>(out)); },
       "return_value: 4 last_archive_name { archiver_name: \"z\" }", ""},
      {"virus_info_with_its_member",
       [&](auto s, auto& out) { engine.get_virus_info(s, {}, result_into<zt::GetVirusInfoResult>(out)); },
       "return_value: 4 get_virus_info { virus_name: \"v\" }", "virus_name: \"v\""},
      {"archive_name_without_member",
       [&](auto s, auto& out) { engine.last_archive_name(s, {}, result_into<zt::LastArchiveNameResult>(out)); },
       "return_value: 4", ""},
      {"status_kind_ignores_member",
       [&](auto s, auto& out) { engine.get_engine_version(s, {}, status_into(out)); },
       "return_value: 4 get_virus_info { virus_name: \"v\" }", ""},
      {"next_file_header",
       [&](auto s, auto& out) {
         zt::GetNextFileHeader call;
         call.set_size(1);
         engine.get_next_file_header(s, call, result_into<zt::GetNextFileHeaderResult>(out));
       },
       "return_value: 4 get_next_file_header { archive_info { len: 1 compressed_len: 1 name: \"n\" file: \"f\" } }",
       "archive_info { len: 1 compressed_len: 1 name: \"n\" file: \"f\" }"},
      {"sparse_without_member",
       [&](auto s, auto& out) { engine.scan_sparse_file(s, sparse_call(), result_into<zt::ScanSparseFileResult>(out)); },
       "return_value: 4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<outcome_t> done;
    const auto session = open();
    // Only the first case finds a request to answer. The link stays up after the session closes,
    // so later cases are announced on it directly.
    if (engine.request) engine.connect();
    c.call(session, done);
    // Ids count on from case to case while the link lasts, so the message is built from the
    // session's real id instead of a fixed 0.
    EXPECT_EQ(engine.receive(engine_message("session_id: " + std::to_string(session->first) + " call_result { " +
                                            c.result + " }")),
              "");
    run();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, "");
    EXPECT_EQ(done[0].value, 4u);
    EXPECT_EQ(done[0].result, c.expected);
    engine.close_session(session);
  }
}

// Of the six calls made here only four produce a notice, so not every call tells the callbacks
// object. scan_file passes its path and the other notices pass null.
TEST_F(engine_test, scan_calls_tell_the_callbacks_object_first) {
  std::vector<outcome_t> done;
  const auto session = open();
  engine.connect();
  // The session takes one call at a time, so each must be answered before the next is made.
  // Receiving the result is enough to free it: the completions are still waiting in the io_context
  // until run() below.
  auto answer = [&] {
    engine.receive(engine_message("session_id: 0 call_result { return_value: 0 }"));
  };
  engine.scan_file(session, scan_file_call("/a"), status_into(done));
  answer();
  engine.scan_memory(session, zt::ScanMemory(), status_into(done));
  answer();
  engine.open_archive(session, zt::OpenArchive(), status_into(done));
  answer();
  engine.scan_boot(session, zt::ScanBoot(), status_into(done));
  answer();
  engine.scan_boot_lba(session, zt::ScanBootLba(), status_into(done));
  answer();
  engine.get_virus_info(session, zt::GetVirusInfo(), result_into<zt::GetVirusInfoResult>(done));
  answer();
  EXPECT_EQ(callbacks.calls, (strings_t{"/a", "(null)", "(null)", "(null)"}));
  run();
  EXPECT_EQ(done.size(), 6u);
}

// An error thrown while a message is handled costs the whole link, not just one call: receive()
// passes it to fail_all, as a real codec would, and the live session ends with that same text.
TEST_F(engine_test, malformed_results_fail_the_link_with_their_texts) {
  struct case_t {
    std::string name;
    std::function<void(engine_t::session_t, std::vector<outcome_t>&)> call;  // may be empty
    std::string message;
    std::string error;
  };
  // Parted scans are stricter than the other kinds: a final result without a report is an error,
  // whereas a plain sparse scan accepts a missing member, as the table in the previous test of
  // results shows.
  const std::vector<case_t> cases = {
      {"result_with_nothing_pending", nullptr, "session_id: 0 call_result { return_value: 0 }",
       "Out-of-order call result"},
      {"parted_final_without_report",
       [&](auto s, auto& out) { engine.scan_sparse_file_parted(s, {}, parted_into(out)); },
       "session_id: 0 call_result { return_value: 0 scan_sparse_file_parted { } }", "Invalid message format"},
      {"parted_final_without_member",
       [&](auto s, auto& out) { engine.scan_sparse_file_parted(s, {}, parted_into(out)); },
       "session_id: 0 call_result { return_value: 0 }", "Invalid message format"},
      {"part_while_sparse_pending",
       [&](auto s, auto& out) { engine.scan_sparse_file(s, sparse_call(), result_into<zt::ScanSparseFileResult>(out)); },
       "session_id: 0 call_result_part { parted_scan_report { level: 0 } }", "Unexpected call result part"},
      {"part_with_nothing_pending", nullptr, "session_id: 0 call_result_part { }", "Unexpected call result part"},
      {"no_kind", nullptr, "session_id: 0", "Unexpected message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<outcome_t> done;
    const auto session = open();
    // The previous case lost its link, so each open() asks for a new one. The ids restart as well,
    // because the old session was closed, and that is why every message here can name session 0.
    engine.connect();
    if (c.call) c.call(session, done);
    // Drops the start and the call, so that the check at the end sees only what closing the
    // session might send.
    engine.ipc.take();
    EXPECT_EQ(engine.receive(engine_message(c.message)), c.error);
    run();
    // The link failed: the session ended with the error, and a pending call
    // completed with it.
    EXPECT_EQ(util::exception_text(session->second->error), c.error);
    if (c.call) {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].error, c.error);
      EXPECT_EQ(done[0].value, 0u);
      EXPECT_EQ(done[0].result, "");
    }
    // The line about no active sessions is logged before the last session's own termination line,
    // so the termination is the one at the back.
    EXPECT_TRUE(log.take().back() == "0 Test engine: session 0 terminated: " + c.error);
    engine.close_session(session);
    EXPECT_TRUE(engine.ipc.take().empty()) << "closing an ended session sends nothing";
  }
}

// Parts reach the completion inside the receive handler, while the final result is posted to the
// io_context like any other. A completion for parts must therefore expect to run in the middle of
// message handling.
TEST_F(engine_test, parted_scan_delivers_parts_at_once_and_the_final_result_posted) {
  std::vector<outcome_t> done;
  const auto session = open();
  engine.connect();
  engine.scan_sparse_file_parted(session, zt::ScanSparseFileParted(), parted_into(done));
  engine.receive(engine_message("session_id: 0 call_result_part { parted_scan_report { level: 1 } }"));
  ASSERT_EQ(done.size(), 1u) << "parts are not posted";
  EXPECT_EQ(done[0].result, "parted_scan_report { level: 1 }");
  EXPECT_FALSE(done[0].final);
  EXPECT_EQ(done[0].value, 0u);
  // An empty part is harmless only because a parted scan is pending. The same message with nothing
  // pending fails the link in the test above.
  EXPECT_EQ(engine.receive(engine_message("session_id: 0 call_result_part { }")), "") << "an empty part is ignored";
  EXPECT_EQ(done.size(), 1u);
  engine.receive(engine_message(
      "session_id: 0 call_result { return_value: 2 scan_sparse_file_parted { parted_scan_report { level: 0 } } }"));
  EXPECT_EQ(done.size(), 1u);
  run();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_TRUE(done[1].final);
  EXPECT_EQ(done[1].value, 2u);
  EXPECT_EQ(done[1].result, "parted_scan_report { level: 0 }");
}

// An alarm from the engine completes the pending call with an error and also with whatever report
// the alarm carried, in the shape that call expects. A caller must therefore look at the result
// even when the error is set.
TEST_F(engine_test, engine_alarm_ends_the_session_and_hands_over_its_report) {
  std::vector<outcome_t> sparse;
  std::vector<outcome_t> parted;
  const auto a = open();
  const auto b = open();
  engine.connect();
  engine.scan_sparse_file(a, sparse_call(), result_into<zt::ScanSparseFileResult>(sparse));
  engine.scan_sparse_file_parted(b, zt::ScanSparseFileParted(), parted_into(parted));
  engine.ipc.take();
  log.take();

  engine.receive(engine_message("session_id: 0 alarm { scan_report { object: \"/f\" cured: true } }"));
  // Both reports arrive together in one final completion and are not split into parts.
  engine.receive(engine_message(
      "session_id: 1 alarm { parted_scan_report { level: 0 } parted_scan_report { level: 1 } }"));
  run();
  ASSERT_EQ(sparse.size(), 1u);
  EXPECT_EQ(sparse[0].error, "Session aborted by server");
  EXPECT_EQ(sparse[0].value, 0u);
  EXPECT_EQ(sparse[0].result, "scan_report { object: \"/f\" cured: true }");
  ASSERT_EQ(parted.size(), 1u);
  EXPECT_EQ(parted[0].result, "parted_scan_report { level: 0 } parted_scan_report { level: 1 }");
  EXPECT_TRUE(parted[0].final);
  EXPECT_TRUE(engine.ipc.take().empty()) << "nothing is sent back";
  // Ending session 0 logs no idle line since session 1 is still live. When session 1 ends, the
  // idle line comes just before its termination line.
  EXPECT_EQ(log.take(), (strings_t{"0 Test engine: session 0 terminated: Session aborted by server",
                                   "0 Test engine: no active sessions left",
                                   "0 Test engine: session 1 terminated: Session aborted by server"}));
  EXPECT_EQ(engine.idle, 1);

  // The ended session stays until closed: its calls complete with its error,
  // updates change nothing and envelopes for it are ignored.
  log.take();
  std::vector<outcome_t> late;
  // A call on an ended session neither throws nor is sent. Its completion gets the stored error,
  // through the io_context.
  engine.scan_file(a, scan_file_call("/x"), status_into(late));
  engine.update_session(a, 3);
  EXPECT_TRUE(engine.ipc.take().empty());
  run();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].error, "Session aborted by server");
  // The two notices are those of the sparse scans at the start of the test.
  EXPECT_EQ(callbacks.calls.size(), 2u) << "no notice for a call that is not sent";

  // Messages may still be on their way when a session ends, so each kind is logged and dropped.
  // The empty return value shows that the link is not failed for them, unlike a stray result for a
  // live session.
  for (const char* kind : {"call_result { return_value: 0 }", "call_result_part { }", "info { }", "alarm { }",
                           "callback { prompt_on { prompt: 0 } }"})
    EXPECT_EQ(engine.receive(engine_message(std::string("session_id: 0 ") + kind)), "");
  // An id that was never opened is treated the same way as one that has ended.
  EXPECT_EQ(engine.receive(engine_message("session_id: 9 info { }")), "");
  EXPECT_EQ(log.take(), (strings_t{"0 Test engine: session 0: updated",
                                   "0 Test engine: ignoring call result for session 0: session is not open",
                                   "0 Test engine: ignoring call result part for session 0: session is not open",
                                   "0 Test engine: ignoring info for session 0: session is not open",
                                   "0 Test engine: ignoring alarm for session 0: session is not open",
                                   "0 Test engine: ignoring callback for session 0: session is not open",
                                   "0 Test engine: ignoring info for session 9: session is not open"}));
  engine.close_session(a);
  EXPECT_TRUE(engine.ipc.take().empty());
  EXPECT_EQ(engine.idle, 1) << "an ended session closed later does not go idle again";
}

// Refusing the link has the effect of losing it: every live session ends with the error, pending
// calls complete with it, and the id counter goes back to 0.
TEST_F(engine_test, failed_link_request_ends_every_live_session_and_ids_restart) {
  std::vector<outcome_t> done;
  const auto a = open();
  const auto b = open();
  // Queued with no link. Session b has no call, so only one completion is expected although both
  // sessions end.
  engine.get_next_file_header(a, zt::GetNextFileHeader(), result_into<zt::GetNextFileHeaderResult>(done));
  engine.refuse(std::make_exception_ptr(std::runtime_error("No uplink configured")));
  run();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, "No uplink configured");
  EXPECT_EQ(done[0].value, 0u);
  EXPECT_EQ(done[0].result, "");
  EXPECT_EQ(engine.idle, 1);

  // Session 0 still holds its id until closed.
  engine.close_session(b);
  const auto c = open();
  // Counting restarted at 0 when the link failed. Id 0 is still held by the unclosed session a,
  // and closing b freed 1.
  EXPECT_EQ(c->first, 1u);
  EXPECT_EQ(engine.requests, 2);
  engine.close_session(a);
  engine.close_session(c);
  // The request made for c is still outstanding although c is closed. Refusing it resets the
  // counter with no session left to hold an id, so the next session gets 0.
  engine.refuse(std::make_exception_ptr(std::runtime_error("No uplink configured")));
  const auto d = open();
  EXPECT_EQ(d->first, 0u);
  EXPECT_EQ(engine.requests, 3);
}

TEST_F(engine_test, ended_sessions_are_not_announced_to_a_new_link) {
  std::vector<outcome_t> done;
  const auto a = open();
  const auto b = open();
  engine.connect();
  engine.scan_sparse_file(a, sparse_call(), result_into<zt::ScanSparseFileResult>(done));
  engine.ipc.take();
  // Calls fail_all directly, which stands for a link that drops without a bad message having
  // arrived.
  engine.fail_all(std::make_exception_ptr(std::runtime_error("Connection lost")));
  run();
  EXPECT_EQ(done.size(), 1u);

  // Neither is closed yet; the next session takes the next free id and asks
  // for a new link.
  const auto c = open(4);
  // Ids 0 and 1 are held by ended sessions that nobody has closed, so the restarted counter passes
  // over both.
  EXPECT_EQ(c->first, 2u);
  EXPECT_EQ(engine.requests, 2);
  engine.connect();
  EXPECT_EQ(engine.ipc.take(),
            strings_t{"session_id: 2 start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } "
                      "supported_callbacks { } priority: 4 }"});
  // A link is up at this point, but it never heard of these two sessions, so closing them must not
  // send it an alarm.
  engine.close_session(a);
  engine.close_session(b);
  EXPECT_TRUE(engine.ipc.take().empty());
}

// A caller that closes a session gives up its pending completion: it is not called, not even with
// an error. This differs from a lost link or an alarm, where the completion does run.
TEST_F(engine_test, close_of_a_live_session_sends_an_empty_alarm_and_drops_its_completion) {
  std::vector<outcome_t> done;
  const auto a = open();
  const auto b = open();
  engine.connect();
  engine.ipc.take();
  engine.get_engine_version(a, zt::GetEngineVersion(), status_into(done));
  engine.close_session(a);
  EXPECT_EQ(engine.ipc.take(), (strings_t{"session_id: 0 call { get_engine_version { } }", "session_id: 0 alarm { }"}));
  // Session b is still live; the engine goes idle only when the last live session is gone.
  EXPECT_EQ(engine.idle, 0);
  engine.close_session(b);
  EXPECT_EQ(engine.ipc.take(), strings_t{"session_id: 1 alarm { }"});
  EXPECT_EQ(engine.idle, 1);
  EXPECT_EQ(log.lines.back(), "0 Test engine: no active sessions left");
  run();
  EXPECT_TRUE(done.empty());

  // A result that arrives for a closed session is only logged.
  EXPECT_EQ(engine.receive(engine_message("session_id: 0 call_result { return_value: 0 }")), "");
  // Closed without a link: nothing to send.
  const auto c = open();
  // Going idle and opening again counts as becoming active a second time. The link was kept
  // through the idle time, so no new request is needed.
  EXPECT_EQ(engine.active, 2);
  EXPECT_EQ(engine.ipc.take().size(), 1u) << "announced on the link still up";
  engine.fail_all(std::make_exception_ptr(std::runtime_error("x")));
  engine.close_session(c);
  // This open asks for a new link that is never answered, and the session is closed before being
  // announced, so neither a start nor an alarm goes out.
  const auto d = open();
  engine.close_session(d);
  EXPECT_TRUE(engine.ipc.take().empty());
}

TEST_F(engine_test, ids_wrap_and_skip_sessions_still_held) {
  const auto zero = open();
  engine.connect();
  // Sets the counter two short of the wrap, as reaching it by opening sessions is out of the
  // question.
  engine.set_next_id(0xFFFFFFFEu);
  const auto high = open();
  const auto highest = open();
  const auto wrapped = open();
  EXPECT_EQ(zero->first, 0u);
  EXPECT_EQ(high->first, 0xFFFFFFFEu);
  EXPECT_EQ(highest->first, 0xFFFFFFFFu);
  // The counter passes 0xFFFFFFFF and returns to 0, which session zero still holds, so the next
  // free id is 1.
  EXPECT_EQ(wrapped->first, 1u) << "0 is held";
  engine.close_session(zero);
  const auto reused = open();
  // Id 0 is free again by now, but the counter stands at 2 and does not go back for it.
  EXPECT_EQ(reused->first, 2u) << "ids count on; they restart only when the link is lost";
}

// Notes are handed over inside the receive handler, with no run() needed and no call pending.
TEST_F(engine_test, info_notes_go_to_the_session_handler) {
  const auto session = open();
  engine.connect();
  engine.receive(engine_message("session_id: 0 info { object: \"a\" object: \"b\" }"));
  ASSERT_EQ(info.notes.size(), 1u);
  EXPECT_EQ(info.notes[0].object_size(), 2);
  engine.close_session(session);
}

TEST_F(engine_test, destroying_the_engine_calls_no_completion) {
  std::vector<outcome_t> done;
  {
    // Shares the fixture's io_context, which outlives this engine, so anything it posted is still
    // queued after its destruction.
    fake_engine_t doomed(io);
    const auto session = doomed.open_session(daemon_environment, callbacks, std::nullopt, info);
    doomed.connect();
    doomed.get_engine_version(session, zt::GetEngineVersion(), status_into(done));
    // This completion is posted but has not run when the engine goes; the second session's call
    // below has no answer at all. Together they cover both states a completion can be in.
    doomed.receive(engine_message("session_id: 0 call_result { return_value: 0 }"));
    const auto other = doomed.open_session(daemon_environment, callbacks, std::nullopt, info);
    doomed.get_engine_version(other, zt::GetEngineVersion(), status_into(done));
    EXPECT_EQ(doomed.idle, 0);
  }
  // Runs what the destroyed engine left behind in the io_context; such a handler must neither
  // touch the engine nor call the completion.
  run();
  EXPECT_TRUE(done.empty());
}

// A sparse call listing `regions` one-byte data regions: a large message
// that parses into as many objects.
zt::ScanSparseFile many_regions_call(int regions) {
  zt::ScanSparseFile call;
  call.set_id(std::string(8, '\0'));
  call.set_orig_path("/f");
  auto* inode = call.mutable_inode_info();
  // Regions start at every second byte and are one byte long, so no two touch. With 10 regions the
  // last starts at 18 and the size is 20, so all lie within the file.
  inode->set_size(2 * static_cast<std::uint64_t>(regions));
  inode->set_timestamp(2);
  inode->set_attributes(0100644);
  for (int r = 0; r < regions; ++r) {
    auto* region = call.add_data_region();
    region->set_offset(2 * static_cast<std::uint64_t>(r));
    region->set_size(1);
  }
  return call;
}

// Once the engine has a call, the shell keeps only what completes it: a peer
// that keeps many such calls running holds no copy of them here.
TEST_F(engine_test, a_sent_call_holds_none_of_its_message) {
  constexpr int sessions = 16;
  std::vector<engine_t::session_t> opened;
  for (int n = 0; n < sessions; ++n) opened.push_back(open());
  engine.connect();
  engine.ipc.take();
  // The test's own vectors get their room before the first measurement, so that their growth is
  // not counted as memory the engine holds.
  engine.ipc.sent.reserve(1);
  std::vector<outcome_t> done;
  done.reserve(sessions);
  // Each call is parsed as the peer's message arrives, after the count
  // starts.
  const std::string wire = many_regions_call(65000).SerializeAsString();
  std::size_t parsed = 0;

  const std::size_t before = vx::test::heap_in_use();
  for (int n = 0; n < sessions; ++n) {
    zt::ScanSparseFile call;
    ASSERT_TRUE(call.ParseFromString(wire));
    parsed = call.SpaceUsedLong();
    // The call is moved in, so no copy of the test's own remains after each pass.
    engine.scan_sparse_file(opened[n], std::move(call), result_into<zt::ScanSparseFileResult>(done));
    // Written: the engine has it.
    engine.ipc.sent.clear();
  }
  const std::size_t after = vx::test::heap_in_use();
  // The sizes are unsigned: if the heap shrank, a plain subtraction would wrap to a huge number.
  const std::size_t held = after > before ? after - before : 0;
  // The limit is 16 times 4096, or 65536 bytes for all sessions together. A single retained call
  // with its 65000 region objects would already exceed it.
  EXPECT_LT(held, sessions * std::size_t{4096}) << "a parsed call takes " << parsed << " bytes";
  // Shows that the sessions are all still open, so the low figure does not come from sessions
  // having gone away.
  EXPECT_EQ(engine.sessions().size(), static_cast<std::size_t>(sessions));

  // Having let go of the message, the session must still be able to complete its call.
  engine.receive(engine_message("session_id: 3 call_result { return_value: 0 }"));
  run();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, "");
}

// What a session sends the engine counts on its account until the link has
// written it; a call that waits for the link counts until it goes out.
TEST_F(engine_test, what_a_session_sends_counts_on_its_account_until_written) {
  auto total = std::make_shared<io::send_account_t>();
  // The account has total as its parent: what is held on the account counts on the total too, and
  // releasing it lowers both.
  auto account = std::make_shared<io::send_account_t>(total);
  const auto session = engine.open_session(daemon_environment, callbacks, std::nullopt, info, account);
  // The start message is already waiting for the link and counts, so it is subtracted below to see
  // the call alone.
  const std::uint64_t start_waits = account->bytes();
  std::vector<outcome_t> done;
  const zt::ScanSparseFile call = many_regions_call(10);
  zt::Call wrapped;
  *wrapped.mutable_scan_sparse_file() = call;
  engine.scan_sparse_file(session, call, result_into<zt::ScanSparseFileResult>(done));
  EXPECT_EQ(account->bytes() - start_waits, io::queued_message_cost(wrapped.SpaceUsedLong()))
      << "the call waits for the link, as the memory it takes";
  // If the memory size and the wire size were equal, the check above could not tell which of them
  // is charged.
  EXPECT_GT(wrapped.SpaceUsedLong(), wrapped.ByteSizeLong());
  EXPECT_EQ(total->bytes(), account->bytes());

  engine.connect();
  ASSERT_EQ(engine.ipc.sent.size(), 2u);
  // While waiting, the start is charged by the wire size of its payload alone, without the
  // envelope, whereas a waiting call is charged by its memory.
  EXPECT_EQ(start_waits, io::queued_message_cost(engine.ipc.sent[0].start_session().ByteSizeLong()))
      << "the start waited for the link too";
  EXPECT_EQ(account->bytes(), io::queued_message_cost(engine.ipc.sent[0].ByteSizeLong()) +
                                  io::queued_message_cost(engine.ipc.sent[1].ByteSizeLong()))
      << "the link counts the start and the call until written; the waiting call no longer";
  // Taking the envelopes drops their holds, which is how the recording ipc says that they have
  // been written.
  engine.ipc.take();
  EXPECT_EQ(account->bytes(), 0u);

  // Every kind of message of the session: a callback's answer, an update,
  // the close.
  callbacks.supported.set_prompt_on(true);
  const auto other = engine.open_session(daemon_environment, callbacks, std::nullopt, info, account);
  engine.get_engine_version(other, zt::GetEngineVersion(), status_into(done));
  engine.ipc.take();
  // The prompt callback answers at once, so its result is sent during this receive. With the
  // update and the alarm of the close that makes three envelopes.
  engine.receive(engine_message("session_id: 1 callback { prompt_on { prompt: 1 } }"));
  engine.update_session(other, 3);
  engine.close_session(other);
  ASSERT_EQ(engine.ipc.sent.size(), 3u);
  std::uint64_t sent = 0;
  for (const auto& envelope : engine.ipc.sent) sent += io::queued_message_cost(envelope.ByteSizeLong());
  EXPECT_EQ(account->bytes(), sent);
  engine.ipc.take();
  EXPECT_EQ(total->bytes(), 0u);
}

// What waits for a link counts no longer once its session closes, or ends
// when no link comes.
TEST_F(engine_test, what_waits_for_a_link_stops_counting_when_its_session_goes) {
  auto total = std::make_shared<io::send_account_t>();
  auto account = std::make_shared<io::send_account_t>(total);
  const auto closed = engine.open_session(daemon_environment, callbacks, std::nullopt, info, account);
  const auto ended = engine.open_session(daemon_environment, callbacks, std::nullopt, info, account);
  std::vector<outcome_t> done;
  engine.scan_sparse_file(closed, sparse_call(), result_into<zt::ScanSparseFileResult>(done));
  engine.scan_sparse_file(ended, sparse_call(), result_into<zt::ScanSparseFileResult>(done));
  const std::uint64_t both = total->bytes();
  engine.close_session(closed);
  // Both sessions wait with the same start and the same call, and neither payload contains the
  // session id, so each accounts for exactly half.
  EXPECT_EQ(total->bytes(), both / 2);
  engine.refuse(std::make_exception_ptr(std::runtime_error("No engine")));
  EXPECT_EQ(total->bytes(), 0u) << "an ended session waits to be closed, its messages no longer";
  run();
  // Only the refused session's completion runs; the one closed earlier was dropped with its
  // session.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, "No engine");
  engine.close_session(ended);
  EXPECT_EQ(account->bytes(), 0u);
}

// A call that waits for the link goes out once, to the first link.
TEST_F(engine_test, a_waiting_call_goes_out_once) {
  std::vector<outcome_t> done;
  const auto session = open();
  engine.scan_sparse_file(session, sparse_call(), result_into<zt::ScanSparseFileResult>(done));
  engine.connect();
  EXPECT_EQ(engine.ipc.take().size(), 2u);
  // The link goes and its sessions with it; a new one hears of none.
  engine.fail_all(std::make_exception_ptr(std::runtime_error("gone")));
  const auto next = open();
  // The first session was ended but not closed, so it keeps id 0.
  EXPECT_EQ(next->first, 1u);
  engine.connect();
  // Only the new session's start is sent. The old call must not be sent again, as its completion
  // already has the error of the lost link.
  EXPECT_EQ(engine.ipc.take(), strings_t{"session_id: 1 start_session { environment { host_system: 7 shell_version: "
                                         "600 os_type: 0 } supported_callbacks { } }"});
  run();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, "gone");
}

}  // namespace
}  // namespace vx::remote_engine::test
