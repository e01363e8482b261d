#include "pellow/pellow.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pellow/stand_in_link.hpp"
#include "support/fake_message_stream.hpp"
#include "support/run_ready.hpp"

namespace {

using namespace std::chrono_literals;
using vx::pellow::pellow_t;
using vx::test::job_owner_t;
using vx::test::run_until;
using vx::test::seen;
using vx::test::settle;
using strings_t = std::vector<std::string>;

// The member order matters: client_ is built last from link_ and io_, and is destroyed first,
// while both still exist. The default idle period of 180 s is far longer than a test should take,
// so the idle check does not interfere.
class Pellow : public ::testing::Test {
protected:
  explicit Pellow(std::chrono::steady_clock::duration idle = 180s)
      : stand_in_(io_, {}), link_(io_, stand_in_), client_(std::make_unique<pellow_t>(io_, zt::APP_VEXAD, link_, idle))
  {
  }

  pellow_t& client() { return *client_; }

  // A job that gets `data` and is then scanned; its report lands in `verdict`.
  pellow_t::job_handle_t scanned_job(job_owner_t& owner, const std::string& data, std::string& verdict)
  {
    // The scan callback keeps a reference to verdict, so that string has to outlive the job. It
    // stays empty until the report comes, which is what the tests wait on.
    const auto job = client().create_job(&owner);
    client().send_data(job, data, [] {});
    // A virus outranks an error in the same report, and "clean" needs both to be absent. Only the
    // first virus is named, as in "detect Test.Eicar".
    client().scan(job, pw::ScanOptions(), [&verdict](zt::ScanReport report) {
      verdict = report.virus_size() > 0 ? "detect " + report.virus(0).name()
                : report.has_error()    ? "unknown"
                                        : "clean";
    });
    return job;
  }

  // Also false for a connection that was never made, so a wait for it to turn false proves a close
  // only once that connection has been seen.
  bool connection_open(int n) const
  {
    for (const auto& record : stand_in_.connections()) {
      if (record.number == n) return record.open;
    }
    return false;
  }

