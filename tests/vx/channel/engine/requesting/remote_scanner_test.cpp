// The remote scanner against a scripted uplink node: the initial data, the
// answers to region faults and updates, failures on the way, the verdicts,
// the scan's own file callbacks and the engine information.

#include "vx/channel/engine/requesting/remote_scanner.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "support/log_lines.hpp"
#include "support/run_ready.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/engine/requesting/readahead.hpp"
#include "vx/channel/engine/requesting/scan_error.hpp"
#include "vx/channel/engine/requesting/uplink_peer.hpp"

namespace vx::channel::engine::test {
namespace {

using vx::test::read_file;

using strings_t = std::vector<std::string>;
using regions_t = google::protobuf::RepeatedPtrField<zt::Region>;

std::string pattern(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return content;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string regions_text(const regions_t& regions) {
  std::string text;
  for (const auto& r : regions) text += "{" + std::to_string(r.offset()) + "," + std::to_string(r.size()) + "}";
  return text;
}

struct outcome_t {
  int calls = 0;
  std::exception_ptr error;
  zt::ScanReport report;
  // Whether the scan's sessions were gone when the caller heard of it.
  bool sessions_closed = false;
};

class RemoteScanner : public ::testing::Test {
protected:
  RemoteScanner()
      : provider_(std::make_shared<provider_record_t>()),
        uplink_(io_),
        scanner_(std::make_unique<remote_scanner_t>(io_, uplink_, dir_.file("tmp"))) {
    std::filesystem::create_directory(dir_.file("tmp"));
    std::filesystem::create_directory(dir_.file("scan"));
    uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
  }

  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir_.file("scan/" + name);
    write_file(path, content);
    return path;
  }

  static zt::ScanOptions options(bool cure) {
    zt::ScanOptions o;
    o.set_cure(cure);
    return o;
  }

  // Starts a scan whose outcome lands in outcome_.
  remote_scanner_t::scan_t scan(const std::string& path, bool cure = false,
                                std::optional<std::int32_t> priority = std::nullopt) {
    return scanner_->scan_file(
        path, options(cure), priority,
        [this](std::exception_ptr error, zt::ScanReport report) {
          ++outcome_.calls;
          outcome_.error = std::move(error);
          outcome_.report = std::move(report);
          outcome_.sessions_closed = uplink_.aux_sessions().empty() && uplink_.sessions().empty();
        },
        [this](zt::ScanFileInfo info) { notes_.push_back(info.ShortDebugString()); });
  }

  // Runs the loop, answering a channel request with the scripted channel.
  // Starts a parted cure scan of `path`; each part it delivers lands in
  // `parts` as text.
  void scan_parted(const std::string& path, std::vector<std::string>& parts) {
    scanner_->scan_file_parted(
        path, options(true), std::nullopt,
        [&parts](std::exception_ptr error, zt::PartedScanReport report, bool final) {
          parts.push_back(report.ShortDebugString() + (final ? " final" : "") + (error ? " error" : ""));
        },
        {});
  }

  void run() {
    vx::test::run_ready(io_);
    if (!peer_ && !provider_->requests.empty() && provider_->requests.back()) {
      peer_.emplace(give_channel(io_, *provider_, provider_->requests.size() - 1));
      vx::test::run_ready(io_);
    }
  }

  peer_t& peer() {
    EXPECT_TRUE(peer_.has_value());
    return *peer_;
  }

  // `text` with each '@' standing for the test folder.
  std::string expand(std::string text) const {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir_.path() + "/");
    return text;
  }

  // Gives `path` a second name, f.link, or only drops one left from before.
  void link_second_name(const std::string& path, bool linked) {
    std::filesystem::remove(dir_.file("f.link"));
    if (linked) std::filesystem::create_hard_link(path, dir_.file("f.link"));
  }

  // The messages the uplink got since the last look, Data checked against
  // `content` on the way.
  std::vector<ClientMessage> received(const std::string& content) {
    auto messages = peer().take();
    for (const auto& m : messages)
      if (m.has_aux() && m.aux().has_data()) {
        const auto& data = m.aux().data();
        EXPECT_EQ(data.buf(), content.substr(data.offset(), data.buf().size())) << "at " << data.offset();
      }
    return messages;
  }

  static strings_t data_of(const std::vector<ClientMessage>& messages) {
    strings_t texts;
    for (const auto& m : messages)
      if (m.has_aux() && m.aux().has_data())
        texts.push_back(std::to_string(m.aux().data().offset()) + "+" + std::to_string(m.aux().data().buf().size()));
    return texts;
  }

  static const zt::Call* call_of(const std::vector<ClientMessage>& messages) {
    for (const auto& m : messages)
      if (m.has_engine() && m.engine().has_call()) return &m.engine().call();
    return nullptr;
  }

  // The answer to the engine's latest callback, taken with everything sent.
  std::optional<zt::CallbackResult> next_answer() {
    const auto messages = peer().take();
    const zt::CallbackResult* answer = answer_of(messages);
    if (answer == nullptr) return std::nullopt;
    return *answer;
  }

  // Sends the engine's callback `text` on session 0 and gives its answer.
  std::optional<zt::CallbackResult> answer_to(const std::string& text) {
    peer().engine(0, "callback { " + text + " }");
    run();
    return next_answer();
  }

  // The private name an act moved a file of scan/ to, or "" when there is none.
  std::string parked() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("scan")))
      if (entry.path().filename().string().rfind(os::private_name_prefix, 0) == 0) return entry.path().string();
    return {};
  }

  static const zt::CallbackResult* answer_of(const std::vector<ClientMessage>& messages) {
    for (const auto& m : messages)
      if (m.has_engine() && m.engine().has_callback_result()) return &m.engine().callback_result();
    return nullptr;
  }

  vx::test::log_lines_t log_;
  boost::asio::io_context io_;
  vx::test::temp_dir_t dir_;
  std::shared_ptr<provider_record_t> provider_;
  uplink_t uplink_;
  std::unique_ptr<remote_scanner_t> scanner_;
  std::optional<peer_t> peer_;
  outcome_t outcome_;
  strings_t notes_;
};

