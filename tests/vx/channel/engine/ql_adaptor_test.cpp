/*
 * Runs the QL adaptor behind a real local socket and talks to it with testbed clients, all on one
 * io_context that the test itself drives. A test sets config_, calls rebind() to bind the socket,
 * connects clients and then polls with until(). A scan request travels from the client through the
 * adaptor to the remote scanner and its uplink. Without a provider the uplink turns scans down,
 * and with the fake one they wait for a channel. Outcomes are read from the clients' reports, the
 * captured log lines and the counts kept by scanner_ and uplink_.
 */
#include "vx/channel/engine/ql_adaptor.hpp"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "adaptor/ql/client_ipc.hpp"
#include "engine_orsad.hpp"
#include "io/message_size.hpp"
#include "ql_client_ipc.pb.h"
#include "scan_client/scan_client.hpp"  // testbed
#include "support/log_lines.hpp"
#include "support/protobuf_log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_bytes.hpp"
#include "vx/channel/engine/requesting/uplink_peer.hpp"
#include "util/stat_hub.hpp"
#include "vx/channel/engine/requesting/remote_scanner.hpp"
#include "vx/channel/engine/requesting/uplink.hpp"

namespace {

using vx::channel::engine::test::engine_orsad_t;
using vx::channel::engine::test::fake_provider_t;
using vx::channel::engine::test::peer_t;
using vx::channel::engine::test::provider_record_t;
using vx::testbed::scan_client_t;

std::string write(const std::string& path, const std::string& content)
{
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before its path is used.
  std::ofstream(path) << content;
  return path;
}

mode_t current_umask()
{
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The members are declared in the order they depend on each other and are destroyed in reverse.
// log_ comes first, so it outlives the adaptor and the clients and still catches what they write
// as they stop.
class QlAdaptor : public ::testing::Test {
protected:
  QlAdaptor() : uplink_(io_), scanner_(io_, uplink_, dir_.path()), stat_hub_(io_, orsad_)
  {
    // This directory is only named here; rebind() makes it. The adaptor follows later changes to
    // config_, but acts on them only at the next rebind().
    config_.set_temp_dir(dir_.file("tmp"));
    config_.set_quillon_adaptor_path(dir_.file("ql.sock"));
    config_.set_trusted_group(vx::test::test_group().name);
    adaptor_.emplace(io_, scanner_, config_, stat_hub_);
  }
  ~QlAdaptor() override
  {
    // Clients and adaptor go while the io_context, scanner and uplink they use still exist.
    clients_.clear();
    adaptor_.reset();
    // The switch is static and would otherwise stay on for the next test in this process.
    vx::adaptor::ql::client_ipc_t::trace = false;
  }

  // Needs an earlier rebind(), since it connects to the path bound last. The returned reference
  // stays valid when more clients are added, because the vector holds pointers. The adaptor
  // numbers its clients from 0, and the log lines checked below use that number.
  scan_client_t& connect()
  {
    clients_.push_back(std::make_unique<scan_client_t>(io_, adaptor_->bound_path()));
    return *clients_.back();
  }
  // Both ends of the socket live on io_, so requests and answers move when the test runs it here.
  // Callers assert the result, since a false means that `done` was not reached.
  bool until(const std::function<bool()>& done) { return vx::channel::engine::test::run_until(io_, done); }

  // Scans wait for a channel the test hands out, or never does.
  std::shared_ptr<provider_record_t> use_fake_provider()
  {
    // The record is shared with the provider, so the test can still see the channel requests after
    // the uplink has taken the provider over.
    auto record = std::make_shared<provider_record_t>();
    uplink_.set_provider(std::make_unique<fake_provider_t>(record));
    return record;
  }

  vx::test::log_lines_t log_;
  vx::test::temp_dir_t dir_;
  boost::asio::io_context io_;
  zt::VexaDConfig config_;
  vx::channel::engine::uplink_t uplink_;
  vx::channel::engine::remote_scanner_t scanner_;
  engine_orsad_t orsad_;
  vx::service::stat_hub_t stat_hub_;
  std::optional<vx::service::engine::ql_adaptor_t> adaptor_;
  std::vector<std::unique_ptr<scan_client_t>> clients_;
};

TEST_F(QlAdaptor, RequestsAreAnsweredByWhatTheScanCameTo)
{
  adaptor_->rebind();
  auto& client = connect();
  const std::string file = write(dir_.file("a.txt"), "hello");
  struct case_t {
    std::string path;
    std::string answer;
  };
  // Without an uplink every scan of an absolute path fails as not ready.
  const std::vector<case_t> cases = {
      {"", "error 1"},
      {"relative/path", "error 1"},
      {".", "error 1"},
      {file, "error 43"},
      {dir_.file("missing"), "error 2"},
      // A NUL byte is refused before anything is opened: not "not ready" as for the file alone.
      {file + std::string("\0/x", 3), "error 1"},
  };
  // One slot for each case, filled by index, so the check does not depend on the order in which
  // answers come.
  std::vector<std::optional<zt::ScanReport>> reports(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    client.scan(cases[i].path, false, [&reports, i](const zt::ScanReport& report) { reports[i] = report; });
  }
  ASSERT_TRUE(until([&] { return client.pending() == 0; }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(reports[i]) << cases[i].path;
    // The missing file gives error 2 and the existing one error 43, although neither has an
    // uplink. The path is therefore tried before the uplink is asked.
    EXPECT_EQ(vx::testbed::describe(*reports[i]), cases[i].answer) << cases[i].path;
    // The report repeats the path exactly as it was sent, including the one with a NUL byte.
    EXPECT_EQ(reports[i]->object(), cases[i].path);
  }
  // Entries 3 and 4 are the existing and the missing file.
  EXPECT_TRUE(reports[3]->heuristic_analysis());
  EXPECT_TRUE(reports[4]->heuristic_analysis());
  EXPECT_TRUE(log_.has("Info: QL adaptor client 0: started"));
  EXPECT_TRUE(log_.has("Info: QL adaptor client 0: scan relative/path"));
  EXPECT_TRUE(log_.has("Info: QL adaptor client 0: cannot scan \"" + file + "\": No uplink configured"));
  // A scan that failed must not stay registered with the scanner.
  EXPECT_TRUE(scanner_.scans().empty());
}

TEST_F(QlAdaptor, APathWithQuotesIsLoggedEscaped)
{
  adaptor_->rebind();
  auto& client = connect();
  const std::string file = write(dir_.file("a\"b&c"), "x");
  bool answered = false;
  client.scan(file, false, [&](const zt::ScanReport&) { answered = true; });
  ASSERT_TRUE(until([&] { return answered; }));
  // Within the quoted path & is the escape character: a quote becomes &\" without the backslash,
  // and & itself is doubled, so the end of the path stays unambiguous.
  EXPECT_TRUE(log_.has("Info: QL adaptor client 0: cannot scan \"" + dir_.path() + "/a&\"b&&c\": No uplink configured"));
}

TEST_F(QlAdaptor, APathCannotForgeOrFloodLogLines)
{
  adaptor_->rebind();
  auto& client = connect();
  // The file exists, so its name is logged twice: in the request line and again, quoted, in the
  // line saying that it cannot be scanned.
  const std::string forged = write(dir_.file("x\nNotice: VexaD 1.0: Ready for service\nError: forged line"), "x");
  // 100001 bytes with the slash, which is the number the cut line has to show.
  const std::string flood = "/" + std::string(100'000, 'p');
  int answered = 0;
  std::optional<zt::ScanReport> flood_report;
  client.scan(forged, false, [&](const zt::ScanReport&) { ++answered; });
  client.scan(flood, false, [&](const zt::ScanReport& report) {
    ++answered;
    flood_report = report;
  });
  ASSERT_TRUE(until([&] { return answered == 2; }));

  for (const auto& line : log_.lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    // Twice the limit leaves room for the prefix and the suffix around a path that has been cut.
    EXPECT_LT(line.size(), 2 * vx::util::max_logged_text) << line.substr(0, 100);
  }
  // Each newline appears as the four characters \x0A, so what follows it stays on the same log
  // line.
  const std::string escaped = dir_.path() + "/x\\x0ANotice: VexaD 1.0: Ready for service\\x0AError: forged line";
  EXPECT_TRUE(log_.has("Info: QL adaptor client 0: scan " + escaped));
  EXPECT_TRUE(log_.has("Info: QL adaptor client 0: cannot scan \"" + escaped + "\": No uplink configured"));
  const std::string cut = flood.substr(0, vx::util::max_logged_text) + "...(100001 bytes)";
  EXPECT_TRUE(log_.has("Info: QL adaptor client 0: scan " + cut));
  // No such path opens: it is answered at once and never waits for a turn.
  ASSERT_TRUE(flood_report);
  EXPECT_EQ(flood_report->error(), zt::QL_NAME_TOO_LONG);
  // Only the log cuts the path. The client gets all of it back and can match the report to its
  // request.
  EXPECT_EQ(flood_report->object(), flood);
  EXPECT_TRUE(log_.starting_with("Info: QL adaptor client 0: cannot scan \"" + cut).empty());
}

TEST_F(QlAdaptor, PrioritiesAndOptionsReachTheEngineSession)
{
  auto record = use_fake_provider();
  adaptor_->rebind();
  auto& client = connect();
  const std::string file = write(dir_.file("a.txt"), "");
  ::ql::ScanFileRequest request;
  request.set_path(file);
  // The same request four times, first without a priority and then with each of the three.
  client.scan(request, std::nullopt, [](const zt::ScanReport&) {});
  client.scan(request, ::ql::HIGH, [](const zt::ScanReport&) {});
  client.scan(request, ::ql::MEDIUM, [](const zt::ScanReport&) {});
  client.scan(request, ::ql::LOW, [](const zt::ScanReport&) {});
  // Waits until all four scans are registered and the uplink has asked the provider for a channel,
  // since give_channel() answers such a request.
  ASSERT_TRUE(until([&] { return scanner_.scans().size() == 4 && !record->requests.empty(); }));
  peer_t peer(vx::channel::engine::test::give_channel(io_, *record));
  std::vector<vx::channel::engine::ClientMessage> starts, calls;
  ASSERT_TRUE(until([&] {
    // Messages arrive over several polls, so they are collected until each scan has sent its
    // session start and its call. Those without an engine part are skipped.
    for (auto& message : peer.take()) {
      if (!message.has_engine()) continue;
      if (message.engine().has_start_session()) starts.push_back(message);
      if (message.engine().has_call()) calls.push_back(message);
    }
    return starts.size() == 4 && calls.size() == 4;
  }));
  std::vector<std::string> priorities;
  for (const auto& start : starts) {
    const auto& s = start.engine().start_session();
    priorities.push_back(s.has_priority() ? std::to_string(s.priority()) : "none");
  }
  // HIGH, MEDIUM and LOW become 1, 4 and 7, and a request without a priority leaves the field
  // unset. The order also shows that sessions start in the order of the requests.
  EXPECT_EQ(priorities, (std::vector<std::string>{"none", "1", "4", "7"}));
  // The request set nothing but the path, so these are the values the engine gets by default. The
  // largest size to extract is 2^64 - 1.
  const auto& options = calls[0].engine().call().scan_sparse_file().scan_options();
  EXPECT_EQ(options.ShortDebugString(),
            "scan_timeout_ms: 0 cure: false heuristic_analysis: true packer_max_level: 8 archive_max_level: 8 "
            "mail_max_level: 8 container_max_level: 8 max_compression_ratio: 500 list_clean_items: false "
            "shell_trace: false max_size_to_extract: 18446744073709551615 report_component_info: false "
            "info_interval_ms: 0");
}

TEST_F(QlAdaptor, AClientThatGoesWithScansRunningHasThemCancelled)
{
  // No channel is ever handed out in this test, so the scans stay open until their client or the
  // adaptor goes.
  use_fake_provider();
  stat_hub_.reload();
  adaptor_->rebind();
  auto& client = connect();
  auto& other = connect();
  const std::string file = write(dir_.file("a.txt"), "data");
  client.scan(file, false, [](const zt::ScanReport&) { ADD_FAILURE() << "answered"; });
  client.scan(file, true, [](const zt::ScanReport&) { ADD_FAILURE() << "answered"; });
  other.scan(file, false, [](const zt::ScanReport&) {});
  ASSERT_TRUE(until([&] { return scanner_.scans().size() == 3; }));
  client.close();
  ASSERT_TRUE(until([&] { return adaptor_->clients().size() == 1; }));
  // Both scans of the closed client are gone, and the one left belongs to the other client.
  EXPECT_EQ(scanner_.scans().size(), 1u);
  // \"stopped\" is the last line for this client, so dropping its scans logs nothing after it.
  EXPECT_EQ(log_.starting_with("Info: QL adaptor client 0: ").back(), "Info: QL adaptor client 0: stopped");
  ASSERT_TRUE(until([&] { return orsad_.ql_out == 1; }));
  // Two clients with three scans between them give 2 here, so the count follows clients and not
  // scans.
  EXPECT_EQ(orsad_.ql_in, 2u);
  // The other client's scan is still running; going with the adaptor
  // counts it out without an answer.
  adaptor_.reset();
  EXPECT_TRUE(scanner_.scans().empty());
  EXPECT_TRUE(log_.has("Info: QL adaptor client 1: stopped"));
  ASSERT_TRUE(until([&] { return orsad_.ql_out == 2; }));
}

// One client with as many scans as it may hold: its next one is refused at
// once, another client's scan gets a turn at once, and the first client's
// waiting scans go with it.
TEST_F(QlAdaptor, AClientsLongQueueNeitherGrowsWithoutBoundNorHoldsOthersBack)
{
  using namespace vx::channel::engine;
  use_fake_provider();
  adaptor_->rebind();
  auto& hog = connect();
  auto& other = connect();
  const std::string file = write(dir_.file("a.txt"), "data");
  std::vector<std::string> hog_answers;
  // A client may hold this many scans, running and waiting together. The loop sends two more, and
  // exactly those two are answered, both with error 43.
  const std::size_t held = max_client_running_scans + max_client_waiting_scans;
  for (std::size_t i = 0; i < held + 2; ++i)
    hog.scan(file, false, [&](const zt::ScanReport& report) { hog_answers.push_back(vx::testbed::describe(report)); });
  ASSERT_TRUE(until([&] { return hog_answers.size() == 2; }));
  EXPECT_EQ(hog_answers, (std::vector<std::string>{"error 43", "error 43"}));
  EXPECT_EQ(uplink_.running_scans(), max_client_running_scans);
  EXPECT_EQ(uplink_.waiting_scans(), max_client_waiting_scans);
  // The warning spells out 4096, so this line has to change along with max_client_waiting_scans.
  EXPECT_TRUE(log_.has("Warning: ENGINE channel uplink: refusing scans: a local client has 4096 waiting, the most one "
                       "may"));
  EXPECT_EQ(log_.starting_with("Info: QL adaptor client 0: cannot scan \"" + file +
                               "\": Too many scans waiting for this client")
                .size(),
            2u);

  other.scan(file, false, [](const zt::ScanReport&) { ADD_FAILURE() << "answered without a channel"; });
  // The new scan runs at once although the first client has a full queue, because the limit on
  // running scans is kept for each client. The waiting count below must not move.
  ASSERT_TRUE(until([&] { return uplink_.running_scans() == max_client_running_scans + 1; }));
  EXPECT_EQ(uplink_.waiting_scans(), max_client_waiting_scans);

  hog.close();
  ASSERT_TRUE(until([&] { return adaptor_->clients().size() == 1; }));
  // Closing the client drops its running scans as well as the queue, which leaves just the other
  // client's scan.
  EXPECT_EQ(uplink_.waiting_scans(), 0u);
  EXPECT_EQ(uplink_.running_scans(), 1u);
  EXPECT_EQ(scanner_.scans().size(), 1u);
}

TEST_F(QlAdaptor, BootScansAreRefused)
{
  adaptor_->rebind();
  auto& client = connect();
  std::optional<zt::ScanReport> report;
  // A well-formed boot request gets a report with an error and reaches no scanner. A malformed one
  // ends the connection instead, as the next test shows.
  client.scan_boot("/dev/sda", [&](const zt::ScanReport& r) { report = r; });
  ASSERT_TRUE(until([&] { return report.has_value(); }));
  EXPECT_EQ(report->object(), "/dev/sda");
  EXPECT_EQ(report->error(), zt::QL_UNEXPECTED_ERROR);
  EXPECT_TRUE(scanner_.scans().empty());
}

TEST_F(QlAdaptor, ProtocolErrorsEndOnlyThatClient)
{
  adaptor_->rebind();
  auto message = [](auto fill) {
    ::ql::ClientMessage m;
    // Serialized as partial, so a case can leave out the tag, the serial or the request itself.
    fill(m);
    return m.SerializePartialAsString();
  };
  struct case_t {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Errors that start with the type's name come from reading the frame, as for garbage or a
  // missing tag. A missing serial or request gives the bare text. The last case adds as many
  // unknown fields as the object bound allows in all, so the request around them takes it past.
  const std::vector<case_t> cases = {
      {"garbage", "\xff\xff\xff", "ql.ClientMessage: invalid message format"},
      {"no tag", message([](auto& m) { m.set_serial(1); }), "ql.ClientMessage: invalid message format"},
      {"no serial", message([](auto& m) {
         m.set_tag(::ql::ClientMessage::SCAN_FILE_REQUEST);
         m.mutable_scan_file_request()->set_path("/a");
       }),
       "invalid message format"},
      {"no request", message([](auto& m) {
         m.set_tag(::ql::ClientMessage::SCAN_FILE_REQUEST);
         m.set_serial(1);
       }),
       "invalid message format"},
      {"boot without request", message([](auto& m) {
         m.set_tag(::ql::ClientMessage::SCAN_BOOT_REQUEST);
         m.set_serial(1);
       }),
       "invalid message format"},
      {"remote shell", message([](auto& m) { m.set_tag(::ql::ClientMessage::REMOTE_SHELL_MESSAGE); }),
       "unexpected message"},
      {"boot of 20,000 disks without their fields", message([](auto& m) {
         m.set_tag(::ql::ClientMessage::SCAN_BOOT_REQUEST);
         m.set_serial(1);
         m.mutable_scan_boot_request()->set_path("/");
         for (int i = 0; i < 20000; ++i) m.mutable_scan_boot_request()->add_disks();
       }),
       "ql.ClientMessage: invalid message format"},
      // Unknown fields (60) after a whole request: refused before protobuf
      // builds one object per field.
      {"a scan request of a million unknown fields",
       message([](auto& m) {
         m.set_tag(::ql::ClientMessage::SCAN_FILE_REQUEST);
         m.set_serial(1);
         m.mutable_scan_file_request()->set_path("/a");
       }) + vx::test::wire_times(vx::io::max_frame_objects, vx::test::wire_bytes(60, "")),
       "ql.ClientMessage: more than the 1048576 objects one message may build"},
  };
  // A refused request costs its short error, never protobuf's line of every
  // missing field.
  vx::test::protobuf_log_capture_t protobuf_log;
  // Connected first, so it is client 0, and the client of case i is number i + 1. It stays open
  // through all the cases to show that errors elsewhere do not touch it.
  auto& keeper = connect();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& client = connect();
    // Raw bytes, since the client's own calls would not produce such messages.
    client.send_raw(cases[i].bytes);
    ASSERT_TRUE(until([&] { return !client.open(); })) << cases[i].name;
    EXPECT_EQ(client.pending(), 0u);
    const std::string name = "QL adaptor client " + std::to_string(i + 1);
    EXPECT_TRUE(log_.has("Info: " + name + ": " + cases[i].error)) << cases[i].name;
    EXPECT_TRUE(log_.has("Info: " + name + ": stopped")) << cases[i].name;
    EXPECT_EQ(vx::test::protobuf_log_capture_t::bytes(), 0u) << cases[i].name;
  }
  bool answered = false;
  keeper.scan("x", false, [&](const zt::ScanReport&) { answered = true; });
  ASSERT_TRUE(until([&] { return answered; }));
  // All the clients that sent errors are gone, and the keeper alone is left.
  EXPECT_EQ(adaptor_->clients().size(), 1u);
}

TEST_F(QlAdaptor, SubscriptionsComeAndGo)
{
  adaptor_->rebind();
  auto& client = connect();
  // Unsubscribing before any subscription is accepted, and so is subscribing twice.
  client.unsubscribe_info();
  client.subscribe_info();
  client.subscribe_info();
  client.unsubscribe_info();
  bool answered = false;
  // Serves as a marker: its log line comes last, so once it is answered the four messages before
  // it have been handled. A relative path is answered without an uplink.
  client.scan("x", false, [&](const zt::ScanReport&) { answered = true; });
  ASSERT_TRUE(until([&] { return answered; }));
  EXPECT_EQ(log_.starting_with("Info: QL adaptor client 0: "),
            (std::vector<std::string>{"Info: QL adaptor client 0: started",
                                      "Info: QL adaptor client 0: unsubscribe info",
                                      "Info: QL adaptor client 0: subscribe info",
                                      "Info: QL adaptor client 0: subscribe info",
                                      "Info: QL adaptor client 0: unsubscribe info",
                                      "Info: QL adaptor client 0: scan x"}));
  // One unsubscribe undoes two subscribes, so the state is a flag and not a count.
  EXPECT_FALSE(adaptor_->clients().entries().front()->subscribed());
}

TEST_F(QlAdaptor, TracesFollowTheSwitch)
{
  config_.set_engine_debug_ipc(true);
  // The switch takes effect in rebind(), not when config_ changes.
  adaptor_->rebind();
  EXPECT_TRUE(vx::adaptor::ql::client_ipc_t::trace);
  auto& client = connect();
  bool answered = false;
  client.scan("rel", false, [&](const zt::ScanReport&) { answered = true; });
  ASSERT_TRUE(until([&] { return answered; }));
  // The arrow --> marks what the adaptor receives and <-- what it sends. The list is compared
  // whole, so a single scan gives just these two lines.
  EXPECT_EQ(log_.starting_with("Debug: QL adaptor client 0: "),
            (std::vector<std::string>{
                "Debug: QL adaptor client 0: --> tag: SCAN_FILE_REQUEST serial: 1 scan_file_request: { path: \"rel\" }",
                "Debug: QL adaptor client 0: <-- tag: SCAN_FILE_RESULT serial: 1 scan_report: { object: rel error: "
                "QL_PATH_NOT_ABSOLUTE }"}));
  config_.set_engine_debug_ipc(false);
  // The path is the same as before, and the switch is read all the same.
  adaptor_->rebind();
  EXPECT_FALSE(vx::adaptor::ql::client_ipc_t::trace);
}

TEST_F(QlAdaptor, RebindTable)
{
  // Remembered here and compared after each bind that fails below, because a change to the umask
  // would outlive rebind() and affect the whole process.
  const mode_t mask = current_umask();
  // Unchanged path: nothing touched, but the directory is made again.
  adaptor_->rebind();
  EXPECT_EQ(log_.starting_with("Notice: "),
            (std::vector<std::string>{"Notice: Quillon adaptor: accepting local clients at " + dir_.file("ql.sock")}));
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("ql.sock").c_str(), &st), 0);
  // Owner and group have full access and others only the execute bit. The group is the configured
  // trusted one.
  EXPECT_EQ(st.st_mode & 0777, 0771u);
  EXPECT_EQ(st.st_gid, vx::test::test_group().gid);
  ::rmdir(config_.temp_dir().c_str());
  adaptor_->rebind();
  // Still the one notice from the first rebind(), so the socket was not bound again, although the
  // directory removed above is back.
  EXPECT_EQ(log_.starting_with("Notice: ").size(), 1u);
  EXPECT_EQ(::stat(config_.temp_dir().c_str(), &st), 0);
  connect();
  // The untouched socket still accepts clients.
  ASSERT_TRUE(until([&] { return adaptor_->clients().size() == 1; }));

  // A new path: bound there, numbering goes on.
  config_.set_quillon_adaptor_path(dir_.file("ql2.sock"));
  adaptor_->rebind();
  EXPECT_TRUE(log_.has("Notice: Quillon adaptor: accepting local clients at " + dir_.file("ql2.sock")));
  connect();
  // Moving to a new path does not drop the client that came in by the old one.
  ASSERT_TRUE(until([&] { return adaptor_->clients().size() == 2; }));
  EXPECT_TRUE(log_.has("Info: QL adaptor client 1: started"));

  // 108 bytes fail, 107 bind.
  const std::string base = dir_.path() + "/";
  // Pads the whole path to 108 bytes. On Linux a socket address has room for 108 including the
  // closing NUL, so 107 is the longest path that fits.
  config_.set_quillon_adaptor_path(base + std::string(108 - base.size(), 'x'));
  try {
    adaptor_->rebind();
    ADD_FAILURE() << "108 bytes bound";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), ENAMETOOLONG);
  }
  EXPECT_EQ(current_umask(), mask);
  config_.set_quillon_adaptor_path(base + std::string(107 - base.size(), 'y'));
  adaptor_->rebind();
  EXPECT_EQ(adaptor_->bound_path().size(), 107u);