  boost::asio::io_context io_;
  vx::testbed::pellow_stand_in_t stand_in_;
  vx::test::stand_in_link_t link_;
  std::unique_ptr<pellow_t> client_;
};

TEST_F(Pellow, a_job_opened_while_none_is_open_gets_the_counter_again)
{
  // The link never comes in this test, so the ids depend on opening and releasing jobs alone.
  link_.hold = true;
  job_owner_t owner;
  auto first = client().create_job(&owner);
  EXPECT_EQ(first.id, 0u);
  client().release_job(first);
  auto second = client().create_job(&owner);
  EXPECT_EQ(second.id, 0u);
  auto third = client().create_job(&owner);
  EXPECT_EQ(third.id, 1u);
  // third is still open, so the counter goes on to 2, although id 0 is free again.
  client().release_job(second);
  EXPECT_EQ(client().create_job(&owner).id, 1u + 1u);
  // One request for the link, however many jobs want it.
  EXPECT_EQ(link_.requests, 1);
}

// The owner's old handle names the id a newer job holds now: releasing it
// must not take the newer job away.
TEST_F(Pellow, releasing_a_job_the_client_already_failed_leaves_a_newer_job_alone)
{
  // The provider now answers with this error, which takes the job out of the client before its
  // owner releases it.
  link_.fail_with = std::make_exception_ptr(std::runtime_error("no Pellow"));
  job_owner_t owner;
  const auto failed = client().create_job(&owner);
  settle(io_);
  ASSERT_EQ(owner.errors.size(), 1u);
  link_.fail_with = nullptr;
  link_.hold = true;
  const auto newer = client().create_job(&owner);
  // Both handles carry the same id, so release_job has to go by more than the id to tell the old
  // job from the new one.
  ASSERT_EQ(newer.id, failed.id);
  client().release_job(failed);
  EXPECT_EQ(client().jobs(), 1u);
}

TEST_F(Pellow, work_given_before_the_link_is_replayed_after_hello_and_done_waits_for_its_write)
{
  link_.hold = true;
  job_owner_t owner;
  int done = 0;
  std::string verdict;
  const auto job = client().create_job(&owner);
  client().send_data(job, "first", [&] { ++done; });
  client().send_data(job, "second", [&] { ++done; });
  // No turn of the loop has run yet. A done called from inside send_data could re-enter a caller
  // that is still in the middle of its own step.
  EXPECT_EQ(done, 0) << "done runs in a later turn, not inside send_data";
  client().scan(job, pw::ScanOptions(), [&](zt::ScanReport) { verdict = "report"; });
  // Gives the loop its chance to call done too early, so that the next check means something.
  settle(io_);
  EXPECT_EQ(done, 0) << "the chunks wait for the link";
  EXPECT_TRUE(stand_in_.connections().empty());

  link_.release();
  // The report may come before the turn that tells the chunks written.
  ASSERT_TRUE(run_until(io_, [&] { return !verdict.empty() && done == 2; }));
  EXPECT_EQ(seen(stand_in_, 1), (strings_t{"HELLO", "INIT 0", "DATA_CHUNK 0 first", "DATA_CHUNK 0 second", "SCAN_REQUEST 0"}));
  const auto& hello = stand_in_.connections().front().received.front();
  EXPECT_EQ(hello.origin(), zt::APP_VEXAD);
  EXPECT_EQ(hello.origin_pid(), static_cast<std::uint32_t>(::getpid()));
  // flow_control is sent although it is false, so presence and value are checked separately.
  EXPECT_TRUE(hello.has_flow_control());
  EXPECT_FALSE(hello.flow_control());
  EXPECT_TRUE(stand_in_.connections().front().received.back().has_scan_options());
}

TEST_F(Pellow, jobs_waiting_for_the_link_are_replayed_in_ascending_id_order)
{
  // The ids 0 to 3 are handed out, then 0 and 2 are released. Job 3 gets its work before job 1,
  // yet job 1 is replayed first and completely. The released jobs leave neither INIT nor RESET,
  // since the service never heard of them.
  link_.hold = true;
  job_owner_t owner;
  std::vector<pellow_t::job_handle_t> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(client().create_job(&owner));
  client().release_job(jobs[0]);
  client().release_job(jobs[2]);
  client().send_data(jobs[3], "three", [] {});
  client().send_data(jobs[1], "one", [] {});
  client().get_data(jobs[3], [](std::string, std::uint64_t) {});
  client().scan(jobs[1], pw::ScanOptions(), [](zt::ScanReport) {});
  link_.release();
  ASSERT_TRUE(run_until(io_, [&] { return seen(stand_in_, 1).size() >= 7; }));
  EXPECT_EQ(seen(stand_in_, 1), (strings_t{"HELLO", "INIT 1", "DATA_CHUNK 1 one", "SCAN_REQUEST 1", "INIT 3",
                                           "DATA_CHUNK 3 three", "GET_DATA_REQUEST 3"}));
}

TEST_F(Pellow, release_sends_reset_only_while_linked)
{
  link_.hold = true;
  job_owner_t owner;
  // Released before there is a link, so nothing is sent for it. The next job gets id 0 again, and
  // the one INIT 0 below belongs to that job.
  client().release_job(client().create_job(&owner));
  const auto job = client().create_job(&owner);
  link_.release();
  // Waits until HELLO and INIT have arrived, so that the release happens on a link where the
  // service knows the job.
  ASSERT_TRUE(run_until(io_, [&] { return client().linked() && seen(stand_in_, 1).size() == 2; }));
  client().release_job(job);
  ASSERT_TRUE(run_until(io_, [&] { return seen(stand_in_, 1).size() == 3; }));
  EXPECT_EQ(seen(stand_in_, 1), (strings_t{"HELLO", "INIT 0", "RESET 0"}));
}

TEST_F(Pellow, reports_follow_the_markers_in_the_data)
{
  job_owner_t owner;
  std::string clean, detect, unknown;
  scanned_job(owner, "plain text", clean);
  scanned_job(owner, "x PELLOW-DETECT:Test.Eicar y", detect);
  // The marker stands behind 40,000 other bytes, so a verdict drawn from the start of the data
  // alone would miss it.
  scanned_job(owner, std::string(40000, 'a') + "PELLOW-UNKNOWN", unknown);
  ASSERT_TRUE(run_until(io_, [&] { return !clean.empty() && !detect.empty() && !unknown.empty(); }));
  EXPECT_EQ(clean, "clean");
  EXPECT_EQ(detect, "detect Test.Eicar");
  EXPECT_EQ(unknown, "unknown");
  EXPECT_TRUE(owner.errors.empty());
}

// Protocol errors the client finds itself, and messages its codec rejects:
// every job fails with the error and the link is closed. The event loop goes
// on and the next job gets a new link.
TEST_F(Pellow, a_protocol_error_fails_every_job_and_closes_the_link)
{
  struct case_t {
    const char* fault;
    bool get_data;  // the faulty job asks for its data instead of a scan
    std::string error;
  };
  // The first five are messages that are well formed but do not fit the state of the job or the
  // link. The last two are refused while parsing, and "garbage" carries the parser's own text,
  // without a code.
  const case_t cases[] = {
      {"duplicate-response", false, "code 12: Unexpected scan response"},
      {"data-response", false, "code 12: Unexpected data response"},
      {"data-chunk", false, "code 12: Unexpected data chunk"},
      {"too-much-data", true, "code 12: Too much data sent with GET_DATA_RESPONSE"},
      {"adjust-window", false, "code 12: Unexpected window adjustment"},
      {"missing-field", false,
       "code 12: message pw.ServerMessage tagged SCAN_RESPONSE does not have field scan_report set"},
      {"garbage", false, "pw.ServerMessage: invalid message format"},
  };
  // Each case ends its link, so the nth case runs on the nth connection.
  int connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ++connection;
    job_owner_t faulty, bystander;
    // This job sends no work of its own and still fails, because the error ends the link that both
    // jobs share.
    client().create_job(&bystander);
    const auto job = client().create_job(&faulty);
    client().send_data(job, std::string("PELLOW-FAULT:") + c.fault, [] {});
    // Too much data can only be sent to a job that asked for its data, so this case needs get_data
    // in place of a scan.
    if (c.get_data)
      client().get_data(job, [](std::string, std::uint64_t) {});
    else
      client().scan(job, pw::ScanOptions(), [](zt::ScanReport) {});
    ASSERT_NO_THROW(ASSERT_TRUE(run_until(io_, [&] { return !bystander.errors.empty(); })));
    EXPECT_EQ(faulty.last_error(), c.error);
    EXPECT_EQ(bystander.last_error(), c.error);
    EXPECT_EQ(faulty.errors.size(), 1u);
    EXPECT_FALSE(client().linked());
    EXPECT_EQ(client().jobs(), 0u);
    EXPECT_TRUE(run_until(io_, [&] { return !connection_open(connection); }));
  }
  // Still serving: a new job, a new link, a report.
  job_owner_t owner;
  std::string verdict;
  scanned_job(owner, "fine", verdict);
  ASSERT_TRUE(run_until(io_, [&] { return verdict == "clean"; }));
  // Seven cases used seven connections, so this job is on the eighth.
  EXPECT_EQ(seen(stand_in_, connection + 1).front(), "HELLO");
}