TEST_F(RemoteScanner, the_head_and_tail_go_ahead_of_the_call_one_chunk_at_a_time) {
  struct case_t {
    std::size_t size;
    strings_t data;
    std::string regions;
  };
  const std::vector<case_t> cases = {
      {0, {}, ""},
      {10000, {"0+8192", "8192+1808"}, "{0,10000}"},
      {16384, {"0+8192", "8192+8192"}, "{0,16384}"},
      {16385, {"0+8192", "8193+8192"}, "{0,8192}{8193,8192}"},
      {20000, {"0+8192", "11808+8192"}, "{0,8192}{11808,8192}"},
  };
  std::uint64_t next_id = 0;  // aux ids keep counting across channels
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string id = aux_id(next_id++);
    peer_.reset();
    provider_->requests.clear();
    outcome_ = outcome_t();
    const std::string content = pattern(c.size);
    const std::string path = file("f" + std::to_string(c.size), content);

    scan(path);
    // Only an empty file has its call made before scan_file returns.
    ASSERT_EQ(uplink_.sessions().size(), 1u);
    EXPECT_EQ(uplink_.sessions().begin()->second->calls.size(), c.size == 0 ? 1u : 0u);
    run();

    const auto messages = received(content);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(describe(messages.front()), "aux " + aux_id_text(id) + " start " + std::to_string(c.size));
    EXPECT_EQ(data_of(messages), c.data);
    // The call comes last, once every initial Data is written.
    const zt::Call* call = call_of(messages);
    ASSERT_TRUE(call && call == &messages.back().engine().call());
    const auto& sparse = call->scan_sparse_file();
    EXPECT_EQ(sparse.id(), id);
    EXPECT_EQ(sparse.orig_path(), path);
    EXPECT_EQ(sparse.inode_info().size(), c.size);
    EXPECT_FALSE(sparse.scan_options().cure());
    EXPECT_EQ(regions_text(sparse.data_region()), c.regions);
    const auto started = std::find_if(messages.begin(), messages.end(),
                                      [](const ClientMessage& m) { return m.engine().has_start_session(); });
    ASSERT_NE(started, messages.end());
    const auto& start = started->engine().start_session();
    EXPECT_EQ(start.environment().ShortDebugString(), "host_system: 7 shell_version: 600 os_type: 0");
    EXPECT_FALSE(start.has_priority());
    EXPECT_TRUE(start.supported_callbacks().region_fault());
    EXPECT_TRUE(start.supported_callbacks().region_update());

    peer().engine(0, "call_result { return_value: 0 scan_sparse_file { scan_report { object: \"x\" } } }");
    run();
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_FALSE(outcome_.error);
    // The report names the file scanned, whatever the engine names.
    EXPECT_EQ(outcome_.report.ShortDebugString(), "object: \"" + dir_.file("scan/f" + std::to_string(c.size)) + "\"");
    EXPECT_TRUE(outcome_.sessions_closed);
    EXPECT_EQ(peer().take_texts(), (strings_t{"aux " + aux_id_text(id) + " alarm", "engine session_id: 0 alarm { }"}));
    EXPECT_TRUE(scanner_->scans().empty());
    uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));  // a fresh channel, ids from 0 again
  }
}

TEST_F(RemoteScanner, a_region_fault_is_answered_after_the_planned_data_is_written) {
  struct case_t {
    std::size_t size;
    std::string missed;
  };
  const std::vector<case_t> cases = {
      {20000, "missed_region { offset: 9000 size: 100 }"},
      {200000, "missed_region { offset: 50000 size: 20000 } missed_region { offset: 150000 size: 1 }"},
      {0, "missed_region { offset: 0 size: 10 }"},
      {20000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.missed);
    peer_.reset();
    provider_->requests.clear();
    outcome_ = outcome_t();
    const std::string content = pattern(c.size);
    scan(file("f", content));
    run();
    received(content);

    zt::RegionFault fault;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.missed, &fault));
    readahead_t model(c.size);
    const regions_t expected = model.plan(fault.missed_region());

    peer().engine(0, "callback { region_fault { " + c.missed + " } }");
    run();
    const auto messages = received(content);
    ASSERT_FALSE(messages.empty());
    const zt::CallbackResult* answer = answer_of(messages);
    ASSERT_TRUE(answer && answer == &messages.back().engine().callback_result());
    EXPECT_EQ(answer->return_value(), 0u);
    EXPECT_EQ(regions_text(answer->region_fault().swapped_in_region()), regions_text(expected));
    // The Data cover the plan exactly, in chunks of at most 8192 bytes.
    strings_t planned;
    for (const auto& r : expected)
      for (std::uint64_t at = r.offset(); at < r.offset() + r.size(); at += 8192)
        planned.push_back(std::to_string(at) + "+" + std::to_string(std::min<std::uint64_t>(8192, r.offset() + r.size() - at)));
    EXPECT_EQ(data_of(messages), planned);
    // The scan fails with the channel; it goes before the next one starts.
    uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
    vx::test::run_ready(io_);
    EXPECT_TRUE(scanner_->scans().empty());
  }
}

// How many turns the loop makes from now until the scan sends its next
// frame: a handler posts itself again, and `at_turn` runs in each turn.
int turns_until_a_frame(boost::asio::io_context& io, peer_t& peer, const std::function<void(int)>& at_turn) {
  const auto frames = [&peer] {
    std::size_t n = 0;
    for (const auto& call : peer.script()->sends()) n += call.size();
    return n;
  };
  const std::size_t before = frames();
  int turns = 0;
  std::function<void()> turn = [&] {
    if (frames() != before || turns > 100000) return;
    at_turn(turns++);
    boost::asio::post(io, turn);
  };
  boost::asio::post(io, turn);
  vx::test::run_ready(io);
  return turns;
}

std::string one_byte_regions(std::size_t count, std::uint64_t from, std::uint64_t step) {
  zt::RegionFault fault;
  for (std::size_t i = 0; i < count; ++i) {
    auto* r = fault.add_missed_region();
    r->set_offset(from + i * step);
    r->set_size(1);
  }
  return fault.ShortDebugString();
}

