// Callbacks inside a session: the state, order, kind and declaration checks,
// nesting of calls made while a callback waits, and continuations that
// outlive their session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "remote_engine/engine.hpp"
#include "remote_engine/engine_fixture.hpp"  // tests/remote_engine

namespace vx::remote_engine::test {
namespace {

using strings_t = std::vector<std::string>;

// Declares four kinds and leaves print_str out, so the tests have one kind that is refused as
// undeclared. The callbacks object keeps the continuations of close_file, read_file and
// region_fault until a test calls them, which lets a callback stay unanswered for as long as
// needed.
class engine_callbacks_test : public ::testing::Test {
protected:
  engine_callbacks_test() {
    callbacks.supported.set_close_file(true);
    callbacks.supported.set_read_file(true);
    callbacks.supported.set_prompt_on(true);
    callbacks.supported.set_region_fault(true);
  }

  // A session with a link and one call waiting for its result.
  engine_t::session_t calling() {
    const auto session = engine.open_session({7, 600, 0}, callbacks, std::nullopt, info);
    // A link is connected only if one was requested, so a test can call this again while the
    // engine has its link.
    if (engine.request) engine.connect();
    // Errors and values go into the same list, as text, so one comparison covers either outcome.
    engine.get_engine_version(session, zt::GetEngineVersion(), [this](std::exception_ptr e, std::uint32_t value) {
      results.push_back(e ? util::exception_text(e) : std::to_string(value));
    });
    engine.ipc.take();
    return session;
  }

  std::string callback(std::uint32_t id, const std::string& member) {
    return engine.receive(engine_message("session_id: " + std::to_string(id) + " callback { " + member + " }"));
  }

  void run() {
    // An io_context that ran out of work is stopped, and poll would then return without running
    // handlers posted since.
    io.restart();
    io.poll();
  }

  // In the sequences tested here a call result fits when calls outnumber callbacks in flight by
  // exactly one. With 1 call and 0 callbacks it is accepted; with 1 and 1, or 2 and 0, it is
  // refused.
  static unsigned pending(engine_t::session_t s) { return static_cast<unsigned>(s->second->calls.size()); }
  static unsigned in_flight(engine_t::session_t s) { return s->second->callbacks_in_flight; }

