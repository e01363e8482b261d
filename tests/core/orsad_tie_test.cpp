/*
 * Drives the daemon's end of its link to OrsaD against a testbed peer at the other end of a socket
 * pair. Requests leave through tie_t, the peer records them and answers from what a test scripts,
 * and callbacks or the delegate's on_error collect the outcome in vectors that are then compared.
 * Tie and peer share one io_context, so nothing travels between them until a test runs that loop,
 * either up to a condition or until nothing is ready. The table-driven unsolicited and rejected
 * cases build a fresh loop, pair and tie for each entry, so no error carries over from one to the
 * next.
 */
#include "core/orsad_tie.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "core/orsad_records.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "orsad_peer/orsad_peer.hpp"
#include "orsad_peer/orsad_wire.hpp"
#include "support/run_ready.hpp"

namespace {

using vx::core::test::app_info;
using vx::core::test::sample_config;
using vx::testbed::path_answer_t;
using vx::testbed::request_t;
using from_daemon_t = zt::VexaD2OrsadMessage;
using to_daemon_t = zt::Orsad2VexaDMessage;

// A tie in the daemon's place and the testbed OrsaD on the other end of its
// socket, both on one event loop.
class OrsadTie : public ::testing::Test, public vx::orsad::tie_t::delegate_t {
protected:
  // The two ends are moved out of pair_ into the peer and the tie, so pair_ must not be used for
  // traffic afterwards. The tie gets the fixture itself as its delegate.
  OrsadTie()
      : pair_(vx::testbed::make_socket_pair(io_)),
        peer_(std::move(pair_.orsad_end)),
        tie_(std::make_unique<vx::orsad::tie_t>(*this, vx::io::make_length_prefixed_stream(std::move(pair_.daemon_end))))
  {
  }

  void on_error(std::exception_ptr error) override
  {
    // Recorded before the optional throw, so the error is kept even when an exception leaves this
    // method.
    owner_errors_.push_back(error);
    if (throw_from_owner_)
      throw cf_exception_t(zt::make_error_code(zt::EC_MONITOR_IPC_ERROR), "OrsaD: " + cf_what(error));
  }

  // Two exception_ptr values compare equal only if they refer to the same exception object, so
  // tests compare the texts instead.
  std::vector<std::string> owner_error_texts() const
  {
    std::vector<std::string> texts;
    for (const auto& e : owner_errors_)
      texts.push_back(vx::util::exception_text(e));
    return texts;
  }

  // Runs the loop until `done` holds, for at most a few seconds.
  bool run_until(const std::function<bool()>& done)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the loop runs, so one that already holds returns without
    // running a handler.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work stays stopped, and run_one_for would then return at
      // once; restart clears that state.
      io_.restart();
      // At most one handler runs per pass, so the condition is looked at again after each. The 10
      // ms limit lets the deadline be checked while the link is idle.
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    // Asked once more, so a condition met by the last handler before the deadline still counts.
    return done();
  }

  // Lets every ready handler run, repeatedly, so that nothing more is in flight.
  // The tie and the stand-in share this loop over a socket pair: once
  // nothing is ready, nothing is under way.
  void settle() { vx::test::run_ready(io_); }

  // False while the peer has no failure, and also when its failure carries no error code; a link
  // broken in another way does not pass for an orderly close.
  bool peer_saw_end_of_file() const
  {
    auto code = peer_.failure() ? vx::util::error_code_of(peer_.failure()) : std::nullopt;
    return code && *code == boost::asio::error::eof;
  }

  // Members are built in this order and destroyed in reverse: the loop must come first because the
  // sockets are made from it, and the pair must come before the peer and the tie that take its
  // ends.
  boost::asio::io_context io_;
  vx::testbed::socket_pair_t pair_;
  vx::testbed::orsad_peer_t peer_;
  // Held by pointer so that a test can destroy the tie while the loop and the peer live on.
  std::unique_ptr<vx::orsad::tie_t> tie_;
  std::vector<std::exception_ptr> owner_errors_;
  // When set, on_error throws after recording, which lets a test see an exception from the owner
  // travel out of the loop.
  bool throw_from_owner_ = false;
};