TEST_F(RemoteScanner, a_large_fault_is_planned_in_slices_that_let_the_loop_run) {
  const std::string content = pattern(1 << 20);
  scan(file("f", content));
  run();
  received(content);
  // A small fault's data leaves within the turn that brings it.
  peer().engine(0, "callback { region_fault { " + one_byte_regions(1, 500000, 1) + " } }");
  const int small = turns_until_a_frame(io_, peer(), [](int) {});
  run();
  ASSERT_TRUE(next_answer().has_value());

  // 20,000 regions take several slices, and the loop turns between them.
  peer().engine(0, "callback { region_fault { " + one_byte_regions(20000, 600000, 8) + " } }");
  const int large = turns_until_a_frame(io_, peer(), [](int) {});
  EXPECT_GE(large, small + 3);
  run();
  const auto answer = next_answer();
  ASSERT_TRUE(answer.has_value());
  // Every missed byte was sent.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
  for (const auto& r : answer->region_fault().swapped_in_region()) sent.emplace_back(r.offset(), r.offset() + r.size());
  for (std::uint64_t i = 0; i < 20000; ++i) {
    const std::uint64_t at = 600000 + i * 8;
    const auto it = std::upper_bound(sent.begin(), sent.end(), std::make_pair(at, ~std::uint64_t{0}));
    ASSERT_TRUE(it != sent.begin() && std::prev(it)->second > at) << at;
  }
  EXPECT_EQ(outcome_.calls, 0);
}

TEST_F(RemoteScanner, a_scan_ended_while_its_fault_is_planned_sends_nothing_more) {
  struct case_t {
    std::string name;
    bool cancel;  // else the channel goes
  };
  for (const case_t c : {case_t{"cancel", true}, case_t{"channel lost", false}}) {
    SCOPED_TRACE(c.name);
    // A new channel for each case.
    uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
    vx::test::run_ready(io_);
    peer_.reset();
    provider_->requests.clear();
    outcome_ = outcome_t();
    const std::string content = pattern(1 << 20);
    const auto handle = scan(file("f", content));
    run();
    received(content);
    peer().engine(0, "callback { region_fault { " + one_byte_regions(1, 500000, 1) + " } }");
    const int small = turns_until_a_frame(io_, peer(), [](int) {});
    run();
    peer().take();

    peer().engine(0, "callback { region_fault { " + one_byte_regions(20000, 600000, 8) + " } }");
    turns_until_a_frame(io_, peer(), [&](int turn) {
      if (turn != small + 1) return;
      if (c.cancel)
        scanner_->cancel(handle);
      else
        uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
    });
    run();
    for (const auto& m : peer().take()) {
      EXPECT_FALSE(m.has_aux() && m.aux().has_data()) << describe(m);
      EXPECT_FALSE(m.has_engine() && m.engine().has_callback_result()) << describe(m);
    }
    EXPECT_TRUE(scanner_->scans().empty());
    EXPECT_EQ(outcome_.calls, c.cancel ? 0 : 1);
  }
}

TEST_F(RemoteScanner, a_file_that_shrinks_sends_only_what_it_still_holds) {
  const std::string content = pattern(30000);
  const std::string path = file("f", content);
  // The first chunk is read before scan_file returns; the tail is read later.
  scan(path);
  ::truncate(path.c_str(), 25000);
  run();
  const auto messages = received(content);
  EXPECT_EQ(data_of(messages), (strings_t{"0+8192", "21808+3192"}));
  // The planner still counts the whole head and tail as sent.
  ASSERT_TRUE(call_of(messages));
  EXPECT_EQ(regions_text(call_of(messages)->scan_sparse_file().data_region()), "{0,8192}{21808,8192}");

  // A fault's plan is answered whole; only what the file still holds is sent.
  ::truncate(path.c_str(), 15000);
  peer().engine(0, "callback { region_fault { missed_region { offset: 12000 size: 100 } } }");
  run();
  const auto answer = received(content);
  ASSERT_TRUE(answer_of(answer));
  std::uint64_t planned_end = 0;
  for (const auto& r : answer_of(answer)->region_fault().swapped_in_region()) planned_end = r.offset() + r.size();
  std::uint64_t sent_end = 0;
  for (const auto& m : answer)
    if (m.aux().has_data()) sent_end = m.aux().data().offset() + m.aux().data().buf().size();
  EXPECT_GT(planned_end, 15000u);
  EXPECT_EQ(sent_end, 15000u);
  peer().engine(0, "call_result { return_value: 0 scan_sparse_file { scan_report { object: \"f\" } } }");
  run();
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_FALSE(outcome_.error);
}