TEST_F(Pellow, an_alarm_fails_its_own_job_only)
{
  job_owner_t alarmed, other;
  std::string alarmed_verdict, other_verdict;
  // Releases the job from inside its own on_error. The handle is written out because job does not
  // exist yet at this point; the ASSERT on the id below guards that assumption.
  alarmed.on_failed = [&] { client().release_job({0, 0}); };
  const auto job = scanned_job(alarmed, "PELLOW-FAULT:alarm", alarmed_verdict);
  ASSERT_EQ(job.id, 0u);
  const auto second = client().create_job(&other);
  ASSERT_TRUE(run_until(io_, [&] { return !alarmed.errors.empty(); }));
  EXPECT_EQ(alarmed.last_error(), "code 22: Stand-in alarm");
  EXPECT_TRUE(alarmed_verdict.empty());
  EXPECT_TRUE(client().linked());
  // The second job is used only after the alarm, to show that the link still carries work in both
  // directions.
  client().send_data(second, "fine", [] {});
  client().scan(second, pw::ScanOptions(), [&](zt::ScanReport) { other_verdict = "report"; });
  ASSERT_TRUE(run_until(io_, [&] { return !other_verdict.empty(); }));
  EXPECT_TRUE(other.errors.empty());
  // Released from its on_error on a live link: RESET goes out.
  EXPECT_EQ(seen(stand_in_, 1), (strings_t{"HELLO", "INIT 0", "DATA_CHUNK 0 PELLOW-FAULT:alarm", "SCAN_REQUEST 0",
                                           "INIT 1", "RESET 0", "DATA_CHUNK 1 fine", "SCAN_REQUEST 1"}));
}