// The outcome of one socket-path callback, flattened for comparison. The code stays empty when the
// error is not a cf_proto_exception_t, and a success leaves both code and text empty.
struct path_result_t {
  bool failed = false;
  std::optional<int> code;
  std::string text;
  std::string path;
};

path_result_t result_of(std::exception_ptr error, const std::string& path)
{
  path_result_t r;
  r.path = path;
  if (error) {
    r.failed = true;
    // Rethrowing is how the type behind an exception_ptr is reached. Handlers are tried in order,
    // so a cf_proto_exception_t gives its code as well as its text; another standard exception
    // gives the text alone.
    try {
      std::rethrow_exception(error);
    } catch (const cf_proto_exception_t& e) {
      r.code = e.code;
      r.text = e.what();
    } catch (const std::exception& e) {
      r.text = e.what();
    }
  }
  return r;
}

// The loop has to run before the check: without settle a message could still sit in the socket and
// the peer's empty list would prove nothing.
TEST_F(OrsadTie, ConstructionSendsNothing)
{
  settle();
  EXPECT_TRUE(peer_.received().empty());
  EXPECT_TRUE(owner_errors_.empty());
}

TEST_F(OrsadTie, ConfigurationAnswerIsFollowedByTheInformationReport)
{
  zt::VexaDAppInfo info;
  info.set_engine_kv_id("station-1");
  tie_->set_app_info(info);

  std::vector<std::pair<unsigned, std::string>> applied;
  // Revision 7 differs from the 0 reported before any configuration, so a 7 in a later report must
  // come from this answer.
  peer_.script_config({sample_config("/run/a"), 7});
  tie_->get_config([&](unsigned revision, const zt::VexaDConfig& config) {
    applied.emplace_back(revision, config.file_channel_socket_path());
  });
  // One report comes from set_app_info and the second follows the configuration answer. Waiting
  // for the second means the callback has already filled the list checked below.
  ASSERT_TRUE(run_until([&] { return peer_.count(from_daemon_t::MY_INFO_NOTIFICATION) == 2; }));

  EXPECT_EQ(applied, (std::vector<std::pair<unsigned, std::string>>{{7, "/run/a"}}));
  const auto& sent = peer_.received();
  ASSERT_EQ(sent.size(), 3u);
  // Before any configuration the report carries revision 0.
  EXPECT_EQ(sent[0].tag(), from_daemon_t::MY_INFO_NOTIFICATION);
  // An unset field also reads as a default value, so presence is checked apart from the value 0.
  EXPECT_TRUE(sent[0].has_config_revision());
  EXPECT_EQ(sent[0].config_revision(), 0u);
  EXPECT_EQ(sent[0].info().engine_kv_id(), "station-1");
  EXPECT_EQ(sent[1].tag(), from_daemon_t::GET_CONFIG_REQUEST);
  EXPECT_EQ(sent[2].tag(), from_daemon_t::MY_INFO_NOTIFICATION);
  EXPECT_EQ(sent[2].config_revision(), 7u);
  EXPECT_EQ(sent[2].info().engine_kv_id(), "station-1");

  // A later report keeps the revision of the last configuration.
  info.set_engine_kv_id("station-2");
  tie_->set_app_info(info);
  ASSERT_TRUE(run_until([&] { return peer_.count(from_daemon_t::MY_INFO_NOTIFICATION) == 3; }));
  EXPECT_EQ(peer_.last(from_daemon_t::MY_INFO_NOTIFICATION)->config_revision(), 7u);
  EXPECT_EQ(peer_.last(from_daemon_t::MY_INFO_NOTIFICATION)->info().engine_kv_id(), "station-2");
}

