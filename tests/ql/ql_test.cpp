// The Quillon client against the stand-in engine: one connection for many
// sessions, scans through the shell's callbacks, a bad message from Quillon,
// the idle limit.

#include "ql/ql.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "ql/stand_in_link.hpp"
#include "remote_engine/engine_fixture.hpp"
#include "support/run_ready.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vx::remote_engine::engine_t;
using vx::remote_engine::test::held_callbacks_t;
using vx::remote_engine::test::info_recorder_t;
using vx::remote_engine::test::log_capture_t;

const engine_t::environment_t environment{7, 600, 0};

// Held in an optional by the tests: no value means the call is still running, and an empty `error`
// means it succeeded.
struct outcome_t {
  std::string error;
  std::uint32_t value = 0;
  zt::ScanSparseFileResult result;
};

// Compares whole lines, including the number in front, and not parts of them.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

class QlClient : public ::testing::Test {
protected:
  // The default idle limit of 60 s is longer than the 30 s run_until waits, so a single wait
  // cannot run into an idle disconnect. QlClientIdle passes a short one.
  explicit QlClient(std::chrono::steady_clock::duration idle = 60s)
      : stand_in_(io_, {}), link_(io_, stand_in_), client_(io_, link_, idle) {}

  // Runs io_ in slices of 5 ms and tests `done` between them. A stopped context must be restarted
  // before each slice. Running out of time returns normally, so the caller has to check the
  // condition itself.
  void run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(5ms);
    }
  }
  // For a fixed stretch of time, where a test shows that something does not happen and there is no
  // condition to wait for.
  void run_for(std::chrono::milliseconds time) {
    io_.restart();
    io_.run_for(time);
  }

  // A sparse copy of `content` in which only the given prefix is written.
  std::string make_copy(const std::string& content, std::size_t written) {
    // Every copy has the same name and replaces the one before, so a test can work with one copy
    // at a time.
    const std::string path = dir_.file("tmp-copy");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(written));
    out.close();
    // Extends the file to its full size without writing the rest, which reads as zeros. With 10000
    // bytes of content and 4096 written, bytes 4096 to 9999 are a hole.
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(content.size())), 0);
    return path;
  }

  // `copy` is the file on disk and becomes the id of the call, while reports and callbacks name
  // the original, /data/file.bin. `present` is the length of the filled prefix and has to match
  // what make_copy wrote.
  zt::ScanSparseFile sparse_call(const std::string& copy, std::uint64_t size, std::uint64_t present, bool cure = false) {
    zt::ScanSparseFile call;
    call.set_id(copy);
    call.set_orig_path("/data/file.bin");
    call.mutable_inode_info()->set_size(size);
    call.mutable_inode_info()->set_timestamp(1);
    // Octal mode of a regular file with permissions 0644.
    call.mutable_inode_info()->set_attributes(0100644);
    call.mutable_scan_options()->set_cure(cure);
    // A copy with nothing filled in is described by no region at all rather than by one of size 0.
    if (present > 0) {
      auto* region = call.add_data_region();
      region->set_offset(0);
      region->set_size(present);
    }
    return call;
  }

  // The completion keeps a reference to `out`, so the optional must outlive the call. The tests
  // declare it beside the call and wait for it before leaving the scope.
  engine_t::result_completion_t<zt::ScanSparseFileResult> into(std::optional<outcome_t>& out) {
    return [&out](std::exception_ptr e, std::uint32_t value, zt::ScanSparseFileResult r) {
      out = outcome_t{vx::util::exception_text(e), value, std::move(r)};
    };
  }

  log_capture_t log_;
  boost::asio::io_context io_;
  vx::test::temp_dir_t dir_;
  vx::testbed::quillon_stand_in_t stand_in_;
  vx::test::stand_in_link_t link_;
  // Comes after io_ and link_, which its constructor uses; link_ in turn needs stand_in_, so the
  // order of these members matters.
  vx::ql::ql_t client_;
  held_callbacks_t callbacks_;
  info_recorder_t info_;
};