  // Something else in the way: the bind fails, the file stays, the umask is
  // back.
  const std::string in_the_way = write(dir_.file("regular"), "keep");
  config_.set_quillon_adaptor_path(in_the_way);
  // A regular file is not cleared away to make room for the socket.
  EXPECT_THROW(adaptor_->rebind(), boost::system::system_error);
  EXPECT_EQ(current_umask(), mask);
  std::ifstream kept(in_the_way);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "keep");

  // An unknown group fails after the bind.
  config_.set_quillon_adaptor_path(dir_.file("ql3.sock"));
  // The socket is bound before the group is looked up, so this failure comes from a later step
  // than the ones above, and the umask has to be restored there too.
  config_.set_trusted_group("no-such-group-here");
  try {
    adaptor_->rebind();
    ADD_FAILURE() << "unknown group accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot get gid for group no-such-group-here: No such group");
  }
  EXPECT_EQ(current_umask(), mask);
}

TEST_F(QlAdaptor, ATempDirThatCannotBeMadeFailsBeforeTheSocket)
{
  // The empty name cannot be made at all, and the other has a parent that does not exist, so
  // parents are not created along the way.
  for (const std::string& dir : {std::string(), dir_.file("no/such")}) {
    config_.set_temp_dir(dir);
    try {
      adaptor_->rebind();
      ADD_FAILURE() << "rebind with temp_dir " << dir;
    } catch (const boost::system::system_error& e) {
      // Searching at position 0 only tests for a prefix. The system's own error text follows it
      // and is left open.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot create directory " + dir, 0), 0u) << e.what();
    }
    // The directory is made before the socket, so after this failure nothing is bound and no
    // client has been invited by a notice.
    EXPECT_TRUE(adaptor_->bound_path().empty());
    EXPECT_TRUE(log_.starting_with("Notice: ").empty());
  }
}

}  // namespace