// One serve_config call covers both requests, and the revisions count up: 1 for the first, 2 for
// the second. No set_app_info call is made here, yet each answer is still followed by a report.
TEST_F(OrsadTie, ConfigurationAnswersGoToTheRequestsInOrder)
{
  peer_.serve_config(sample_config("/run/x"));
  std::vector<std::string> applied;
  tie_->get_config([&](unsigned revision, const zt::VexaDConfig&) { applied.push_back("first " + std::to_string(revision)); });
  tie_->get_config([&](unsigned revision, const zt::VexaDConfig&) { applied.push_back("second " + std::to_string(revision)); });
  ASSERT_TRUE(run_until([&] { return peer_.count(from_daemon_t::MY_INFO_NOTIFICATION) == 2; }));
  EXPECT_EQ(applied, (std::vector<std::string>{"first 1", "second 2"}));
  // Only the information reports are picked out, since the peer's list holds the two
  // GET_CONFIG_REQUEST messages as well.
  std::vector<unsigned> reported;
  for (const auto& m : peer_.received())
    if (m.tag() == from_daemon_t::MY_INFO_NOTIFICATION)
      reported.push_back(m.config_revision());
  EXPECT_EQ(reported, (std::vector<unsigned>{1, 2}));
}

// One kind of socket-path request, so that a single test body can cover all of them. An empty app
// means that the request must carry no application field at all.
struct path_kind_t {
  std::string name;
  request_t kind;
  from_daemon_t::MessageTag request_tag;
  std::optional<zt::Application> app;
  std::function<void(vx::orsad::tie_t&, vx::orsad::tie_t::path_callback_t)> request;
};

std::vector<path_kind_t> path_kinds()
{
  return {
      {"pellow", request_t::pellow, from_daemon_t::GET_PELLOW_REQUEST, std::nullopt,
       [](auto& tie, auto cb) { tie.get_pellow(std::move(cb)); }},
      {"ql", request_t::ql, from_daemon_t::GET_QL_REQUEST, zt::APP_QUILLON,
       [](auto& tie, auto cb) { tie.get_ql(std::move(cb)); }},
      {"lindle", request_t::lindle, from_daemon_t::GET_LINDLE_REQUEST, zt::APP_LINDLE,
       [](auto& tie, auto cb) { tie.get_lindle(std::move(cb)); }},
  };
}

