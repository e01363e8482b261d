#include "vx/channel/file/scanner.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "pellow/pellow.hpp"
#include "pellow/stand_in_link.hpp"
#include "support/log_lines.hpp"
#include "vx/channel/file/clients.hpp"
#include "vx/channel/file/requester.hpp"

namespace {

using namespace vx::channel::file;
using vx::service::file::scanner_t;
using vx::service::file::verdict_of;
using vx::test::run_until;
using vx::test::seen;
using strings_t = std::vector<std::string>;

std::string text(const verdict_t& verdict)
{
  switch (verdict.which()) {
  case 0: return "clean " + std::to_string(boost::get<Answer_Clean>(verdict).fingerprint_size());
  case 1: return "detect " + boost::get<Answer_Detect>(verdict).name();
  default: return "unknown";
  }
}

// A file's bytes as a requester would serve them, each chunk in a later turn
// of the loop; or held back, or refused, as a test asks.
class file_t : public chunk_provider_t {
public:
  file_t(boost::asio::io_context& io, std::string content) : content(std::move(content)), io_(io) {}

  void get_chunk(std::uint64_t offset, std::uint64_t size, callback_t callback) override
  {
    requests.push_back(std::to_string(offset) + " " + std::to_string(size));
    if (asked) asked->push_back(name);
    if (throw_on_request) throw std::runtime_error("cannot ask");
    ++outstanding;
    most_outstanding = std::max(most_outstanding, outstanding);
    if (hold) {
      held.push_back(std::move(callback));
      return;
    }
    std::string data = offset < content.size() ? content.substr(offset, size) : std::string();
    boost::asio::post(io_, [this, callback = std::move(callback), data = std::move(data)]() mutable {
      --outstanding;
      callback(refuse ? std::make_exception_ptr(std::runtime_error("refused")) : nullptr,
               refuse ? std::string() : std::move(data));
    });
  }

  // Delivers the held requests now; their callbacks may be dead by then.
  void release()
  {
    for (auto& callback : std::exchange(held, {})) {
      --outstanding;
      callback(nullptr, "late");
    }
  }

  const void* party() const override { return of_party != nullptr ? of_party : this; }

  std::string content;
  strings_t requests;
  // Where the requests of several files are written down in order, by name.
  strings_t* asked = nullptr;
  std::string name;
  const void* of_party = nullptr;
  bool hold = false;
  bool refuse = false;
  bool throw_on_request = false;
  int outstanding = 0;
  int most_outstanding = 0;
  std::vector<callback_t> held;

private:
  boost::asio::io_context& io_;
};

class Scanner : public ::testing::Test {
protected:
  Scanner()
      : stand_in_(io_, {}),
        link_(io_, stand_in_),
        pellow_(io_, zt::APP_VEXAD, link_),
        scanner_(std::make_unique<scanner_t>(io_, pellow_))
  {
  }

  file_t& file(std::string content)
  {
    return *files_.emplace_back(std::make_unique<file_t>(io_, std::move(content)));
  }

  boost::any scan(file_t& f, std::uint64_t size)
  {
    return scanner_->assist(size, f, [this](verdict_t verdict) { verdicts_.push_back(text(verdict)); });
  }
  boost::any scan(file_t& f) { return scan(f, f.content.size()); }

  bool until(const std::function<bool()>& done) { return run_until(io_, done); }