TEST_F(Pellow, the_service_returns_a_jobs_data_through_get_data)
{
  job_owner_t owner;
  const std::string data(70000, 'd');
  const auto job = client().create_job(&owner);
  client().send_data(job, data, [] {});
  std::vector<std::uint64_t> remaining;
  std::size_t received = 0;
  client().get_data(job, [&](std::string chunk, std::uint64_t left) {
    received += chunk.size();
    remaining.push_back(left);
  });
  ASSERT_TRUE(run_until(io_, [&] { return remaining.size() == 3; }));
  EXPECT_EQ(remaining, (std::vector<std::uint64_t>{70000 - 32768, 70000 - 65536, 0}));
  EXPECT_EQ(received, data.size());
}

TEST_F(Pellow, a_lost_link_fails_every_job_and_the_next_job_links_again)
{
  job_owner_t first, second;
  std::string verdict;
  scanned_job(first, "PELLOW-FAULT:silence", verdict);
  client().create_job(&second);
  // The five messages are HELLO, then INIT, DATA_CHUNK and SCAN_REQUEST for the first job, and
  // INIT for the second. Closing earlier could cut the link before both jobs are on it.
  ASSERT_TRUE(run_until(io_, [&] { return seen(stand_in_, 1).size() == 5; }));
  stand_in_.close_all();
  ASSERT_TRUE(run_until(io_, [&] { return !second.errors.empty(); }));
  EXPECT_EQ(first.last_error(), "End of file");
  EXPECT_EQ(second.last_error(), "End of file");
  EXPECT_FALSE(client().linked());

  job_owner_t third;
  std::string later;
  scanned_job(third, "fine", later);
  ASSERT_TRUE(run_until(io_, [&] { return later == "clean"; }));
  EXPECT_EQ(seen(stand_in_, 2).front(), "HELLO");
}

TEST_F(Pellow, the_providers_error_reaches_every_waiting_job_in_id_order)
{
  link_.fail_with = std::make_exception_ptr(std::runtime_error("Cannot connect to /nowhere: No such file or directory"));
  std::vector<int> order;
  job_owner_t owners[3];
  for (int i = 0; i < 3; ++i) owners[i].on_failed = [&order, i] { order.push_back(i); };
  pellow_t::job_handle_t handles[3];
  // Holding the answer lets the three jobs wait on one request, so that a single failure reaches
  // them together.
  link_.hold = true;
  for (int i = 0; i < 3; ++i) handles[i] = client().create_job(&owners[i]);
  // A job opened from within on_error asks for a link of its own.
  job_owner_t late;
  // Replaces the callback set in the loop above. It changes the job table while the client is
  // still telling owners of the failure, so the client's walk over the failed jobs has to survive
  // a release and a new job.
  owners[1].on_failed = [&] {
    order.push_back(1);
    client().release_job(handles[1]);
    client().create_job(&late);
  };
  // Cleared before the release, so that the request made for late from inside the callback is
  // answered and not held.
  link_.hold = false;
  link_.release();
  settle(io_);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(owners[2].last_error(), "Cannot connect to /nowhere: No such file or directory");
  // One request served the three waiting jobs and the other was made for late. That one fails as
  // well, because fail_with is still set, and late hears of it exactly once.
  EXPECT_EQ(link_.requests, 2);
  EXPECT_EQ(late.errors.size(), 1u);
}