// Four requests of one kind are sent before any answer exists; the answers then differ, so a
// result in the wrong place would show. The same tie serves all kinds in turn.
TEST_F(OrsadTie, SocketPathAnswersGoToTheRequestsInOrder)
{
  for (const auto& k : path_kinds()) {
    SCOPED_TRACE(k.name);
    std::vector<path_result_t> results;
    auto record = [&](std::exception_ptr e, const std::string& path) { results.push_back(result_of(e, path)); };
    for (int i = 0; i < 4; ++i)
      k.request(*tie_, record);
    // Four held requests prove that all of them reached the peer, so the empty results below are
    // due to missing answers and not to a loop that has not run.
    ASSERT_TRUE(run_until([&] { return peer_.held(k.kind) == 4; }));
    EXPECT_TRUE(results.empty());

    peer_.script_path(k.kind, path_answer_t::path("/run/" + k.name));
    // No text is given here, so the callback gets the one belonging to the code, "No such file or
    // directory". The next answer brings its own text, "not yet", and that is used as it stands.
    peer_.script_path(k.kind, path_answer_t::error(zt::EC_NO_SUCH_ENTRY));
    peer_.script_path(k.kind, path_answer_t::error(zt::EC_NOT_READY, "not yet"));
    // Code 0 is OrsaD's way of answering without a path and without failing.
    peer_.script_path(k.kind, path_answer_t::error(zt::EC_OK, "ignored"));
    ASSERT_TRUE(run_until([&] { return results.size() == 4; }));

    EXPECT_FALSE(results[0].failed);
    EXPECT_EQ(results[0].path, "/run/" + k.name);
    EXPECT_TRUE(results[1].failed);
    EXPECT_EQ(results[1].code, zt::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(results[1].text, "No such file or directory");
    EXPECT_EQ(results[1].path, "");
    EXPECT_TRUE(results[2].failed);
    EXPECT_EQ(results[2].code, zt::EC_NOT_READY);
    EXPECT_EQ(results[2].text, "not yet");
    EXPECT_FALSE(results[3].failed);
    EXPECT_EQ(results[3].path, "");

    const auto* request = peer_.last(k.request_tag);
    ASSERT_NE(request, nullptr);
    // Presence is compared first, because a pellow request must leave the field out, not merely
    // hold some default.
    EXPECT_EQ(request->has_app(), k.app.has_value());
    if (k.app) {
      EXPECT_EQ(request->app(), *k.app);
    }
    // Counted by tag, so requests of kinds handled earlier in the loop do not add to the four.
    EXPECT_EQ(peer_.count(k.request_tag), 4u);
  }
  EXPECT_TRUE(owner_errors_.empty());
}

// Requests go out as lindle, pellow, ql and are answered as ql, pellow, lindle. With one queue for
// all kinds the ql answer would reach the lindle callback; the expected order is that of the
// answers.
TEST_F(OrsadTie, KindsAreAnsweredFromTheirOwnQueues)
{
  std::vector<std::string> answered;
  tie_->get_lindle([&](std::exception_ptr, const std::string& p) { answered.push_back("lindle " + p); });
  tie_->get_pellow([&](std::exception_ptr, const std::string& p) { answered.push_back("pellow " + p); });
  tie_->get_ql([&](std::exception_ptr, const std::string& p) { answered.push_back("ql " + p); });
  // The ql request was sent last and the stream keeps order, so once it is held the other two have
  // arrived as well.
  ASSERT_TRUE(run_until([&] { return peer_.held(request_t::ql) == 1; }));
  peer_.script_path(request_t::ql, path_answer_t::path("/q"));
  peer_.script_path(request_t::pellow, path_answer_t::path("/p"));
  peer_.script_path(request_t::lindle, path_answer_t::path("/l"));
  ASSERT_TRUE(run_until([&] { return answered.size() == 3; }));
  EXPECT_EQ(answered, (std::vector<std::string>{"ql /q", "pellow /p", "lindle /l"}));
}

struct unsolicited_case_t {
  std::string name;
  to_daemon_t message;
  std::string text;
};

// Builds well-formed answers that nobody asked for, with a path and an error variant for each
// socket-path kind. A configuration answer has no error variant, and the error flag is not looked
// at for it.
std::vector<unsolicited_case_t> unsolicited_cases()
{
  std::vector<unsolicited_case_t> cases;
  auto add = [&](std::string name, to_daemon_t::MessageTag tag, bool error, std::string text) {
    to_daemon_t m;
    m.set_tag(tag);
    if (tag == to_daemon_t::GET_CONFIG_RESPONSE) {
      // Without a revision the message would be refused for its format, as the rejected cases
      // show, before the missing request could matter.
      m.set_config_revision(1);
      // Calling the mutable accessor is enough to mark the empty configuration as present.
      m.mutable_config();
    } else if (error) {
      m.mutable_error()->set_code(zt::EC_NO_SUCH_ENTRY);
    } else {
      m.set_socket_path("/run/x");
    }
    cases.push_back({std::move(name), std::move(m), std::move(text)});
  };
  add("configuration", to_daemon_t::GET_CONFIG_RESPONSE, false, "Unexpected GET_CONFIG_RESPONSE");
  add("pellow path", to_daemon_t::GET_PELLOW_RESPONSE, false, "Unexpected GET_PELLOW_RESPONSE");
  add("pellow error", to_daemon_t::GET_PELLOW_RESPONSE, true, "Unexpected GET_PELLOW_RESPONSE");
  add("ql path", to_daemon_t::GET_QL_RESPONSE, false, "Unexpected GET_QL_RESPONSE");
  add("ql error", to_daemon_t::GET_QL_RESPONSE, true, "Unexpected GET_QL_RESPONSE");
  add("lindle path", to_daemon_t::GET_LINDLE_RESPONSE, false, "Unexpected GET_LINDLE_RESPONSE");
  add("lindle error", to_daemon_t::GET_LINDLE_RESPONSE, true, "Unexpected GET_LINDLE_RESPONSE");
  return cases;
}

// An answer without a request of its kind ends the link, even while requests
// of other kinds wait.
TEST(OrsadTieUnsolicited, AnswerWithoutRequestFailsTheTie)
{
  for (const auto& c : unsolicited_cases()) {
    SCOPED_TRACE(c.name);
    struct owner_t : vx::orsad::tie_t::delegate_t {
      void on_error(std::exception_ptr e) override { errors.push_back(vx::util::exception_text(e)); }
      std::vector<std::string> errors;
    } owner;
    // Locals are destroyed in reverse, so the tie goes before the loop it runs on and before the
    // owner it reports to.
    boost::asio::io_context io;
    auto pair = vx::testbed::make_socket_pair(io);
    vx::testbed::orsad_peer_t peer(std::move(pair.orsad_end));
    vx::orsad::tie_t tie(owner, vx::io::make_length_prefixed_stream(std::move(pair.daemon_end)));

    bool other_called = false;
    bool config_called = false;
    // The waiting request must be of another kind than the answer, otherwise the answer would be a
    // proper one. For "pellow error", a lindle and a configuration request are waiting; for
    // "lindle path", a pellow and a configuration request.
    if (c.message.tag() == to_daemon_t::GET_LINDLE_RESPONSE)
      tie.get_pellow([&](std::exception_ptr, const std::string&) { other_called = true; });
    else
      tie.get_lindle([&](std::exception_ptr, const std::string&) { other_called = true; });
    if (c.message.tag() != to_daemon_t::GET_CONFIG_RESPONSE)
      tie.get_config([&](unsigned, const zt::VexaDConfig&) { config_called = true; });
    peer.send(c.message);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for both effects, since the owner hears of the error and the peer sees the close in
    // separate steps.
    while ((owner.errors.empty() || peer.is_open()) && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    // Comparing the whole list also proves that the owner is told exactly once.
    EXPECT_EQ(owner.errors, std::vector<std::string>{c.text});
    EXPECT_FALSE(other_called);
    EXPECT_FALSE(config_called);
    // The tie closed its link.
    ASSERT_FALSE(peer.is_open());
    auto code = vx::util::error_code_of(peer.failure());
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, boost::asio::error::eof);
  }
}

TEST(OrsadTieRejected, RejectedMessagesFailTheTie)
{
  struct case_t {
    std::string name;
    std::string body;
    std::string text;
  };
  // SerializePartialAsString writes this message without checking that required fields are set.
  // Its expected text names no message type, unlike that of the other two cases.
  to_daemon_t no_revision;
  no_revision.set_tag(to_daemon_t::GET_CONFIG_RESPONSE);
  no_revision.mutable_config();
  const std::vector<case_t> cases = {
      {"garbage frame", "\xff\xff\xff", "zt.Orsad2VexaDMessage: invalid message format"},
      {"empty frame", "", "zt.Orsad2VexaDMessage: invalid message format"},
      {"configuration answer without revision", no_revision.SerializePartialAsString(), "invalid message format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct owner_t : vx::orsad::tie_t::delegate_t {
      void on_error(std::exception_ptr e) override { errors.push_back(vx::util::exception_text(e)); }
      std::vector<std::string> errors;
    } owner;
    boost::asio::io_context io;
    auto pair = vx::testbed::make_socket_pair(io);
    vx::testbed::orsad_peer_t peer(std::move(pair.orsad_end));
    vx::orsad::tie_t tie(owner, vx::io::make_length_prefixed_stream(std::move(pair.daemon_end)));
    bool called = false;
    // With a configuration request waiting, the refusal must come from the content of the frame
    // and not from an answer without a request.
    tie.get_config([&](unsigned, const zt::VexaDConfig&) { called = true; });
    peer.send_bytes(c.body);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (owner.errors.empty() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(owner.errors, std::vector<std::string>{c.text});
    EXPECT_FALSE(called);
  }
}

// Of the six records only application 2 gets through. It stands between the ignored ones, so
// skipping a record must not end the handling of the rest of the message.
TEST_F(OrsadTie, IgnoredComponentsAreNeitherStoredNorDelivered)
{
  std::vector<int> delivered;
  tie_->connect_app_info([&](const zt::AppInfo& info) { delivered.push_back(info.app()); });
  ASSERT_TRUE(run_until([&] { return peer_.subscribed(); }));

  peer_.publish_appinfo({app_info(60, 1), app_info(100, 1), app_info(200, 1), app_info(2, 1), app_info(300, 1),
                         app_info(400, 1)});
  ASSERT_TRUE(run_until([&] { return !delivered.empty(); }));
  // Gives a wrongly passed record time to arrive; the wait above ends at the first delivery.
  settle();
  EXPECT_EQ(delivered, std::vector<int>{2});

  // A late subscriber is given only what was stored.
  std::vector<int> replayed;
  // The loop is not run between this call and the check, so the replay happens inside
  // connect_app_info.
  tie_->connect_app_info([&](const zt::AppInfo& info) { replayed.push_back(info.app()); });
  EXPECT_EQ(replayed, std::vector<int>{2});
}

TEST_F(OrsadTie, LateSubscriberGetsTheStoredRecordsFirst)
{
  std::vector<std::string> first;
  tie_->connect_app_info([&](const zt::AppInfo& info) {
    first.push_back(std::to_string(info.app()) + "/" + std::to_string(info.pid()));
  });
  // The first slot makes the tie subscribe, and the records are published once that request has
  // reached the peer.
  ASSERT_TRUE(run_until([&] { return peer_.subscribed(); }));

  // Arrival order 5 before 2; the replay goes by application number.
  peer_.publish_appinfo({app_info(5, 50), app_info(2, 20)});
  ASSERT_TRUE(run_until([&] { return first.size() == 2; }));
  EXPECT_EQ(first, (std::vector<std::string>{"5/50", "2/20"}));

  std::vector<std::string> second;
  tie_->connect_app_info([&](const zt::AppInfo& info) {
    second.push_back(std::to_string(info.app()) + "/" + std::to_string(info.pid()));
  });
  EXPECT_EQ(second, (std::vector<std::string>{"2/20", "5/50"}));

  // A new record for a stored application goes to both slots, each after what it already had: 2/21
  // becomes the third entry in either list.
  peer_.publish_appinfo({app_info(2, 21)});
  ASSERT_TRUE(run_until([&] { return second.size() == 3; }));
  EXPECT_EQ(second, (std::vector<std::string>{"2/20", "5/50", "2/21"}));
  EXPECT_EQ(first, (std::vector<std::string>{"5/50", "2/20", "2/21"}));

  // The replay holds the latest record of each component.
  std::vector<std::string> third;
  tie_->connect_app_info([&](const zt::AppInfo& info) {
    third.push_back(std::to_string(info.app()) + "/" + std::to_string(info.pid()));
  });
  EXPECT_EQ(third, (std::vector<std::string>{"2/21", "5/50"}));

  // Three slots were connected, but only one subscription is sent. Running the loop dry first
  // would bring any further one to light.
  settle();
  EXPECT_EQ(peer_.count(from_daemon_t::SUBSCRIBE_TO_APPINFO), 1u);
}

// The first slot connected triggers the subscription and gets no replay, even though application 2
// is already stored; the second slot gets the stored record at once.
TEST_F(OrsadTie, RecordsBeforeTheFirstSubscriberAreStoredButNotGivenToIt)
{
  to_daemon_t early;
  early.set_tag(to_daemon_t::APPINFO_NOTIFICATION);
  *early.add_appinfo() = app_info(2, 7);
  peer_.send(early);
  // The notification must be read and stored before a slot is connected, or the test would not
  // cover stored records.
  settle();

  std::vector<int> first;
  tie_->connect_app_info([&](const zt::AppInfo& info) { first.push_back(info.app()); });
  EXPECT_TRUE(first.empty());
  std::vector<int> second;
  tie_->connect_app_info([&](const zt::AppInfo& info) { second.push_back(info.app()); });
  EXPECT_EQ(second, std::vector<int>{2});
  settle();
  EXPECT_EQ(peer_.count(from_daemon_t::SUBSCRIBE_TO_APPINFO), 1u);
}

TEST_F(OrsadTie, DisconnectedSlotGetsNoMoreRecords)
{
  std::vector<int> got;
  auto connection = tie_->connect_app_info([&](const zt::AppInfo& info) { got.push_back(info.app()); });
  ASSERT_TRUE(run_until([&] { return peer_.subscribed(); }));
  peer_.publish_appinfo({app_info(2, 1)});
  ASSERT_TRUE(run_until([&] { return got.size() == 1; }));
  connection.disconnect();
  peer_.publish_appinfo({app_info(5, 1)});
  // Nothing is expected to happen, so there is no condition to wait for; the loop is run dry
  // instead.
  settle();
  EXPECT_EQ(got, std::vector<int>{2});
}

// A standard exception from a slot does not leave the loop. It reaches the owner through on_error
// with its text unchanged, and the link is closed.
TEST_F(OrsadTie, SlotRaisingAStandardExceptionFailsTheTie)
{
  tie_->connect_app_info([](const zt::AppInfo&) { throw std::runtime_error("slot failed"); });
  ASSERT_TRUE(run_until([&] { return peer_.subscribed(); }));
  peer_.publish_appinfo({app_info(2, 1)});
  ASSERT_TRUE(run_until([&] { return !owner_errors_.empty() && !peer_.is_open(); }));
  EXPECT_EQ(owner_error_texts(), std::vector<std::string>{"slot failed"});
  EXPECT_TRUE(peer_saw_end_of_file());
}

TEST_F(OrsadTie, PathCallbackRaisingAStandardExceptionFailsTheTie)
{
  // The answer is in place before the request, so the callback runs as soon as the exchange
  // completes.
  peer_.serve_path(request_t::pellow, path_answer_t::path("/p"));
  tie_->get_pellow([](std::exception_ptr, const std::string&) { throw std::runtime_error("cannot connect"); });
  ASSERT_TRUE(run_until([&] { return !owner_errors_.empty() && !peer_.is_open(); }));
  EXPECT_EQ(owner_error_texts(), std::vector<std::string>{"cannot connect"});
}

// A configuration that cannot be applied throws a suite error code by value:
// it passes the tie and the codec, leaves the event loop, and OrsaD hears of
// no information for that revision.
TEST_F(OrsadTie, ErrorCodeThrownByTheConfigurationCallbackLeavesTheLoop)
{
  peer_.serve_config(sample_config("/run/y"));
  tie_->get_config([](unsigned, const zt::VexaDConfig&) { throw zt::EC_BAD_CONFIG; });
  std::optional<zt::ErrorCode> thrown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop is driven here and not by run_until, because the exception must be caught around the
  // call that runs the handler.
  while (!thrown && std::chrono::steady_clock::now() < deadline) {
    try {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    } catch (zt::ErrorCode code) {
      thrown = code;
    }
  }
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(*thrown, zt::EC_BAD_CONFIG);
  EXPECT_TRUE(owner_errors_.empty());
  // A report could still be under way after the throw; with the loop run dry, the count of 0 is
  // final. The link stays open, unlike after a standard exception.
  settle();
  EXPECT_EQ(peer_.count(from_daemon_t::MY_INFO_NOTIFICATION), 0u);
  EXPECT_TRUE(peer_.is_open());
}

// The daemon's owner raises from on_error; that leaves the loop after the tie
// has closed itself.
TEST_F(OrsadTie, OwnerRaisingFromOnErrorLeavesTheLoop)
{
  throw_from_owner_ = true;
  // Bytes that the tie refuses as an invalid message, which makes it call on_error.
  peer_.send_bytes("\x08\x09");
  std::optional<std::string> thrown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!thrown && std::chrono::steady_clock::now() < deadline) {
    try {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    } catch (const cf_exception_t& e) {
      thrown = e.what();
      EXPECT_EQ(cf_error_code(e), zt::EC_MONITOR_IPC_ERROR);
    }
  }
  // The prefix "OrsaD: " is added by the owner's on_error; the rest is the text of the tie's own
  // error.
  EXPECT_EQ(thrown, "OrsaD: zt.Orsad2VexaDMessage: invalid message format");
  ASSERT_TRUE(run_until([&] { return !peer_.is_open(); }));
  EXPECT_TRUE(peer_saw_end_of_file());
}

TEST_F(OrsadTie, OrsadClosingItsEndReachesTheOwner)
{
  bool called = false;
  tie_->get_config([&](unsigned, const zt::VexaDConfig&) { called = true; });
  // The request must be waiting at the peer when it closes, so that the test covers a callback
  // dropped by a lost link.
  ASSERT_TRUE(run_until([&] { return peer_.held(request_t::config) == 1; }));
  peer_.close();
  ASSERT_TRUE(run_until([&] { return !owner_errors_.empty(); }));
  ASSERT_EQ(owner_errors_.size(), 1u);
  auto code = vx::util::error_code_of(owner_errors_[0]);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, boost::asio::error::eof);
  settle();
  EXPECT_FALSE(called);
}