TEST_F(RemoteScanner, a_file_that_cannot_be_opened_fails_the_scan_later_and_asks_for_nothing) {
  std::filesystem::create_directory(dir_.file("scan/folder"));
  struct case_t {
    std::string path;
    bool cure;
    std::string text;
    std::uint32_t error;
  };
  const std::vector<case_t> cases = {
      {dir_.file("scan/missing"), false, "open: No such file or directory", 2},
      {dir_.file("scan/folder"), false, "Not a regular file", 100},
      {dir_.file("scan/folder"), true, "open: Is a directory", 100},
      {dir_.file("scan/missing/x"), false, "open: No such file or directory", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    outcome_ = outcome_t();
    scan(c.path, c.cure);
    EXPECT_EQ(outcome_.calls, 0);  // never from within
    run();
    ASSERT_EQ(outcome_.calls, 1);
    EXPECT_EQ(util::exception_text(outcome_.error), c.text);
    EXPECT_EQ(scan_error_of(outcome_.error), c.error);
    EXPECT_EQ(outcome_.report.ByteSizeLong(), 0u);
    EXPECT_TRUE(scanner_->scans().empty());
  }
  EXPECT_TRUE(provider_->requests.empty());
}

TEST_F(RemoteScanner, a_scan_cancelled_after_a_failed_open_never_calls_back) {
  const auto handle = scan(dir_.file("scan/missing"));
  scanner_->cancel(handle);
  run();
  EXPECT_EQ(outcome_.calls, 0);
  EXPECT_TRUE(scanner_->scans().empty());
}

TEST_F(RemoteScanner, a_cancelled_scan_closes_its_sessions_and_never_calls_back) {
  const auto handle = scan(file("f", pattern(100)));
  run();
  peer().take();
  scanner_->cancel(handle);
  run();
  EXPECT_EQ(peer().take_texts(), (strings_t{"aux 0000000000000000 alarm", "engine session_id: 0 alarm { }"}));
  peer().engine(0, "call_result { return_value: 0 scan_sparse_file { scan_report { object: \"x\" } } }");
  run();
  EXPECT_EQ(outcome_.calls, 0);
  EXPECT_TRUE(uplink_.has_channel());
}

TEST_F(RemoteScanner, without_an_uplink_the_scan_fails_with_no_uplink_configured) {
  uplink_.set_provider(nullptr);
  scan(file("f", pattern(100)));
  run();
  ASSERT_EQ(outcome_.calls, 1);
  EXPECT_EQ(util::exception_text(outcome_.error), "No uplink configured");
  bool provider_error = false;
  try {
    std::rethrow_exception(outcome_.error);
  } catch (const channel_provider_t::error_t&) {
    provider_error = true;
  } catch (...) {
  }
  EXPECT_TRUE(provider_error);
  EXPECT_TRUE(outcome_.sessions_closed);
}

TEST_F(RemoteScanner, failures_of_the_channel_or_the_session_reach_the_caller) {
  // The uplink gives up the aux session while the initial data is on its way.
  {
    const std::string content = pattern(20000);
    scan(file("f", content));
    vx::test::run_ready(io_);
    peer_.emplace(give_channel(io_, *provider_));
    peer().script()->hold_sends(true);
    vx::test::run_ready(io_);
    peer().push("aux { id: \"\\000\\000\\000\\000\\000\\000\\000\\000\" alarm { what: \"Internal server error\" } }");
    vx::test::run_ready(io_);
    ASSERT_EQ(outcome_.calls, 1);
    EXPECT_EQ(util::exception_text(outcome_.error), "Session aborted by uplink: Internal server error");
    EXPECT_TRUE(outcome_.sessions_closed);
    peer().script()->hold_sends(false);
    peer().script()->complete_send();
    vx::test::run_ready(io_);
  }
  // The engine ends the session while the call is pending: its report
  // comes back, applied as usual.
  {
    outcome_ = outcome_t();
    scan(file("g", pattern(10)));
    run();
    peer().take();
    peer().engine(1, "alarm { scan_report { object: \"g\" error: QL_ENGINE_CRASH } }");
    run();
    ASSERT_EQ(outcome_.calls, 1);
    EXPECT_EQ(util::exception_text(outcome_.error), "Session aborted by server");
    EXPECT_EQ(outcome_.report.ShortDebugString(), "object: \"" + dir_.file("scan/g") + "\" error: QL_ENGINE_CRASH");
  }
  // The channel breaks while the call is pending.
  {
    outcome_ = outcome_t();
    scan(file("h", pattern(10)));
    run();
    peer().script()->push_error(std::make_exception_ptr(std::runtime_error("Channel closed by peer")));
    run();
    ASSERT_EQ(outcome_.calls, 1);
    EXPECT_EQ(util::exception_text(outcome_.error), "Channel closed by peer");
    EXPECT_TRUE(outcome_.sessions_closed);
  }
}

// Every Data went out, but the uplink has dropped the aux session and with
// it bytes the engine is told are there: the scan fails at once, with no
// verdict, and its engine session goes with it.
TEST_F(RemoteScanner, an_aux_alarm_after_all_data_was_written_fails_the_scan) {
  struct case_t {
    const char* name;
    std::string fault;  // a region fault answered before the alarm, or none
  };
  const std::vector<case_t> cases{
      {"while the call runs", ""},
      {"after a fault's answer", "region_fault { missed_region { offset: 9000 size: 100 } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    provider_->requests.clear();
    outcome_ = outcome_t();
    const std::string content = pattern(20000);
    scan(file("f", content));
    run();
    const auto sent = received(content);
    ASSERT_NE(call_of(sent), nullptr);
    const std::string aux_id = call_of(sent)->scan_sparse_file().id();
    const std::uint32_t session = [&] {
      for (const auto& m : sent)
        if (m.has_engine() && m.engine().has_call()) return m.engine().session_id();
      return 0u;
    }();
    if (!c.fault.empty()) {
      peer().engine(session, "callback { " + c.fault + " }");
      run();
      ASSERT_TRUE(answer_of(received(content)));
    }
    UplinkMessage alarm;
    alarm.mutable_aux()->set_id(aux_id);
    alarm.mutable_aux()->mutable_alarm()->set_what("Internal server error");
    peer().push(alarm);
    run();
    ASSERT_EQ(outcome_.calls, 1);
    EXPECT_EQ(util::exception_text(outcome_.error), "Session aborted by uplink: Internal server error");
    EXPECT_EQ(scan_error_of(outcome_.error), 100u);
    EXPECT_EQ(outcome_.report.ShortDebugString(), "");
    EXPECT_TRUE(outcome_.sessions_closed);
    EXPECT_TRUE(scanner_->scans().empty());
    // The engine session ends at the uplink; the failed aux session needs no alarm.
    EXPECT_EQ(peer().take_texts(), strings_t{"engine session_id: " + std::to_string(session) + " alarm { }"});
    // The verdict that comes after changes nothing.
    peer().engine(session, "call_result { return_value: 0 scan_sparse_file { scan_report { object: \"f\" } } }");
    run();
    EXPECT_EQ(outcome_.calls, 1);
    // The next case on a channel of its own.
    uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
    vx::test::run_ready(io_);
  }
}

TEST_F(RemoteScanner, region_updates_write_the_file_only_for_a_scan_that_may_cure) {
  for (const bool cure : {false, true}) {
    SCOPED_TRACE(cure);
    peer_.reset();
    provider_->requests.clear();
    const std::string content = pattern(100000);
    const std::string path = file("f", content);
    scan(path, cure);
    run();
    received(content);
    peer().engine(0, "callback { region_update { offset: 50000 buf: \"CURED\" } }");
    run();
    const auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->return_value(), cure ? 0u : 0xFFFFFFFFu);
    std::string expected = content;
    if (cure) expected.replace(50000, 5, "CURED");
    EXPECT_EQ(read_file(path), expected);

    // What the engine wrote is never sent back to it.
    peer().engine(0, "callback { region_fault { missed_region { offset: 50000 size: 5 } } }");
    run();
    const auto messages = received(expected);
    ASSERT_TRUE(answer_of(messages));
    bool resent = false;
    for (const auto& m : messages)
      if (m.aux().has_data() && m.aux().data().offset() < 50005 &&
          m.aux().data().offset() + m.aux().data().buf().size() > 50000)
        resent = true;
    EXPECT_EQ(resent, !cure);
    scanner_.reset();
    scanner_ = std::make_unique<remote_scanner_t>(io_, uplink_, dir_.file("tmp"));
    uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
  }
}

TEST_F(RemoteScanner, the_engine_reaches_the_scanned_file_and_temporary_files_through_callbacks) {
  const std::string content = pattern(300);
  const std::string path = file("f", content);
  scan(path, false, 5);
  run();
  const auto first = peer().take();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[first.size() - 2].engine().start_session().priority(), 5);

  peer().engine(0, "callback { open_file { file: \"" + path + "\" mode: 0 } }");
  run();
  const auto opened = next_answer();
  ASSERT_TRUE(opened);
  ASSERT_NE(opened->return_value(), 0xFFFFFFFFu);
  peer().engine(0, "callback { read_file { file: " + std::to_string(opened->return_value()) + " size: 1000 } }");
  run();
  const auto read = next_answer();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->read_file().buf(), content) << read->ShortDebugString();

  // Other names are not the scan's.
  write_file(dir_.file("scan/other"), "other");
  peer().engine(0, "callback { delete_file { file: \"" + dir_.file("scan/other") + "\" } }");
  run();
  const auto refused = next_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->return_value(), 0xFFFFFFFFu);
  EXPECT_TRUE(exists(dir_.file("scan/other")));

  // Temporary files go to the folder the scan started with.
  scanner_->set_temp_dir(dir_.file("scan"));
  peer().engine(0, "callback { open_tmp_file { } }");
  run();
  const auto temp = next_answer();
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->open_tmp_file().file().rfind(dir_.file("tmp") + "/", 0), 0u) << temp->ShortDebugString();
}