// An owner told of the failure may release another job the failure has not
// reached yet, and that job's owner may be gone by then: it is told nothing.
TEST_F(Pellow, an_owner_may_release_another_failing_job_whose_owner_is_then_gone)
{
  link_.hold = true;
  job_owner_t first, third;
  // On the heap so that it can be destroyed in the middle of the failure. The client was given a
  // plain pointer to it, and telling this owner afterwards would use a dead object.
  auto second = std::make_unique<job_owner_t>();
  client().create_job(&first);
  const auto doomed = client().create_job(second.get());
  client().create_job(&third);
  // Runs for the first job, while the second has not been told yet. The third must still hear of
  // the failure although the job before it has vanished.
  first.on_failed = [&] {
    client().release_job(doomed);
    second.reset();
  };
  link_.hold = false;
  link_.fail_with = std::make_exception_ptr(std::runtime_error("no Pellow"));
  link_.release();
  settle(io_);
  EXPECT_EQ(first.last_error(), "no Pellow");
  EXPECT_EQ(third.last_error(), "no Pellow");
  EXPECT_EQ(client().jobs(), 0u);
}

TEST_F(Pellow, destroying_the_client_tells_no_owner_and_closes_the_link)
{
  job_owner_t owner;
  std::string verdict;
  scanned_job(owner, "PELLOW-FAULT:silence", verdict);
  // Waits until the scan request has arrived, so the client is destroyed with a scan still
  // unanswered.
  ASSERT_TRUE(run_until(io_, [&] { return seen(stand_in_, 1).size() == 4; }));
  client_.reset();
  // The loop keeps running after the client is gone, so a handler left over from it must not touch
  // it either.
  ASSERT_TRUE(run_until(io_, [&] { return !connection_open(1); }));
  EXPECT_TRUE(owner.errors.empty());
}

// A period short enough to wait for in a test; the rest of the fixture stays the same.
class PellowIdle : public Pellow {
protected:
  PellowIdle() : Pellow(150ms) {}
};

TEST_F(PellowIdle, a_link_without_jobs_closes_at_its_next_idle_check)
{
  job_owner_t owner;
  std::string verdict;
  const auto job = scanned_job(owner, "fine", verdict);
  ASSERT_TRUE(run_until(io_, [&] { return verdict == "clean"; }));
  client().release_job(job);
  ASSERT_TRUE(run_until(io_, [&] { return !client().linked(); }));
  ASSERT_TRUE(run_until(io_, [&] { return !connection_open(1); }));
  EXPECT_TRUE(owner.errors.empty());

  std::string again;
  scanned_job(owner, "fine", again);
  ASSERT_TRUE(run_until(io_, [&] { return again == "clean"; }));
  // The new link is connection 2. The table was empty, so the job gets id 0 once more.
  EXPECT_EQ(seen(stand_in_, 2), (strings_t{"HELLO", "INIT 0", "DATA_CHUNK 0 fine", "SCAN_REQUEST 0"}));
}

TEST_F(PellowIdle, a_link_with_a_job_open_stays_over_idle_checks)
{
  job_owner_t owner;
  std::string verdict;
  scanned_job(owner, "PELLOW-FAULT:silence", verdict);
  // run_for returns at once on a stopped context, so the restart makes sure that the time really
  // passes.
  io_.restart();
  // Four idle periods of 150 ms. The link carries no traffic in that time, so it is the open job
  // that keeps it, not activity.
  io_.run_for(600ms);
  EXPECT_TRUE(client().linked());
  EXPECT_TRUE(connection_open(1));
  EXPECT_TRUE(owner.errors.empty());
}