  log_capture_t log;
  boost::asio::io_context io;
  held_callbacks_t callbacks;
  info_recorder_t info;
  fake_engine_t engine{io};
  strings_t results;
};

TEST_F(engine_callbacks_test, refusals_fail_the_link_with_their_texts) {
  struct case_t {
    std::string name;
    bool with_call;
    std::string member;
    std::string error;
  };
  // The second case is undeclared and has no call waiting; the order text shows which check comes
  // first.
  const std::vector<case_t> cases = {
      {"no_pending_call", false, "close_file { file: 1 }", "Out-of-order callback"},
      {"order_checked_before_declaration", false, "print_str { str: \"x\" }", "Out-of-order callback"},
      {"not_declared", true, "print_str { str: \"x\" }", "Unexpected callback: print_str { str: \"x\" }"},
      {"no_member", true, "", "Unknown callback: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    callbacks.supported.set_print_dump(true);
    const auto other = engine.open_session({7, 600, 0}, callbacks, std::nullopt, info);
    const auto session = c.with_call ? calling() : engine.open_session({7, 600, 0}, callbacks, std::nullopt, info);
    if (engine.request) engine.connect();
    engine.ipc.take();
    EXPECT_EQ(callback(session->first, c.member), c.error);
    // Every session of the engine ended with the error, counters reset.
    for (auto s : {other, session}) {
      EXPECT_EQ(util::exception_text(s->second->error), c.error);
      EXPECT_EQ(in_flight(s), 0u);
      EXPECT_EQ(pending(s), 0u);
    }
    EXPECT_TRUE(engine.ipc.take().empty()) << "no answer for a refused callback";
    run();
    if (c.with_call) {
      EXPECT_EQ(results, strings_t{c.error});
    }
    results.clear();
    // Both sessions stay readable after the failure and until they are closed here; the next case
    // then starts with its own pair.
    engine.close_session(other);
    engine.close_session(session);
  }
}

// One waiting call allows one open callback. The second would make two against a single call, so
// it fails the link, and the continuation held from the first must then send nothing and leave the
// reset count at 0.
TEST_F(engine_callbacks_test, a_second_callback_before_the_first_is_answered_is_out_of_order) {
  const auto session = calling();
  EXPECT_EQ(callback(0, "close_file { file: 1 }"), "");
  EXPECT_EQ(in_flight(session), 1u);
  EXPECT_EQ(callback(0, "close_file { file: 2 }"), "Out-of-order callback");
  // The held continuation belongs to an ended session now.
  callbacks.held_status.at(0)(0);
  EXPECT_TRUE(engine.ipc.take().empty());
  EXPECT_EQ(in_flight(session), 0u);
}

TEST_F(engine_callbacks_test, a_call_result_while_a_callback_waits_is_out_of_order) {
  const auto session = calling();
  callback(0, "read_file { file: 1 size: 2 }");
  EXPECT_EQ(engine.receive(engine_message("session_id: 0 call_result { return_value: 0 }")),
            "Out-of-order call result");
  run();
  EXPECT_EQ(results, strings_t{"Out-of-order call result"});
  EXPECT_EQ(pending(session), 0u);
}

// Holding and answering are separate here: nothing is sent until the continuation is called, and
// the message is in ipc before that call returns. Copies share the fact that an answer was given,
// so calling either one again has no effect.
TEST_F(engine_callbacks_test, answers_go_out_in_the_continuation_call_and_restore_the_count) {
  const auto session = calling();
  callback(0, "read_file { file: 1 size: 2 }");
  EXPECT_TRUE(engine.ipc.take().empty()) << "held";
  callbacks.held_bytes.at(0)(0, "");
  EXPECT_EQ(engine.ipc.take(), strings_t{"session_id: 0 callback_result { read_file { buf: \"\" } return_value: 0 }"});
  EXPECT_EQ(in_flight(session), 0u);
  EXPECT_TRUE(engine.ipc.sent.empty());
  EXPECT_TRUE(callbacks.held_bytes.at(0)) << "copyable and still callable";

  // A second call of the same continuation, or of a copy, sends nothing.
  auto copy = callbacks.held_bytes.at(0);
  copy(1, "x");
  callbacks.held_bytes.at(0)(1, "x");
  EXPECT_TRUE(engine.ipc.take().empty());
  EXPECT_EQ(in_flight(session), 0u);

  EXPECT_EQ(engine.receive(engine_message("session_id: 0 call_result { return_value: 7 }")), "");
  run();
  EXPECT_EQ(results, strings_t{"7"});
}

// Calls and callbacks in flight go 1/0, 1/1, 2/1, 2/2, 2/1, 1/1 and 1/0 through this test. The
// results close the calls from the innermost outwards: the first result, 1, belongs to
// get_virus_info and the second, 2, to the call that calling() made.
TEST_F(engine_callbacks_test, a_call_made_inside_a_callback_nests) {
  const auto session = calling();
  // The outer callback stays unanswered; a call made meanwhile is accepted.
  callback(0, "region_fault { missed_region { offset: 0 size: 1 } }");
  ASSERT_EQ(callbacks.held_regions.size(), 1u);
  std::vector<std::string> inner;
  engine.get_virus_info(session, zt::GetVirusInfo(),
                        [&](std::exception_ptr, std::uint32_t value, zt::GetVirusInfoResult r) {
                          inner.push_back(std::to_string(value) + " " + r.virus_name());
                        });
  EXPECT_EQ(engine.ipc.take(), strings_t{"session_id: 0 call { get_virus_info { } }"});
  EXPECT_EQ(pending(session), 2u);
  EXPECT_EQ(in_flight(session), 1u);

  // The nested call has callbacks of its own.
  EXPECT_EQ(callback(0, "close_file { file: 4 }"), "");
  EXPECT_EQ(in_flight(session), 2u);
  callbacks.held_status.at(0)(0);
  EXPECT_EQ(engine.ipc.take(), strings_t{"session_id: 0 callback_result { return_value: 0 }"});

  // Its result comes before the outer answer.
  EXPECT_EQ(engine.receive(engine_message("session_id: 0 call_result { return_value: 1 get_virus_info { virus_name: "
                                          "\"v\" } }")),
            "");
  EXPECT_EQ(pending(session), 1u);
  zt::Region region;
  region.set_offset(0);
  region.set_size(1);
  callbacks_t::regions_t regions;
  *regions.Add() = region;
  callbacks.held_regions.at(0)(0, regions);
  EXPECT_EQ(engine.ipc.take(),
            strings_t{"session_id: 0 callback_result { region_fault { swapped_in_region { offset: 0 size: 1 } } "
                      "return_value: 0 }"});
  EXPECT_EQ(engine.receive(engine_message("session_id: 0 call_result { return_value: 2 }")), "");
  run();
  EXPECT_EQ(inner, strings_t{"1 v"});
  EXPECT_EQ(results, strings_t{"2"});
}

TEST_F(engine_callbacks_test, a_call_made_from_inside_the_operation_goes_out_before_the_answer) {
  const auto session = calling();
  // The hook runs during prompt_on, before that operation answers with 2, so the call message is
  // first in the list.
  callbacks.inside = [&] {
    engine.get_api_version(session, zt::GetApiVersion(), [](std::exception_ptr, std::uint32_t) {});
  };
  EXPECT_EQ(callback(0, "prompt_on { prompt: 1 }"), "");
  EXPECT_EQ(engine.ipc.take(), (strings_t{"session_id: 0 call { get_api_version { } }",
                                          "session_id: 0 callback_result { return_value: 2 }"}));
  EXPECT_EQ(pending(session), 2u);
  EXPECT_EQ(in_flight(session), 0u);
  // The answer was given while the nested call is still pending: its result
  // no longer fits, and the link fails rather than guess.
  EXPECT_EQ(engine.receive(engine_message("session_id: 0 call_result { return_value: 0 }")),
            "Out-of-order call result");
}

// Two ways for a session to go while its callback is held: closed by the shell, or ended by a
// message. Both must silence the continuation. Only the second session's error reaches results;
// the call of the closed one leaves nothing there.
TEST_F(engine_callbacks_test, a_continuation_after_close_or_end_sends_nothing) {
  const auto closed = calling();
  callback(closed->first, "close_file { file: 1 }");
  engine.close_session(closed);
  // Discards whatever closing sent, so that the check below sees the continuation alone.
  engine.ipc.take();
  callbacks.held_status.at(0)(0);
  EXPECT_TRUE(engine.ipc.take().empty());

  const auto ended = calling();
  callback(ended->first, "read_file { file: 1 size: 1 }");
  engine.receive(engine_message("session_id: " + std::to_string(ended->first) + " alarm { }"));
  callbacks.held_bytes.at(0)(0, "x");
  EXPECT_TRUE(engine.ipc.take().empty());
  EXPECT_EQ(in_flight(ended), 0u);
  run();
  EXPECT_EQ(results, strings_t{"Session aborted by server"});
}

// The continuation is copied out of the block and called after the engine and its session are
// destroyed. It must find that out without touching either; the test has no expectation beyond
// getting past the call.
TEST_F(engine_callbacks_test, a_continuation_outliving_its_engine_does_nothing) {
  callbacks_t::status_answer_t kept;
  {
    fake_engine_t doomed(io);
    const auto session = doomed.open_session({7, 600, 0}, callbacks, std::nullopt, info);
    doomed.connect();
    doomed.get_engine_version(session, zt::GetEngineVersion(), [](std::exception_ptr, std::uint32_t) {});
    doomed.receive(engine_message("session_id: 0 callback { close_file { file: 1 } }"));
    kept = callbacks.held_status.at(0);
  }
  kept(0);
}

// Clearing the object's set afterwards changes nothing: close_file is still accepted and still
// true in the session's supported. A test that alters the set must therefore do so before it opens
// the session.
TEST_F(engine_callbacks_test, the_declared_set_is_asked_once_at_open) {
  const auto session = calling();
  callbacks.supported.Clear();
  EXPECT_EQ(callback(0, "close_file { file: 1 }"), "") << "the copy taken at open decides";
  EXPECT_EQ(session->second->supported.close_file(), true);
}

}  // namespace
}  // namespace vx::remote_engine::test