// Temporary files the engine made and did not make the scanned file go when
// the scan ends, however it ends.
TEST_F(RemoteScanner, temporary_files_go_with_the_scan_however_it_ends) {
  // A reload that turns the channel off, or the daemon's stop, takes the scanner.
  const strings_t endings = {"a verdict", "the engine's alarm", "the loss of the link", "the client gone",
                             "the scanner gone"};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending);
    if (!uplink_.has_channel()) {
      peer_.reset();
      provider_->requests.clear();
    }
    if (!scanner_) scanner_ = std::make_unique<remote_scanner_t>(io_, uplink_, dir_.file("tmp"));
    const std::string path = file("f", pattern(300));
    const auto handle = scan(path, true);
    run();
    std::uint32_t session = 0;
    for (const auto& m : peer().take())
      if (m.has_engine() && m.engine().has_start_session()) session = m.engine().session_id();
    for (int i = 0; i < 3; ++i) {
      peer().engine(session, "callback { open_tmp_file { } }");
      run();
      const auto temp = next_answer();
      ASSERT_TRUE(temp);
      ASSERT_NE(temp->return_value(), 0xFFFFFFFFu);
      const std::string descriptor = std::to_string(temp->return_value());
      peer().engine(session, "callback { write_file { file: " + descriptor + " buf: \"x\" } }");
      run();
      if (i == 0) {
        peer().engine(session, "callback { close_file { file: " + descriptor + " } }");
        run();
      }
      peer().take();
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("tmp")), {}), 3);
    if (ending == "a verdict") {
      peer().engine(session, "call_result { return_value: 0 scan_sparse_file { scan_report { object: \"f\" } } }");
    } else if (ending == "the engine's alarm") {
      peer().engine(session, "alarm { scan_report { object: \"f\" error: QL_ENGINE_CRASH } }");
    } else if (ending == "the loss of the link") {
      peer().script()->push_error(std::make_exception_ptr(std::runtime_error("Channel closed by peer")));
    } else if (ending == "the client gone") {
      scanner_->cancel(handle);
    } else {
      scanner_.reset();
    }
    run();
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("tmp")));
    EXPECT_EQ(read_file(path), pattern(300));
  }
}

TEST_F(RemoteScanner, progress_notes_reach_the_info_callback) {
  scan(file("f", pattern(10)));
  run();
  peer().engine(0, "info { object: \"f\" }");
  peer().engine(0, "info { object: \"g\" }");
  run();
  EXPECT_EQ(notes_, (strings_t{"object: \"f\"", "object: \"g\""}));
}

TEST_F(RemoteScanner, destroying_the_scanner_closes_every_scan_without_its_callback) {
  scan(file("f", pattern(10)));
  scan(file("g", pattern(10)));
  run();
  peer().take();
  scanner_.reset();
  run();
  EXPECT_EQ(outcome_.calls, 0);
  EXPECT_EQ(peer().take_texts(), (strings_t{"aux 0000000000000000 alarm", "engine session_id: 0 alarm { }",
                                            "aux 0100000000000000 alarm", "engine session_id: 1 alarm { }"}));
  EXPECT_TRUE(uplink_.aux_sessions().empty());
}