TEST_F(QlClient, one_connection_request_serves_every_session_opened_before_it_answers) {
  // While held, the link leaves the request unanswered, so all three sessions are opened with no
  // connection there.
  link_.hold = true;
  auto a = client_.open_session(environment, callbacks_, std::nullopt, info_);
  auto b = client_.open_session(environment, callbacks_, 3, info_);
  auto c = client_.open_session(environment, callbacks_, std::nullopt, info_);
  EXPECT_EQ(link_.requests, 1);
  const auto lines = log_.take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "0 Quillon: session 0 started");
  EXPECT_EQ(lines[1], "0 Quillon: requesting channel");

  link_.release();
  // The size is tested first because front() on an empty list is undefined. Waiting for three
  // messages also covers the time between the connection and their arrival.
  run_until([&] { return stand_in_.connections().size() == 1 && stand_in_.connections().front().received.size() == 3; });
  EXPECT_EQ(link_.requests, 1);
  ASSERT_EQ(stand_in_.connections().size(), 1u);
  const auto& received = stand_in_.connections().front().received;
  ASSERT_EQ(received.size(), 3u);
  // Session ids count up from 0, and the sessions kept waiting are announced in the order they
  // were opened.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(received[i].tag(), ::ql::ClientMessage::REMOTE_SHELL_MESSAGE);
    EXPECT_FALSE(received[i].has_serial());
    EXPECT_FALSE(received[i].has_priority());
    EXPECT_EQ(received[i].shell_message().session_id(), i);
    EXPECT_TRUE(received[i].shell_message().has_start_session());
  }
  // The priority given to open_session travels inside start_session; the priority of the outer
  // message stays unset, as checked above.
  EXPECT_EQ(received[1].shell_message().start_session().priority(), 3);

  // A session opened on the open connection is announced at once.
  auto d = client_.open_session(environment, callbacks_, std::nullopt, info_);
  run_until([&] { return stand_in_.connections().front().received.size() == 4; });
  EXPECT_EQ(link_.requests, 1);
  for (auto s : {a, b, c, d}) client_.close_session(s);
}