TEST_F(OrsadTie, CloseDropsOutstandingConfigurationRequests)
{
  // Each callback holds a copy of its token, so the use count tells whether it still exists: 2
  // while the tie keeps the callback, 1 when only the local pointer is left.
  auto config_token = std::make_shared<int>(0);
  auto pellow_token = std::make_shared<int>(0);
  bool config_called = false;
  bool pellow_called = false;
  tie_->get_config([&, t = config_token](unsigned, const zt::VexaDConfig&) { config_called = true; });
  tie_->get_pellow([&, t = pellow_token](std::exception_ptr, const std::string&) { pellow_called = true; });
  ASSERT_TRUE(run_until([&] { return peer_.held(request_t::config) == 1 && peer_.held(request_t::pellow) == 1; }));

  tie_->close();
  // The configuration callback is gone at once; the socket-path callback stays
  // until the tie itself goes.
  EXPECT_EQ(config_token.use_count(), 1);
  EXPECT_EQ(pellow_token.use_count(), 2);

  ASSERT_TRUE(run_until([&] { return !peer_.is_open(); }));
  EXPECT_TRUE(peer_saw_end_of_file());
  settle();
  EXPECT_FALSE(config_called);
  EXPECT_FALSE(pellow_called);
  // Closing from the daemon's own side is not reported to the owner as an error.
  EXPECT_TRUE(owner_errors_.empty());

  // Destroying the tie releases the waiting socket-path callback without calling it.
  tie_.reset();
  EXPECT_EQ(pellow_token.use_count(), 1);
  EXPECT_FALSE(pellow_called);
}