  // What the stand-in got on the first link, HELLO left out.
  strings_t pellow_saw() const
  {
    auto lines = seen(stand_in_, 1);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  std::size_t pellow_count(const std::string& prefix) const
  {
    std::size_t n = 0;
    for (const auto& line : pellow_saw()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  vx::test::log_lines_t log_;
  boost::asio::io_context io_;
  vx::testbed::pellow_stand_in_t stand_in_;
  vx::test::stand_in_link_t link_;
  vx::pellow::pellow_t pellow_;
  std::vector<std::unique_ptr<file_t>> files_;
  std::unique_ptr<scanner_t> scanner_;
  strings_t verdicts_;
};

TEST_F(Scanner, each_file_is_fetched_in_chunks_of_at_most_32768_bytes_one_at_a_time)
{
  struct case_t {
    std::uint64_t size;
    strings_t requests;
  };
  const case_t cases[] = {
      {0, {"0 0"}},
      {1, {"0 1"}},
      {32768, {"0 32768"}},
      {32769, {"0 32768", "32768 1"}},
      {100000, {"0 32768", "32768 32768", "65536 32768", "98304 1696"}},
  };
  std::size_t chunks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto& f = file(std::string(c.size, 'x'));
    verdicts_.clear();
    scan(f);
    ASSERT_TRUE(until([&] { return !verdicts_.empty(); }));
    EXPECT_EQ(f.requests, c.requests);
    EXPECT_EQ(f.most_outstanding, 1);
    EXPECT_EQ(verdicts_, strings_t{"clean 0"});
    EXPECT_EQ(scanner_->jobs(), 0u);
    chunks += c.requests.size();
  }
  // Per job: INIT, its chunks in order, the scan, and the release.
  ASSERT_TRUE(until([&] { return pellow_count("RESET") == std::size(cases); }));
  EXPECT_EQ(pellow_count("INIT"), std::size(cases));
  EXPECT_EQ(pellow_count("DATA_CHUNK"), chunks);
  EXPECT_EQ(pellow_count("SCAN_REQUEST"), std::size(cases));
  const auto saw = pellow_saw();
  EXPECT_EQ(saw.front(), "INIT 0");
  EXPECT_EQ(saw[1], "DATA_CHUNK 0 ");
  EXPECT_EQ(saw[2], "SCAN_REQUEST 0");
  EXPECT_EQ(saw[3], "RESET 0");
}

TEST_F(Scanner, the_offered_size_is_trusted)
{
  // Longer than offered: only the offered bytes are fetched and scanned, so
  // the marker past them is never seen.
  auto& longer = file("abc PELLOW-DETECT:Past.End");
  scan(longer, 3);
  ASSERT_TRUE(until([&] { return verdicts_.size() == 1; }));
  EXPECT_EQ(longer.requests, strings_t{"0 3"});
  EXPECT_EQ(verdicts_, strings_t{"clean 0"});
}

TEST_F(Scanner, the_report_names_the_verdict)
{
  struct case_t {
    const char* name;
    std::string content;
    std::string verdict;
  };
  const case_t cases[] = {
      {"clean", "nothing here", "clean 0"},
      {"detect", "x PELLOW-DETECT:Test.Eicar y", "detect Test.Eicar"},
      {"unknown", "PELLOW-UNKNOWN", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verdicts_.clear();
    scan(file(c.content));
    ASSERT_TRUE(until([&] { return !verdicts_.empty(); }));
    EXPECT_EQ(verdicts_, strings_t{c.verdict});
  }
}

zt::ScanReport report(std::vector<std::string> viruses = {}, bool error = false, std::vector<zt::ScanReport> items = {})
{
  zt::ScanReport r;
  r.set_object("o");
  for (const auto& name : viruses) {
    auto* v = r.add_virus();
    v->set_type(zt::QL_KNOWN_VIRUS);
    v->set_name(name);
  }
  if (error) r.set_error(zt::QL_FILE_NOT_FOUND);
  for (auto& item : items) *r.add_item() = std::move(item);
  return r;
}

TEST(scanner_verdict, first_threat_in_pre_order_wins_over_any_error)
{
  struct case_t {
    const char* name;
    zt::ScanReport report;
    std::string verdict;
  };
  const case_t cases[] = {
      {"empty report", report(), "clean 0"},
      {"own error, virus in the second item", report({}, true, {report(), report({"Second.Item"})}),
       "detect Second.Item"},
      {"error in the third item's first item", report({}, false, {report(), report(), report({}, false, {report({}, true)})}),
       "unknown"},
      {"the same without the error", report({}, false, {report(), report(), report({}, false, {report()})}), "clean 0"},
      {"two viruses in the first bearer", report({}, false, {report({"First", "Second"})}), "detect First"},
      {"own virus before the items'", report({"Top"}, false, {report({"Item"})}), "detect Top"},
      {"depth before breadth", report({}, false, {report({}, false, {report({"Deep"})}), report({"Shallow"})}),
       "detect Deep"},
      {"error anywhere, virus deeper still", report({}, false, {report({}, true), report({}, false, {report({"Late"})})}),
       "detect Late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(verdict_of(c.report)), c.verdict);
  }
}

TEST_F(Scanner, a_chunk_the_requester_cannot_give_ends_the_job_unknown)
{
  auto& f = file(std::string(40000, 'x'));
  f.refuse = true;
  scan(f);
  ASSERT_TRUE(until([&] { return verdicts_.size() == 1; }));
  EXPECT_EQ(verdicts_, strings_t{"unknown"});
  EXPECT_EQ(f.requests, strings_t{"0 32768"});
  EXPECT_EQ(scanner_->jobs(), 0u);
  ASSERT_TRUE(until([&] { return pellow_count("RESET") == 1; }));
  EXPECT_EQ(pellow_count("SCAN_REQUEST"), 0u);
}

TEST_F(Scanner, a_cancelled_job_ignores_its_late_chunk_and_is_released)
{
  auto& f = file("content");
  f.hold = true;
  auto handle = scan(f);
  ASSERT_TRUE(until([&] { return pellow_count("INIT") == 1; }));
  EXPECT_EQ(scanner_->jobs(), 1u);
  scanner_->cancel(handle);
  EXPECT_EQ(scanner_->jobs(), 0u);
  f.release();
  vx::test::settle(io_);
  EXPECT_TRUE(verdicts_.empty());
  EXPECT_EQ(pellow_saw(), (strings_t{"INIT 0", "RESET 0"}));
  EXPECT_EQ(pellow_.jobs(), 0u);
}

// A job Pellow fails ends at once with the unknown verdict, so the requester
// is never left waiting; Pellow is told to drop the job.
TEST_F(Scanner, an_alarm_ends_the_job_unknown_and_releases_it)
{
  scan(file("PELLOW-FAULT:alarm"));
  ASSERT_TRUE(until([&] { return verdicts_.size() == 1; }));
  EXPECT_EQ(verdicts_, strings_t{"unknown"});
  EXPECT_EQ(log_.starting_with("Error: Pellow: "), strings_t{"Error: Pellow: Stand-in alarm"});
  EXPECT_EQ(scanner_->jobs(), 0u);
  ASSERT_TRUE(until([&] { return pellow_count("RESET") == 1; }));
  // The next file on the same link is scanned as usual.
  scan(file("fine"));
  ASSERT_TRUE(until([&] { return verdicts_.size() == 2; }));
  EXPECT_EQ(verdicts_.back(), "clean 0");
}

TEST_F(Scanner, a_lost_pellow_link_ends_every_job_unknown)
{
  for (int i = 0; i < 3; ++i) scan(file("PELLOW-FAULT:silence"));
  ASSERT_TRUE(until([&] { return pellow_count("SCAN_REQUEST") == 3; }));
  stand_in_.close_all();
  ASSERT_TRUE(until([&] { return verdicts_.size() == 3; }));
  EXPECT_EQ(verdicts_, (strings_t{"unknown", "unknown", "unknown"}));
  EXPECT_EQ(log_.starting_with("Error: Pellow: ").size(), 3u);
  EXPECT_EQ(scanner_->jobs(), 0u);
  vx::test::settle(io_);
  // Nobody to tell: the link is gone.
  EXPECT_EQ(pellow_count("RESET"), 0u);
}

TEST_F(Scanner, a_pellow_that_cannot_be_reached_ends_the_job_unknown)
{
  link_.fail_with = std::make_exception_ptr(std::runtime_error("Cannot connect to /nowhere: No such file or directory"));
  scan(file("content"));
  ASSERT_TRUE(until([&] { return verdicts_.size() == 1; }));
  EXPECT_EQ(verdicts_, strings_t{"unknown"});
  EXPECT_TRUE(log_.has("Error: Pellow: Cannot connect to /nowhere: No such file or directory"));
  EXPECT_EQ(pellow_.jobs(), 0u);
}

TEST_F(Scanner, destruction_releases_open_jobs_and_calls_no_completion)
{
  auto& held = file("held");
  held.hold = true;
  scan(held);
  scan(file("PELLOW-FAULT:silence"));
  ASSERT_TRUE(until([&] { return pellow_count("SCAN_REQUEST") == 1; }));
  scanner_.reset();
  held.release();
  ASSERT_TRUE(until([&] { return pellow_count("RESET") == 2; }));
  EXPECT_TRUE(verdicts_.empty());
  EXPECT_EQ(pellow_.jobs(), 0u);
}

TEST_F(Scanner, a_job_that_cannot_start_leaves_nothing_behind)
{
  auto& f = file("content");
  f.throw_on_request = true;
  EXPECT_THROW(scan(f), std::runtime_error);
  EXPECT_EQ(scanner_->jobs(), 0u);
  EXPECT_EQ(pellow_.jobs(), 0u);
}

// The job is gone when its completion runs, so the completion may cancel
// other jobs of the same scanner.
TEST_F(Scanner, a_completion_may_cancel_another_job)
{
  auto& held = file("held");
  held.hold = true;
  boost::any other = scan(held);
  scanner_->assist(4, file("done"), [&](verdict_t verdict) {
    verdicts_.push_back(text(verdict));
    scanner_->cancel(other);
  });
  ASSERT_TRUE(until([&] { return verdicts_.size() == 1; }));
  EXPECT_EQ(scanner_->jobs(), 0u);
  ASSERT_TRUE(until([&] { return pellow_count("RESET") == 2; }));
}

// A job that Pellow fails completes at once, inside Pellow's failure of all
// jobs; its completion may cancel a job the failure has not reached yet.
TEST_F(Scanner, a_completion_from_a_lost_pellow_link_may_cancel_another_job)
{
  boost::any other;
  auto& first = file("PELLOW-FAULT:silence");
  scanner_->assist(first.content.size(), first, [&](verdict_t verdict) {
    verdicts_.push_back("first " + text(verdict));
    scanner_->cancel(other);
  });
  other = scan(file("PELLOW-FAULT:silence"));
  scan(file("PELLOW-FAULT:silence"));
  ASSERT_TRUE(until([&] { return pellow_count("SCAN_REQUEST") == 3; }));
  stand_in_.close_all();
  ASSERT_TRUE(until([&] { return verdicts_.size() == 2; }));
  vx::test::settle(io_);
  EXPECT_EQ(verdicts_, (strings_t{"first unknown", "unknown"}));
  EXPECT_EQ(scanner_->jobs(), 0u);
  EXPECT_EQ(pellow_.jobs(), 0u);
}

// Pellow's link fails with every job once too much waits to be written, so
// the chunks handed to Pellow stay under the scanner's bound however many
// files come: past it a file waits for its turn, and a chunk that arrives
// with no room is asked for again then, unless it was asked for in its turn.
class ScannerBound : public Scanner {
protected:
  static constexpr std::uint64_t limit = 2 * scanner_t::chunk_size;

  ScannerBound()
  {
    scanner_ = std::make_unique<scanner_t>(io_, pellow_, limit);
    // Nothing is written until the link comes.
    link_.hold = true;
  }
};

TEST_F(ScannerBound, files_past_the_bound_wait_for_pellow_to_take_chunks_then_all_are_scanned)
{
  std::vector<file_t*> files;
  for (int i = 0; i < 3; ++i) files.push_back(&file(std::string(40000, 'x')));
  for (auto* f : files) scan(*f);
  vx::test::settle(io_);
  EXPECT_EQ(scanner_->waiting_bytes(), limit);
  for (auto* f : files) EXPECT_EQ(f->requests, strings_t{"0 32768"});
  // One held back already: a new file waits behind it without asking.
  auto& late = file(std::string(40000, 'y'));
  scan(late);
  vx::test::settle(io_);
  EXPECT_TRUE(late.requests.empty());
  EXPECT_EQ(scanner_->waiting_bytes(), limit);

  link_.release();
  ASSERT_TRUE(until([&] { return verdicts_.size() == 4; }));
  EXPECT_EQ(verdicts_, (strings_t{"clean 0", "clean 0", "clean 0", "clean 0"}));
  // The third file's first chunk came with no room and was asked for again.
  EXPECT_EQ(files[2]->requests, (strings_t{"0 32768", "0 32768", "32768 7232"}));
  EXPECT_EQ(late.requests, (strings_t{"0 32768", "32768 7232"}));
  EXPECT_EQ(scanner_->waiting_bytes(), 0u);
  ASSERT_TRUE(until([&] { return pellow_count("RESET") == 4; }));
  EXPECT_EQ(pellow_count("DATA_CHUNK"), 8u) << "a chunk dropped for want of room never reaches Pellow";
}

TEST_F(ScannerBound, a_file_that_goes_gives_back_its_room_and_its_turn)
{
  auto& waiting = file(std::string(40000, 'x'));
  auto& other = file(std::string(40000, 'x'));
  auto& held = file(std::string(40000, 'x'));
  auto& next = file("next");
  auto waiting_handle = scan(waiting);
  scan(other);
  auto held_handle = scan(held);
  vx::test::settle(io_);
  scan(next);
  vx::test::settle(io_);
  ASSERT_EQ(scanner_->waiting_bytes(), limit);
  EXPECT_TRUE(next.requests.empty());

  // The held file leaves its turn, the waiting one its room: the next file
  // takes that room while Pellow still takes nothing.
  scanner_->cancel(held_handle);
  scanner_->cancel(waiting_handle);
  ASSERT_TRUE(until([&] { return next.requests.size() == 1; }));
  vx::test::settle(io_);
  EXPECT_EQ(held.requests, strings_t{"0 32768"});
  EXPECT_EQ(scanner_->waiting_bytes(), 32768u + 4u);

  link_.release();
  ASSERT_TRUE(until([&] { return verdicts_.size() == 2; }));
  EXPECT_EQ(verdicts_, (strings_t{"clean 0", "clean 0"}));
  EXPECT_EQ(scanner_->waiting_bytes(), 0u);
  EXPECT_EQ(scanner_->jobs(), 0u);
}

// A file let go against the room may end before its chunk comes, with
// nothing left waiting for Pellow: the files behind it go on all the same.
TEST_F(ScannerBound, a_file_that_ends_before_its_chunk_comes_lets_the_next_go)
{
  scanner_ = std::make_unique<scanner_t>(io_, pellow_, scanner_t::chunk_size);
  auto& first = file(std::string(40000, 'x'));
  auto& silent = file(std::string(40000, 'x'));
  auto& last = file("last");
  scan(first);
  vx::test::settle(io_);
  auto silent_handle = scan(silent);
  scan(last);
  silent.hold = true;
  vx::test::settle(io_);
  EXPECT_TRUE(silent.requests.empty());
  EXPECT_TRUE(last.requests.empty());

  // The first chunk is written, which lets the silent file ask; the rest
  // wait behind it.
  link_.release();
  ASSERT_TRUE(until([&] { return silent.requests.size() == 1; }));
  vx::test::settle(io_);
  EXPECT_EQ(scanner_->waiting_bytes(), 0u);
  EXPECT_TRUE(last.requests.empty());
  EXPECT_TRUE(verdicts_.empty());

  scanner_->cancel(silent_handle);
  ASSERT_TRUE(until([&] { return verdicts_.size() == 2; }));
  EXPECT_EQ(verdicts_, (strings_t{"clean 0", "clean 0"}));
  EXPECT_EQ(last.requests, strings_t{"0 4"});
  EXPECT_EQ(first.requests, (strings_t{"0 32768", "32768 7232"}));
}

// A requester that leaves the chunks asked for in its turns unanswered
// keeps no room from the others: with nothing waiting to be written, a new
// file held behind its files is asked for in the next turns, not once the
// silent requester's chunks come or time out.
TEST_F(ScannerBound, a_new_file_is_not_held_behind_chunks_a_silent_requester_leaves_unanswered)
{
  const int filler_party = 0;
  const int silent_party = 0;
  const int honest_party = 0;
  auto add = [&](const void* party, std::string content) -> file_t& {
    auto& f = file(std::move(content));
    f.of_party = party;
    return f;
  };
  for (int i = 0; i < 2; ++i) scan(add(&filler_party, std::string(scanner_t::chunk_size, 'x')));
  vx::test::settle(io_);
  ASSERT_EQ(scanner_->waiting_bytes(), limit);
  std::vector<file_t*> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(&add(&silent_party, std::string(scanner_t::chunk_size, 's')));
    silent.back()->hold = true;
    scan(*silent.back());
  }
  vx::test::settle(io_);
  // The filler's chunks are written: the silent files ask, as far as the
  // room goes, and their chunks never come.
  link_.release();
  ASSERT_TRUE(until([&] { return verdicts_.size() == 2 && silent[1]->requests.size() == 1; }));
  vx::test::settle(io_);
  ASSERT_EQ(scanner_->waiting_bytes(), 0u);
  ASSERT_TRUE(silent.back()->requests.empty()) << "a silent file is still held back";

  auto& honest = add(&honest_party, "honest");
  scan(honest);
  ASSERT_TRUE(until([&] { return verdicts_.size() == 3; }));
  EXPECT_EQ(honest.requests, strings_t{"0 6"});
  EXPECT_EQ(verdicts_.back(), "clean 0");
}

// The parties take turns, so a party with many files held back keeps
// another's file waiting for one of its turns, not behind all its files.
TEST_F(ScannerBound, the_files_held_back_go_party_by_party)
{
  scanner_ = std::make_unique<scanner_t>(io_, pellow_, scanner_t::chunk_size);
  strings_t asked;
  const int many = 0;
  const int other = 0;
  auto add = [&](const std::string& name, const void* party) -> file_t& {
    auto& f = file(std::string(scanner_t::chunk_size, 'x'));
    f.name = name;
    f.asked = &asked;
    f.of_party = party;
    return f;
  };
  scan(add("many 1", &many));
  vx::test::settle(io_);
  for (const char* name : {"many 2", "many 3", "many 4"}) scan(add(name, &many));
  scan(add("other", &other));
  vx::test::settle(io_);
  EXPECT_EQ(asked, strings_t{"many 1"});

  link_.release();
  ASSERT_TRUE(until([&] { return verdicts_.size() == 5; }));
  EXPECT_EQ(asked, (strings_t{"many 1", "many 2", "other", "many 3", "many 4"}));
}

// Between the FILE clients and the scanner: writes down the name of each
// file whose chunk the scanner asks its requester for, in order.
class asking_t : public clients_t::assist_delegate_t {
public:
  asking_t(scanner_t& scanner, strings_t& asked) : scanner_(scanner), asked_(asked) {}

  boost::any assist(const std::string& sha1, std::uint64_t size, chunk_provider_t& provider,
                    clients_t::completion_t completion) override
  {
    auto& noted = providers_.emplace_back(provider, sha1.substr(0, sha1.find('.')), asked_);
    return scanner_.assist(size, noted, std::move(completion));
  }
  void cancel(boost::any& handle) override { scanner_.cancel(handle); }

private:
  struct noted_t : chunk_provider_t {
    noted_t(chunk_provider_t& provider, std::string name, strings_t& asked)
        : provider(provider), name(std::move(name)), asked(asked)
    {
    }
    void get_chunk(std::uint64_t offset, std::uint64_t size, callback_t callback) override
    {
      asked.push_back(name);
      provider.get_chunk(offset, size, std::move(callback));
    }
    const void* party() const override { return provider.party(); }

    chunk_provider_t& provider;
    std::string name;
    strings_t& asked;
  };

  scanner_t& scanner_;
  strings_t& asked_;
  // Kept to the end of the test: a scan may outlive its interest.
  std::list<noted_t> providers_;
};

// Connections cost a local client nothing: the files of all connections of
// one uid to the FILE socket take one turn, so another uid's file waits for
// one of its turns, not for one turn per connection.
TEST_F(ScannerBound, the_connections_of_one_uid_take_one_turn)
{
  scanner_ = std::make_unique<scanner_t>(io_, pellow_, scanner_t::chunk_size);
  strings_t asked;
  asking_t asking(*scanner_, asked);
  clients_t clients(io_, asking);
  std::list<vx::test::requester_t> requesters;
  // One at a time, each a connection of its own: the turns follow the order
  // the files are held back in.
  const auto offer = [&](const std::string& name, std::uint64_t uid) {
    auto& requester = requesters.emplace_back(io_);
    clients.add_local(std::move(requester.server_end), name, vx::share::party_t::uid(static_cast<std::uint32_t>(uid)));
    requester.offer(name, std::string(scanner_t::chunk_size, 'x'));
    const std::size_t jobs = requesters.size();
    ASSERT_TRUE(until([&] { return scanner_->jobs() == jobs; }));
  };
  offer("many 1", 1000);
  ASSERT_TRUE(until([&] { return scanner_->waiting_bytes() == scanner_t::chunk_size; }));
  for (const char* name : {"many 2", "many 3", "many 4"}) offer(name, 1000);
  offer("other", 1001);
  vx::test::settle(io_);
  EXPECT_EQ(asked, strings_t{"many 1"});

  link_.release();
  ASSERT_TRUE(until([&] {
    return std::all_of(requesters.begin(), requesters.end(), [](const auto& r) { return r.answers().size() == 1; });
  }));
  EXPECT_EQ(asked, (strings_t{"many 1", "many 2", "other", "many 3", "many 4"}));
}

// A chunk asked for in a party's turn is kept when it comes, although a
// faster party's chunk, asked for later, took the room first: dropped and
// asked for again, a slower party's file would lose its turn every time and
// never end.
TEST_F(ScannerBound, a_chunk_asked_for_in_its_turn_is_kept_when_a_faster_party_took_the_room)
{
  const int fast = 0;
  const int slow_party = 0;
  auto add = [&](const void* party, std::uint64_t size) -> file_t& {
    auto& f = file(std::string(size, 'x'));
    f.of_party = party;
    return f;
  };
  const boost::any first = scan(add(&fast, 40000));
  const boost::any second = scan(add(&fast, 40000));
  vx::test::settle(io_);
  ASSERT_EQ(scanner_->waiting_bytes(), limit);
  auto& slow = add(&slow_party, scanner_t::chunk_size);
  slow.hold = true;
  scan(slow);
  for (int i = 0; i < 6; ++i) scan(add(&fast, 40000));
  vx::test::settle(io_);

  // Room for one chunk: the slow party's turn comes first, and its chunk
  // does not come yet. Room for another: the fast party's next file asks and
  // its chunk, come at once, fills the room again.
  boost::any handle = first;
  scanner_->cancel(handle);
  vx::test::settle(io_);
  ASSERT_EQ(slow.requests, strings_t{"0 32768"});
  handle = second;
  scanner_->cancel(handle);
  vx::test::settle(io_);
  ASSERT_EQ(scanner_->waiting_bytes(), limit);

  slow.release();
  vx::test::settle(io_);
  EXPECT_EQ(scanner_->waiting_bytes(), limit + scanner_t::chunk_size) << "kept past the room, once";
  slow.hold = false;
  link_.release();
  ASSERT_TRUE(until([&] { return verdicts_.size() == 7; }));
  EXPECT_EQ(slow.requests, strings_t{"0 32768"}) << "asked for in its turn, never asked for again";
  EXPECT_EQ(scanner_->waiting_bytes(), 0u);
}

// A requester's file may go before the scanner does, as when the node
// stops: a chunk still kept for the file's party is let go without asking
// the gone requester anything.
TEST_F(ScannerBound, a_turn_kept_for_a_requester_already_gone_ends_without_asking_it)
{
  scanner_ = std::make_unique<scanner_t>(io_, pellow_, scanner_t::chunk_size);
  scan(file(std::string(scanner_t::chunk_size, 'x')));
  vx::test::settle(io_);
  auto slow = std::make_unique<file_t>(io_, std::string(scanner_t::chunk_size, 'y'));
  slow->hold = true;
  scan(*slow);
  vx::test::settle(io_);
  ASSERT_TRUE(slow->requests.empty());

  // The first chunk is written: the slow file asks in its turn, and its
  // chunk does not come.
  link_.release();
  ASSERT_TRUE(until([&] { return slow->requests.size() == 1; }));
  slow.reset();
  scanner_.reset();
  ASSERT_TRUE(until([&] { return pellow_.jobs() == 0; }));
}

}  // namespace