TEST_F(QlClient, a_sparse_scan_faults_the_missing_regions_in_and_reports_the_marker) {
  std::string content(10000, 'x');
  // The marker is exactly 20 bytes with its closing space, so the content stays 10000 bytes long.
  // At offset 7000 it lies beyond the 4096 bytes written to the copy and can be found only after a
  // fault has filled that part.
  content.replace(7000, 20, "QUILLON-VIRUS:Eicar ");
  const std::string copy = make_copy(content, 4096);
  vx::test::copy_filler_t shell(content, copy);
  shell.supported.set_region_fault(true);
  stand_in_.settings().fault_chunk = 4096;

  auto session = client_.open_session(environment, shell, std::nullopt, info_);
  std::optional<outcome_t> outcome;
  client_.scan_sparse_file(session, sparse_call(copy, content.size(), 4096), into(outcome));
  run_until([&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error, "");
  EXPECT_EQ(outcome->value, 1u);
  // The missing part runs from 4096 to 10000. In chunks of 4096 that gives one full fault up to
  // 8192 and a last one of 1808 bytes, cut at the end of the file.
  EXPECT_EQ(shell.faults, (std::vector<std::string>{"4096+4096", "8192+1808"}));
  const auto& report = outcome->result.scan_report();
  EXPECT_EQ(report.object(), "/data/file.bin");
  ASSERT_EQ(report.virus_size(), 1);
  EXPECT_EQ(report.virus(0).name(), "Eicar");
  EXPECT_FALSE(report.cured());
  client_.close_session(session);
}

TEST_F(QlClient, cures_travel_as_callbacks_and_report_fields) {
  std::string content = "head QUILLON-VIRUS:Worm tail";
  // `expected` is compared with a text put together from the report, the inode info and the
  // updates the shell received.
  struct case_t {
    vx::testbed::quillon_cure_t cure;
    std::string expected;
  };
  const std::vector<case_t> cases{
      {vx::testbed::quillon_cure_t::remove, "cured: true cured_by_deletion: true"},
      {vx::testbed::quillon_cure_t::rename, "cured: true new_path: \"/data/file.bin.infected\""},
      {vx::testbed::quillon_cure_t::truncate, "cured: true size 5"},
      {vx::testbed::quillon_cure_t::update, "cured: true update 5:******************"},
  };
  for (const auto& c : cases) {
    stand_in_.settings().cure = c.cure;
    const std::string copy = make_copy(content, content.size());
    vx::test::copy_filler_t shell(content, copy);
    // Updating the file is done by the shell, which has to declare that it supports this callback.
    shell.supported.set_region_update(true);
    auto session = client_.open_session(environment, shell, std::nullopt, info_);
    std::optional<outcome_t> outcome;
    client_.scan_sparse_file(session, sparse_call(copy, content.size(), content.size(), true), into(outcome));
    run_until([&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome);
    const auto& r = outcome->result.scan_report();
    // Each part is added only when its field is set, so a field belonging to another kind of cure
    // would show up as extra text and fail the comparison.
    std::string seen = std::string("cured: ") + (r.cured() ? "true" : "false");
    if (r.cured_by_deletion()) seen += " cured_by_deletion: true";
    if (r.has_new_path()) seen += " new_path: \"" + r.new_path() + "\"";
    if (outcome->result.has_inode_info()) seen += " size " + std::to_string(outcome->result.inode_info().size());
    for (const auto& u : shell.updates) seen += " update " + u;
    EXPECT_EQ(seen, c.expected);
    client_.close_session(session);
  }
}

TEST_F(QlClient, without_cure_in_the_options_nothing_is_asked) {
  stand_in_.settings().cure = vx::testbed::quillon_cure_t::update;
  const std::string content = "QUILLON-VIRUS:Worm";
  const std::string copy = make_copy(content, content.size());
  vx::test::copy_filler_t shell(content, copy);
  shell.supported.set_region_update(true);
  auto session = client_.open_session(environment, shell, std::nullopt, info_);
  std::optional<outcome_t> outcome;
  client_.scan_sparse_file(session, sparse_call(copy, content.size(), content.size()), into(outcome));
  run_until([&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->result.scan_report().cured());
  EXPECT_TRUE(shell.updates.empty());
  client_.close_session(session);
}

TEST_F(QlClient, a_scan_through_read_callbacks_sees_the_original) {
  stand_in_.settings().read = vx::testbed::quillon_read_t::callbacks;
  // The marker has 18 bytes, so with chunks of 7 it never fits in one read and has to be put
  // together from several.
  stand_in_.settings().read_chunk = 7;
  const std::string content = "abc QUILLON-VIRUS:Read xyz";
  const std::string copy = make_copy(content, 0);  // the copy holds nothing
  vx::test::copy_filler_t shell(content, copy);
  // Reading the original takes all three callbacks, each declared separately.
  shell.supported.set_open_file(true);
  shell.supported.set_read_file(true);
  shell.supported.set_close_file(true);
  auto session = client_.open_session(environment, shell, std::nullopt, info_);
  std::optional<outcome_t> outcome;
  client_.scan_sparse_file(session, sparse_call(copy, content.size(), 0), into(outcome));
  run_until([&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  // The engine opens the original by its own path, not by that of the copy. Since the copy is only
  // zeros, the marker found below must have come from these reads.
  EXPECT_EQ(shell.opened, std::vector<std::string>{"/data/file.bin"});
  ASSERT_EQ(outcome->result.scan_report().virus_size(), 1);
  EXPECT_EQ(outcome->result.scan_report().virus(0).name(), "Read");
  client_.close_session(session);
}

TEST_F(QlClient, an_unexpected_tag_from_quillon_ends_every_session) {
  stand_in_.settings().fault = vx::testbed::quillon_fault_t::unexpected_tag;
  const std::string content = "clean";
  const std::string copy = make_copy(content, content.size());
  vx::test::copy_filler_t shell(content, copy);
  auto scanned = client_.open_session(environment, shell, std::nullopt, info_);
  // A second session on the same connection with no call running, to show that the error reaches
  // more than the session that was scanning.
  auto other = client_.open_session(environment, callbacks_, std::nullopt, info_);
  std::optional<outcome_t> outcome;
  client_.scan_sparse_file(scanned, sparse_call(copy, content.size(), content.size()), into(outcome));
  std::vector<std::string> other_errors;
  run_until([&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error, "Unexpected message tag: 2");
  EXPECT_TRUE(contains(log_.take(), "4 Quillon: Unexpected message tag: 2"));
  EXPECT_FALSE(client_.connected());
  // The other session ended too: a call on it fails with the same error.
  client_.get_engine_version(other, zt::GetEngineVersion(), [&](std::exception_ptr e, std::uint32_t) {
    other_errors.push_back(vx::util::exception_text(e));
  });
  run_until([&] { return !other_errors.empty(); });
  // The session keeps the reason it ended with, so a later call gets the original text and not a
  // general one about a lost connection.
  EXPECT_EQ(other_errors, std::vector<std::string>{"Unexpected message tag: 2"});
  run_until([&] { return stand_in_.open_connections() == 0; });
  EXPECT_EQ(stand_in_.open_connections(), 0u);
  client_.close_session(scanned);
  client_.close_session(other);
}

// Each fault is a different breach of the protocol, and the text expected for it is what the
// completion of the running scan must carry.
TEST_F(QlClient, faults_of_quillon_end_the_sessions_with_their_texts) {
  struct case_t {
    vx::testbed::quillon_fault_t fault;
    std::string error;
  };
  const std::vector<case_t> cases{
      {vx::testbed::quillon_fault_t::garbage, "ql.ServerMessage: invalid message format"},
      {vx::testbed::quillon_fault_t::no_engine_message, "Unexpected message"},
      {vx::testbed::quillon_fault_t::no_session_id, "ql.ServerMessage: invalid message format"},
      {vx::testbed::quillon_fault_t::alarm, "Session aborted by server"},
      {vx::testbed::quillon_fault_t::stray_part, "Unexpected call result part"},
      {vx::testbed::quillon_fault_t::undeclared_callback, "Unexpected callback: get_hdd_num { }"},
  };
  for (const auto& c : cases) {
    stand_in_.settings().fault = c.fault;
    const std::string content = "clean";
    const std::string copy = make_copy(content, content.size());
    // No supported callback is set on the shell here, which is what makes the request for
    // get_hdd_num in the last case an unexpected one.
    vx::test::copy_filler_t shell(content, copy);
    // A fresh session per round, so every case after the first also shows that the client can work
    // again after the fault before it.
    auto session = client_.open_session(environment, shell, std::nullopt, info_);
    std::optional<outcome_t> outcome;
    client_.scan_sparse_file(session, sparse_call(copy, content.size(), content.size()), into(outcome));
    run_until([&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome) << vx::testbed::name_of(c.fault);
    EXPECT_EQ(outcome->error, c.error) << vx::testbed::name_of(c.fault);
    client_.close_session(session);
  }
}

TEST_F(QlClient, a_refused_connection_ends_the_sessions_and_the_next_one_asks_again) {
  // The link hands this exception to the client in place of a connection, so no socket is involved
  // and the text must arrive unchanged.
  link_.fail_with = std::make_exception_ptr(std::runtime_error("Cannot connect to /x: No such file or directory"));
  auto session = client_.open_session(environment, callbacks_, std::nullopt, info_);
  std::vector<std::string> errors;
  client_.get_api_version(session, zt::GetApiVersion(),
                          [&](std::exception_ptr e, std::uint32_t) { errors.push_back(vx::util::exception_text(e)); });
  run_until([&] { return !errors.empty(); });
  EXPECT_EQ(errors, std::vector<std::string>{"Cannot connect to /x: No such file or directory"});
  client_.close_session(session);

  link_.fail_with = nullptr;
  auto again = client_.open_session(environment, callbacks_, std::nullopt, info_);
  run_until([&] { return client_.connected(); });
  // One request for the refused attempt and one for this session: a failure is not kept for later
  // sessions.
  EXPECT_EQ(link_.requests, 2);
  client_.close_session(again);
}

TEST_F(QlClient, quillon_closing_an_idle_connection_logs_one_error_and_nothing_else) {
  auto session = client_.open_session(environment, callbacks_, std::nullopt, info_);
  run_until([&] { return client_.connected(); });
  client_.close_session(session);
  // Throws away the lines logged so far, so that the count below covers only the closing of the
  // connection.
  log_.take();
  stand_in_.close_all();
  run_until([&] { return !client_.connected(); });
  EXPECT_FALSE(client_.connected());
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared, as the rest of the text is not fixed by this test.
  EXPECT_EQ(lines[0].rfind("4 Quillon: ", 0), 0u) << lines[0];
}

class QlClientIdle : public QlClient {
protected:
  // Long beside a pause of a busy machine between two steps of a test.
  QlClientIdle() : QlClient(500ms) {}
};

TEST_F(QlClientIdle, the_connection_closes_after_the_idle_limit_and_the_next_session_reconnects) {
  auto session = client_.open_session(environment, callbacks_, std::nullopt, info_);
  run_until([&] { return client_.connected(); });
  // With its last session closed the connection is idle, and the 500 ms start to count.
  client_.close_session(session);
  log_.take();
  run_until([&] { return !client_.connected(); });
  EXPECT_FALSE(client_.connected());
  EXPECT_TRUE(contains(log_.take(), "0 Quillon: idle state detected; disconnecting"));
  run_until([&] { return stand_in_.open_connections() == 0; });
  EXPECT_EQ(stand_in_.open_connections(), 0u);

  auto next = client_.open_session(environment, callbacks_, std::nullopt, info_);
  run_until([&] { return client_.connected(); });
  // The first request made the connection that idled out; the second belongs to the new session.
  EXPECT_EQ(link_.requests, 2);
  client_.close_session(next);
}

TEST_F(QlClientIdle, a_session_within_the_limit_keeps_the_connection) {
  auto first = client_.open_session(environment, callbacks_, std::nullopt, info_);
  run_until([&] { return client_.connected(); });
  client_.close_session(first);
  // Well within the limit, however slow the machine.
  vx::test::run_ready(io_);
  auto second = client_.open_session(environment, callbacks_, std::nullopt, info_);
  // Longer than the limit, but a session is live.
  run_for(750ms);
  // 750 ms is past the limit of 500 ms, so a timer still running from the first close would have
  // disconnected by now. The single request shows that the second session took over the open
  // connection.
  EXPECT_TRUE(client_.connected());
  EXPECT_EQ(link_.requests, 1);
  client_.close_session(second);
}

TEST_F(QlClientIdle, the_idle_line_comes_even_when_no_connection_was_made) {
  // With every connect failing, the idle line cannot depend on there being a connection to close.
  link_.fail_with = std::make_exception_ptr(std::runtime_error("refused"));
  auto session = client_.open_session(environment, callbacks_, std::nullopt, info_);
  // Looks at log_.lines directly, because take() empties the log and would lose lines between two
  // polls. The session is still not closed at this point: one ended by a failed connect does not
  // hold back the idle state.
  run_until([&] { return contains(log_.lines, "0 Quillon: idle state detected; disconnecting"); });
  EXPECT_TRUE(contains(log_.take(), "0 Quillon: idle state detected; disconnecting"));
  client_.close_session(session);
}

}  // namespace