TEST_F(OrsadTie, StatisticsAreMovedToOrsad)
{
  zt::VexaDAppStat stat;
  for (auto* entry : {stat.mutable_update(), stat.mutable_file(), stat.mutable_engine(), stat.mutable_url(),
                      stat.mutable_ql_adaptor()}) {
    entry->set_base(1);
    entry->set_in(2);
    entry->set_out(3);
  }
  // Copied before the move, since the original is empty afterwards and could not be compared with
  // what the peer received.
  const zt::VexaDAppStat expected = stat;
  tie_->send_app_stat(std::move(stat));
  EXPECT_EQ(stat.ByteSizeLong(), 0u);  // NOLINT(bugprone-use-after-move): left empty by contract
  ASSERT_TRUE(run_until([&] { return peer_.count(from_daemon_t::MY_STAT_NOTIFICATION) == 1; }));
  const auto* m = peer_.last(from_daemon_t::MY_STAT_NOTIFICATION);
  EXPECT_EQ(m->stat().SerializeAsString(), expected.SerializeAsString());
  EXPECT_FALSE(m->has_config_revision());
  EXPECT_FALSE(m->has_info());
}

TEST_F(OrsadTie, SetAppInfoKeepsACopy)
{
  zt::VexaDAppInfo info;
  info.set_engine_kv_id("a");
  tie_->set_app_info(info);
  info.set_engine_kv_id("b");  // the tie keeps its own copy
  peer_.serve_config(zt::VexaDConfig());
  tie_->get_config([](unsigned, const zt::VexaDConfig&) {});
  // The first report left with set_app_info and would hold "a" in either case. The second is sent
  // after the caller's record changed to "b", so it tells a copy from a reference.
  ASSERT_TRUE(run_until([&] { return peer_.count(from_daemon_t::MY_INFO_NOTIFICATION) == 2; }));
  EXPECT_EQ(peer_.last(from_daemon_t::MY_INFO_NOTIFICATION)->info().engine_kv_id(), "a");
  EXPECT_EQ(peer_.last(from_daemon_t::MY_INFO_NOTIFICATION)->config_revision(), 1u);
}

}  // namespace