// The idle wait armed for the first link is still pending when the second
// link re-arms the timer: no error, and the check still closes the new link.
TEST_F(PellowIdle, a_new_link_after_a_failure_rearms_the_idle_check)
{
  job_owner_t owner;
  std::string verdict;
  scanned_job(owner, "PELLOW-FAULT:silence", verdict);
  ASSERT_TRUE(run_until(io_, [&] { return seen(stand_in_, 1).size() == 4; }));
  stand_in_.close_all();
  ASSERT_TRUE(run_until(io_, [&] { return !owner.errors.empty(); }));
  const auto job = client().create_job(&owner);
  // Re-arming an asio timer cancels the wait already pending on it, whose handler then runs with
  // operation_aborted. That must count neither as a failure nor as an idle check.
  ASSERT_NO_THROW(ASSERT_TRUE(run_until(io_, [&] { return seen(stand_in_, 2).size() == 2; })));
  // Leaves the second link without a job, so the re-armed check has something to close.
  client().release_job(job);
  ASSERT_NO_THROW(ASSERT_TRUE(run_until(io_, [&] { return !connection_open(2); })));
}

// Exact sequences a real socket cannot script: a scripted stream for a link.
class PellowScripted : public ::testing::Test, public pellow_t::link_provider_t {
protected:
  // The fixture is its own link provider. As a base class, that part is complete before client_
  // receives the reference to it.
  PellowScripted() : client_(io_, zt::APP_VEXAD, *this) {}

  // Answers before it returns, so the client has to cope with getting its link from inside its own
  // request. script_ follows the newest link; an earlier one can no longer be scripted through it.
  void get_pellow_link(callback_t callback) override
  {
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io_.get_executor());
    script_ = stream->script();
    callback(nullptr, std::move(stream));
  }

  // The tag and job_id are set here, and fill adds what the tag needs. The partial form serializes
  // the message even if a required field is left out.
  void push(pw::ServerMessage::ServerMessageTag tag, std::uint32_t job_id, const std::function<void(pw::ServerMessage&)>& fill = {})
  {
    pw::ServerMessage m;
    m.set_tag(tag);
    m.set_job_id(job_id);
    if (fill) fill(m);
    script_->push_message(m.SerializePartialAsString());
  }

  void run() { vx::test::run_ready(io_); }

  boost::asio::io_context io_;
  std::shared_ptr<vx::test::fake_message_stream_t::script_t> script_;
  pellow_t client_;
};

// A chunk's done follows its write, so that a caller waiting for it keeps one
// chunk at most waiting for a Pellow that reads slowly; it never comes for a
// job released meanwhile.
TEST_F(PellowScripted, a_chunks_done_follows_its_write)
{
  job_owner_t owner;
  const auto job = client_.create_job(&owner);
  const auto released = client_.create_job(&owner);
  // Lets the messages that open the link go out first, so that the hold below catches the chunks.
  run();
  script_->hold_sends(true);
  int done = 0;
  int released_done = 0;
  client_.send_data(job, "abc", [&] { ++done; });
  client_.send_data(released, "xyz", [&] { ++released_done; });
  run();
  EXPECT_EQ(done, 0) << "the chunk is not written yet";
  // Released while its chunk is still waiting, so the completed write must not call a done that
  // belongs to a job no longer there.
  client_.release_job(released);
  script_->complete_send();
  run();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(released_done, 0);
  EXPECT_TRUE(owner.errors.empty());
}

TEST_F(PellowScripted, data_chunks_spend_the_announced_budget_and_no_more)
{
  job_owner_t owner;
  const auto job = client_.create_job(&owner);
  std::vector<std::string> calls;
  client_.get_data(job, [&](std::string data, std::uint64_t left) { calls.push_back(data + " " + std::to_string(left)); });
  run();
  // Announces 10 bytes. The chunk of 4 leaves 6 and the chunk of 6 leaves 0, which gives "0123 6"
  // and "456789 0".
  push(pw::ServerMessage::GET_DATA_RESPONSE, job.id, [](auto& m) { m.set_data_size(10); });
  push(pw::ServerMessage::DATA_CHUNK, job.id, [](auto& m) { m.set_data("0123"); });
  push(pw::ServerMessage::DATA_CHUNK, job.id, [](auto& m) { m.set_data("456789"); });
  run();
  EXPECT_EQ(calls, (strings_t{"0123 6", "456789 0"}));
  EXPECT_TRUE(owner.errors.empty());
  // Nothing is left of the budget, so even one byte is too much: the job fails and the link goes
  // with it.
  push(pw::ServerMessage::DATA_CHUNK, job.id, [](auto& m) { m.set_data("x"); });
  run();
  EXPECT_EQ(owner.last_error(), "code 12: Too much data sent with GET_DATA_RESPONSE");
  EXPECT_TRUE(script_->destroyed());
}