// The verdicts, applied to the local file only when the scan may cure.
TEST_F(RemoteScanner, verdicts) {
  const std::string content = pattern(1000);
  struct case_t {
    const char* name;
    bool cure;
    std::string result;
    // What happens to the file meanwhile: "replace" puts another file under its name.
    std::string meanwhile;
    std::string report;  // as the caller gets it
    // The scanned name afterwards: "gone", "kept", or the size it was cut to.
    std::string file;
    std::string renamed_to;  // a name that must exist afterwards, relative to the test folder
    std::string absent;      // a name that must not exist afterwards
  };
  const std::vector<case_t> cases = {
      {"deletion", true, "scan_report { object: \"f\" cured: true cured_by_deletion: true }", "",
       "object: \"@scan/f\" cured: true cured_by_deletion: true", "gone", "", ""},
      {"deletion of a name that names another file now", true,
       "scan_report { object: \"f\" cured: true cured_by_deletion: true }", "replace",
       "object: \"@scan/f\" error: QL_FILE_NOT_FOUND", "kept", "", ""},
      {"rename in the same folder", true, "scan_report { object: \"f\" cured: true new_path: \"@scan/f.infected\" }",
       "", "object: \"@scan/f\" cured: true new_path: \"@scan/f.infected\"", "gone", "scan/f.infected", ""},
      {"rename to another folder", true, "scan_report { object: \"f\" cured: true new_path: \"@tmp/f.infected\" }", "",
       "object: \"@scan/f\" error: QL_NO_ACCESS", "kept", "", "tmp/f.infected"},
      {"rename over an existing file", true,
       "scan_report { object: \"f\" cured: true new_path: \"@scan/existing\" }", "",
       "object: \"@scan/f\" error: QL_UNEXPECTED_ERROR", "kept", "scan/existing", ""},
      {"truncation", true, "scan_report { object: \"f\" cured: true } inode_info { size: 10 timestamp: 0 attributes: 0 }",
       "", "object: \"@scan/f\" cured: true", "10", "", ""},
      {"truncation then rename", true,
       "scan_report { object: \"f\" cured: true new_path: \"@scan/g\" } inode_info { size: 10 timestamp: 0 attributes: 0 }",
       "", "object: \"@scan/f\" cured: true new_path: \"@scan/g\"", "gone", "scan/g", ""},
      // What was done stays in the report when a later step fails.
      {"truncation then rename onto an existing file", true,
       "scan_report { object: \"f\" cured: true new_path: \"@scan/existing\" } inode_info { size: 10 timestamp: 0 "
       "attributes: 0 }",
       "", "object: \"@scan/f\" error: QL_UNEXPECTED_ERROR cured: true", "10", "scan/existing", ""},
      // Another link would keep the bytes: removing one name cures nothing.
      {"deletion of a file with another link", true,
       "scan_report { object: \"f\" cured: true cured_by_deletion: true }", "link",
       "object: \"@scan/f\" error: QL_CAN_NOT_BE_CURED", "kept", "", ""},
      {"truncation past the size the file had", true,
       "scan_report { object: \"f\" cured: true } inode_info { size: 1099511627776 timestamp: 0 attributes: 0 }", "",
       "object: \"@scan/f\" error: QL_UNEXPECTED_ERROR", "kept", "", ""},
      // A verdict's size cuts the file only with a cure claimed; a new name
      // that is the file's own name respelled moves nothing.
      {"truncation without claiming a cure", true,
       "scan_report { object: \"f\" } inode_info { size: 10 timestamp: 0 attributes: 0 }", "", "object: \"@scan/f\"",
       "kept", "", ""},
      {"rename to its own name respelled", true, "scan_report { object: \"f\" cured: true new_path: \"@scan//f\" }",
       "", "object: \"@scan/f\"", "kept", "", ""},
      // Without cure the report claims none of the cures the engine made up.
      {"deletion without cure", false, "scan_report { object: \"f\" cured: true cured_by_deletion: true }", "",
       "object: \"@scan/f\"", "kept", "", ""},
      {"rename without cure", false, "scan_report { object: \"f\" cured: true new_path: \"@scan/f.infected\" }", "",
       "object: \"@scan/f\"", "kept", "", "scan/f.infected"},
      {"truncation without cure", false,
       "scan_report { object: \"f\" } inode_info { size: 10 timestamp: 0 attributes: 0 }", "", "object: \"@scan/f\"", "kept",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    provider_->requests.clear();
    outcome_ = outcome_t();
    for (const char* name : {"scan/f", "scan/f.infected", "scan/g", "tmp/f.infected"})
      std::filesystem::remove(dir_.file(name));
    write_file(dir_.file("scan/existing"), "existing");
    const std::string path = file("f", content);

    scan(path, c.cure);
    run();
    ASSERT_TRUE(call_of(peer().take()));
    if (c.meanwhile == "replace") {
      std::filesystem::remove(path);
      write_file(path, "another file");
    }
    link_second_name(path, c.meanwhile == "link");
    peer().engine(0, expand("call_result { return_value: 0 scan_sparse_file { " + c.result + " } }"));
    run();
    ASSERT_EQ(outcome_.calls, 1);
    EXPECT_FALSE(outcome_.error);
    EXPECT_EQ(outcome_.report.ShortDebugString(), expand(c.report));
    if (c.file == "gone") {
      EXPECT_FALSE(exists(path));
    } else if (c.file == "kept") {
      EXPECT_EQ(read_file(path), c.meanwhile == "replace" ? "another file" : content);
    } else {
      EXPECT_EQ(read_file(path), content.substr(0, std::stoul(c.file)));
    }
    if (!c.renamed_to.empty()) {
      EXPECT_TRUE(exists(dir_.file(c.renamed_to)));
    }
    if (c.renamed_to == "scan/f.infected" || c.renamed_to == "scan/g") {
      EXPECT_EQ(read_file(dir_.file(c.renamed_to)).size(), c.result.find("inode_info") != std::string::npos ? 10u : 1000u);
    }
    if (c.renamed_to == "scan/existing") {
      EXPECT_EQ(read_file(dir_.file("scan/existing")), "existing");
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(exists(dir_.file(c.absent)));
    }
    uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
  }
}

// Another process acts on the file while the verdict's removal has it out of
// its name, or while a cured copy traded places with it before: the report
// never claims a removal or a cure that the daemon's own step did not make,
// nor one that leaves the file's bytes under another name, and says why.
TEST_F(RemoteScanner, a_verdicts_removal_that_another_process_undoes_claims_no_cure) {
  const std::string content = pattern(100);
  // The first act's file gets a second name after its last check, and its
  // private name is taken once the daemon removed it; later acts go as meant.
  bool armed = true;
  std::string noted;
  auto link_noted = [&] {
    if (!armed) return;
    noted = parked();
    std::filesystem::create_hard_link(noted, dir_.file("f.link"));
  };
  auto take_noted = [&] {
    if (!armed) return;
    armed = false;
    write_file(noted, "taker");
  };
  struct case_t {
    std::string name;
    os::act_hooks_t hooks;
    std::string report;
    // Where the file's bytes are afterwards, relative to the test folder.
    std::string bytes_at;
    // When set, a temporary file with these bytes is to replace the file by
    // a callback before the verdict.
    std::string copy = {};
  };
  const std::vector<case_t> cases = {
      {"moved on from its private name",
       {.after_move = [&] { std::filesystem::rename(parked(), dir_.file("scan/moved")); }},
       "object: \"@scan/f\" error: QL_FILE_NOT_FOUND", "scan/moved"},
      {"linked after its last check, its private name taken once removed",
       {.before_unlink = link_noted, .after_unlink = take_noted}, "object: \"@scan/f\" error: QL_CAN_NOT_BE_CURED",
       "f.link"},
      // The copy stands at the name and goes with the verdict, but the
      // bytes the scan found remain.
      {"traded out for a copy and linked after its last check, its private name taken once removed",
       {.before_unlink = link_noted, .after_unlink = take_noted}, "object: \"@scan/f\" error: QL_CAN_NOT_BE_CURED",
       "f.link", "clean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    provider_->requests.clear();
    outcome_ = outcome_t();
    armed = true;
    std::filesystem::remove_all(dir_.file("scan"));
    std::filesystem::create_directory(dir_.file("scan"));
    std::filesystem::remove(dir_.file("f.link"));
    const std::string path = file("f", content);
    scanner_->set_act_hooks(c.hooks);
    scan(path, true);
    run();
    ASSERT_TRUE(call_of(peer().take()));
    if (!c.copy.empty()) {
      const auto temp = answer_to("open_tmp_file { }");
      ASSERT_TRUE(temp);
      ASSERT_NE(temp->return_value(), 0xFFFFFFFFu);
      const std::string descriptor = std::to_string(temp->return_value());
      ASSERT_TRUE(answer_to("write_file { file: " + descriptor + " buf: \"" + c.copy + "\" }"));
      const auto traded =
          answer_to("rename_file { src_file: \"" + temp->open_tmp_file().file() + "\" dest_file: \"" + path + "\" }");
      ASSERT_TRUE(traded);
      EXPECT_EQ(traded->return_value(), 0xFFFFFFFFu);
      EXPECT_EQ(read_file(path), c.copy);
    }
    peer().engine(0, "call_result { return_value: 0 scan_sparse_file { scan_report { object: \"f\" cured: true "
                     "cured_by_deletion: true } } }");
    run();
    scanner_->set_act_hooks({});
    ASSERT_EQ(outcome_.calls, 1);
    EXPECT_FALSE(outcome_.error);
    EXPECT_EQ(outcome_.report.ShortDebugString(), expand(c.report));
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(read_file(dir_.file(c.bytes_at)), content);
    uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
  }
}

TEST_F(RemoteScanner, parted_scans_deliver_every_part_and_apply_the_verdict_at_the_end) {
  const std::string path = file("f", pattern(100));
  std::vector<std::string> parts;
  scan_parted(path, parts);
  run();
  const auto messages = peer().take();
  const zt::Call* call = call_of(messages);
  ASSERT_TRUE(call && call->has_scan_sparse_file_parted());
  EXPECT_EQ(call->scan_sparse_file_parted().id(), aux_id(0));
  // A part within an archive does not decide what happens to the file.
  peer().engine(0, "call_result_part { parted_scan_report { object: \"a\" level: 1 cured_by_deletion: true } "
                   "parted_scan_report { object: \"b\" level: 0 cured: true new_path: \"" + dir_.file("scan/f.x") +
                       "\" } }");
  run();
  // The parts of the file itself name it, whatever the engine says, and no
  // part claims a cure before anything was done.
  const std::string b = "object: \"" + path + "\" level: 0";
  EXPECT_EQ(parts, (strings_t{"object: \"a\" level: 1", b}));
  EXPECT_TRUE(exists(path));
  peer().engine(0, "call_result { return_value: 0 scan_sparse_file_parted { parted_scan_report { object: \"c\" "
                   "cured: true } parted_scan_report { object: \"d\" } } }");
  run();
  // The last part says what became of the file.
  EXPECT_EQ(parts, (strings_t{"object: \"a\" level: 1", b, "object: \"" + path + "\"",
                              "object: \"" + path + "\" cured: true new_path: \"" + dir_.file("scan/f.x") + "\" final"}));
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(dir_.file("scan/f.x")));
  EXPECT_TRUE(scanner_->scans().empty());
}

// A parted verdict that fails part way: the parts before claim nothing, and
// the final report says what was done and what failed.
TEST_F(RemoteScanner, a_parted_verdict_that_fails_says_what_was_done) {
  const std::string content = pattern(100);
  struct case_t {
    std::string name;
    std::string part;
    std::string result;
    bool linked;
    std::string final_report;
    std::size_t size_after;
  };
  const std::vector<case_t> cases = {
      {"truncation then rename onto an existing file", "cured: true new_path: \"@scan/existing\"",
       "inode_info { size: 10 timestamp: 0 attributes: 0 }", false, "error: 100 cured: true", 10},
      {"deletion of a file with another link", "cured: true cured_by_deletion: true", "", true, "error: 26", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    provider_->requests.clear();
    write_file(dir_.file("scan/existing"), "existing");
    const std::string path = file("f", content);
    link_second_name(path, c.linked);
    std::vector<std::string> parts;
    scan_parted(path, parts);
    run();
    ASSERT_TRUE(call_of(peer().take()));
    peer().engine(0, expand("call_result_part { parted_scan_report { object: \"f\" level: 0 " + c.part + " } }"));
    run();
    peer().engine(0, expand("call_result { return_value: 0 scan_sparse_file_parted { parted_scan_report { object: "
                            "\"f\" level: 0 " + c.part + " } " + c.result + " } }"));
    run();
    const std::string object = "object: \"" + path + "\" level: 0";
    EXPECT_EQ(parts, (strings_t{object, object + " " + c.final_report + " final"}));
    EXPECT_EQ(read_file(path), content.substr(0, c.size_after));
    EXPECT_EQ(read_file(dir_.file("scan/existing")), "existing");
    uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
  }
}

// A parted scan keeps the new path a part names until its verdict. One longer
// than any path is not kept: the rename it asks for fails as the system fails
// such a name, unless a later part names a path that fits.
TEST_F(RemoteScanner, a_parted_new_path_longer_than_any_path_is_not_kept) {
  const std::string content = pattern(100);
  const std::string too_long = "@scan/" + std::string(max_new_path_size, 'x');
  struct case_t {
    std::string name;
    std::vector<std::string> new_paths;  // one part each, in turn
    std::string final_report;
    std::string renamed_to;  // empty: the file keeps its name
  };
  const std::vector<case_t> cases = {
      {"too long", {too_long}, "error: 5", ""},
      {"too long, then one that fits", {too_long, "@scan/f.x"}, "cured: true new_path: \"@scan/f.x\"", "scan/f.x"},
      {"one that fits, then too long", {"@scan/f.y", too_long}, "error: 5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    provider_->requests.clear();
    const std::string path = file("f", content);
    std::vector<std::string> parts;
    scan_parted(path, parts);
    run();
    ASSERT_TRUE(call_of(peer().take()));
    for (const auto& new_path : c.new_paths)
      peer().engine(0, expand("call_result_part { parted_scan_report { object: \"f\" level: 0 cured: true "
                              "new_path: \"" + new_path + "\" } }"));
    peer().engine(0, "call_result { return_value: 0 scan_sparse_file_parted { parted_scan_report { object: \"f\" "
                     "level: 0 cured: true } } }");
    run();
    ASSERT_EQ(parts.size(), c.new_paths.size() + 1);
    EXPECT_EQ(parts.back(), expand("object: \"" + path + "\" level: 0 " + c.final_report + " final"));
    if (c.renamed_to.empty()) {
      EXPECT_EQ(read_file(path), content);
    } else {
      EXPECT_FALSE(exists(path));
      EXPECT_EQ(read_file(dir_.file(c.renamed_to)), content);
      std::filesystem::remove(dir_.file(c.renamed_to));
    }
    EXPECT_TRUE(scanner_->scans().empty());
    uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
  }
  // Throttled: one line now and then, however many scans meet the bound.
  const auto warnings = log_.containing(" a path may have");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front(), "Warning: Remote scan: the uplink's engine names a new path of " +
                                  std::to_string(expand(too_long).size()) + " bytes for the file, longer than the " +
                                  std::to_string(max_new_path_size) + " a path may have; its rename fails");
}

// The engine's last part names an object within the file: it goes as the
// other parts do, and a report of the file itself says what became of it.
TEST_F(RemoteScanner, a_parted_cure_is_said_of_the_file_never_of_an_object_within) {
  const std::string path = file("f", pattern(100));
  std::vector<std::string> parts;
  scan_parted(path, parts);
  run();
  ASSERT_TRUE(call_of(peer().take()));
  peer().engine(0, "call_result { return_value: 0 scan_sparse_file_parted { parted_scan_report { object: \"f\" "
                   "level: 0 cured: true cured_by_deletion: true } parted_scan_report { object: \"/etc/passwd\" "
                   "level: 1 cured: true } } }");
  run();
  const std::string object = "object: \"" + path + "\" level: 0";
  EXPECT_EQ(parts, (strings_t{object, "object: \"/etc/passwd\" level: 1",
                              object + " cured: true cured_by_deletion: true final"}));
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(scanner_->scans().empty());
}

TEST_F(RemoteScanner, information_reaches_subscribers_once_a_station_id_is_known) {
  strings_t heard;
  auto listener = [&heard](const char* name) {
    return [&heard, name](const zt::QLAppInfo& info, const std::string& station) {
      heard.push_back(std::string(name) + " " + info.core_engine_version() + " [" + station + "]");
    };
  };
  const std::string info = "ql_info { core_engine_version: \"11.1\" base_stamp: 5 max_forks: 2 core_fingerprint: "
                           "\"f\" api_version: 3 }";
  auto a = scanner_->subscribe_info(listener("a"));
  run();
  EXPECT_EQ(peer().take_texts(), strings_t{"subscribe"});
  peer().push("info { " + info + " }");
  run();
  EXPECT_TRUE(heard.empty());  // no station id yet
  peer().push("info { kv_station_id: \"S1\" }");
  run();
  EXPECT_EQ(heard, strings_t{"a 11.1 [S1]"});
  auto b = scanner_->subscribe_info(listener("b"));
  EXPECT_EQ(heard.back(), "b 11.1 [S1]");  // at once
  EXPECT_TRUE(peer().take_texts().empty());

  // The channel goes: the station id with it.
  peer().script()->push_error(std::make_exception_ptr(std::runtime_error("Channel closed by peer")));
  run();
  EXPECT_EQ(heard, (strings_t{"a 11.1 [S1]", "b 11.1 [S1]", "a 11.1 []", "b 11.1 []"}));

  scanner_->unsubscribe_info(a);
  scanner_->unsubscribe_info(b);
  // A later first subscriber starts from nothing.
  heard.clear();
  peer_.reset();
  provider_->requests.clear();
  uplink_.set_provider(std::make_unique<fake_provider_t>(provider_));
  auto c = scanner_->subscribe_info(listener("c"));
  run();
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(peer().take_texts(), strings_t{"subscribe"});
  peer().push("info { kv_station_id: \"S2\" }");
  run();
  EXPECT_EQ(heard, strings_t{"c  [S2]"});
  scanner_->unsubscribe_info(c);
  run();
  EXPECT_EQ(peer().take_texts(), strings_t{"unsubscribe"});
}

TEST_F(RemoteScanner, subscribers_may_come_and_go_while_they_are_told) {
  strings_t heard;
  std::optional<remote_scanner_t::subscription_t> b;
  auto a = scanner_->subscribe_info([&](const zt::QLAppInfo&, const std::string& station) {
    heard.push_back("a " + station);
    if (b) {
      scanner_->unsubscribe_info(*b);
      b.reset();
    }
  });
  b = scanner_->subscribe_info([&](const zt::QLAppInfo&, const std::string& station) { heard.push_back("b " + station); });
  run();
  peer().push("info { kv_station_id: \"S\" }");
  run();
  EXPECT_EQ(heard, strings_t{"a S"});
  scanner_->unsubscribe_info(a);
  run();
  EXPECT_EQ(peer().take_texts(), (strings_t{"subscribe", "unsubscribe"}));
}

}  // namespace
}  // namespace vx::channel::engine::test