TEST_F(PellowScripted, an_alarm_keeps_the_services_code_and_text_and_spares_the_other_jobs)
{
  job_owner_t owners[5];
  // The table is empty at the start, so each id equals the index of its owner and the alarm for
  // job 2 belongs to owners[2].
  for (auto& owner : owners) client_.create_job(&owner);
  run();
  push(pw::ServerMessage::ALARM, 2, [](auto& m) {
    m.mutable_error()->set_code(zt::EC_IO_ERROR);
    m.mutable_error()->set_what("cannot read the bases");
  });
  run();
  EXPECT_EQ(owners[2].last_error(), "code 22: cannot read the bases");
  try {
    // The text alone would not show that the service's code survived as an error code, so the
    // exception itself is examined.
    std::rethrow_exception(owners[2].errors.at(0));
  } catch (const cf_exception_t& e) {
    EXPECT_EQ(e.code(), zt::make_error_code(zt::EC_IO_ERROR));
  } catch (...) {
    ADD_FAILURE() << "not a cf_exception_t";
  }
  EXPECT_TRUE(owners[4].errors.empty());
  // The failed job has left the table without a release by its owner; the other four remain.
  EXPECT_EQ(client_.jobs(), 4u);
  EXPECT_FALSE(script_->destroyed());
}

TEST_F(PellowScripted, messages_for_jobs_not_in_the_table_are_ignored)
{
  job_owner_t owner;
  const auto job = client_.create_job(&owner);
  int reports = 0;
  client_.scan(job, pw::ScanOptions(), [&](zt::ScanReport) { ++reports; });
  run();
  // An answer that does reach its job comes first, so the silence further down cannot be blamed on
  // a broken setup.
  push(pw::ServerMessage::SCAN_RESPONSE, job.id, [](auto& m) { m.mutable_scan_report()->set_object("o"); });
  run();
  EXPECT_EQ(reports, 1);
  client_.release_job(job);
  // One id was in use until just now and the other was never handed out. A late answer to a
  // released job is normal, so neither may count as a protocol error.
  const std::uint32_t gone = job.id, never = 77;
  // The four messages that carry a job_id are tried with each id. They have the fields their tags
  // need, so they get past the parser and as far as the search for the job.
  for (std::uint32_t id : {gone, never}) {
    push(pw::ServerMessage::SCAN_RESPONSE, id, [](auto& m) { m.mutable_scan_report()->set_object("o"); });
    push(pw::ServerMessage::GET_DATA_RESPONSE, id, [](auto& m) { m.set_data_size(1); });
    push(pw::ServerMessage::DATA_CHUNK, id, [](auto& m) { m.set_data("x"); });
    push(pw::ServerMessage::ALARM, id, [](auto& m) { m.mutable_error()->set_code(zt::EC_IO_ERROR); });
  }
  run();
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(owner.errors.empty());
  EXPECT_TRUE(client_.linked());
}

TEST_F(PellowScripted, a_later_scan_replaces_a_pending_one)
{
  job_owner_t owner;
  const auto job = client_.create_job(&owner);
  std::vector<std::string> reports;
  client_.scan(job, pw::ScanOptions(), [&](zt::ScanReport) { reports.push_back("first"); });
  client_.scan(job, pw::ScanOptions(), [&](zt::ScanReport) { reports.push_back("second"); });
  run();
  // A single answer arrives and goes to the second callback. The first is dropped without being
  // called, so a caller that scans again must not wait for it.
  push(pw::ServerMessage::SCAN_RESPONSE, job.id, [](auto& m) { m.mutable_scan_report()->set_object("o"); });
  run();
  EXPECT_EQ(reports, strings_t{"second"});
}

}  // namespace
