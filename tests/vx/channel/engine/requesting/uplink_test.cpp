// The requesting side with fake providers and a scripted uplink node: aux
// ids, what a new channel carries and in which order, what the loss of the
// channel or the provider does to every kind of pending work, and which
// engine information reaches the subscriber.

#include "vx/channel/engine/requesting/uplink.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "remote_engine/callbacks.hpp"
#include "remote_engine/scan_info_handler.hpp"
#include "support/log_lines.hpp"
#include "support/run_ready.hpp"
#include "vx/channel/engine/requesting/uplink_peer.hpp"

namespace vx::channel::engine::test {
namespace {

using strings_t = std::vector<std::string>;

// The opener of engine sessions: declares nothing, ignores progress.
struct opener_t : remote_engine::callbacks_t, remote_engine::scan_info_handler_t {
  // The empty reply is what the peer later sees as "supported_callbacks { }" in the start_session
  // text.
  zt::SupportedCallbacks supported_callbacks() override { return {}; }
  void on_scan_info(zt::ScanFileInfo) override {}
};

// Rethrowing is the way to look at the type behind an exception_ptr. The result is true just for
// an error_t that carries no code; an error_t with a code and any other exception give false. The
// pointer must not be null, since rethrowing a null one is undefined, so callers assert it first.
bool is_provider_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const channel_provider_t::error_t& e) {
    return !e.code().has_value();
  } catch (...) {
    return false;
  }
}

class Uplink : public ::testing::Test {
protected:
  Uplink() : uplink_(std::make_unique<uplink_t>(io_)) {}

  // The record is shared between the provider and the test, so a test can still read requests and
  // destroyed after the uplink has dropped the provider. Calling this again on the same uplink
  // replaces the provider and so cancels pending work.
  std::shared_ptr<provider_record_t> install_provider() {
    auto record = std::make_shared<provider_record_t>();
    uplink_->set_provider(std::make_unique<fake_provider_t>(record));
    return record;
  }

  // Each Data's fate, in the order the callbacks ran: "name ok" or
  // "name <error text>".
  uplink_t::data_callback_t note(const std::string& name) {
    // The name is copied into the callback, but outcomes_ is reached through the fixture, so the
    // callback must not run after the fixture is gone.
    return [this, name](std::exception_ptr error) {
      outcomes_.push_back(name + " " + (error ? util::exception_text(error) : "ok"));
    };
  }

  // The size given here is independent of the file size a session was opened with. The content
  // does not matter, as describe() shows just the offset and the length.
  static Data data(std::uint64_t offset, std::size_t size) {
    Data d;
    d.set_offset(offset);
    d.set_buf(std::string(size, 'd'));
    return d;
  }

  void subscribe() {
    // Keeping the one-line text rather than the message lets a test compare whole lists of
    // strings, including which fields are absent.
    uplink_->subscribe([this](Info info) { infos_.push_back(info.ShortDebugString()); });
  }

  // An engine session with one call pending; its completion notes its error.
  void engine_call() {
    // The three numbers come back in the expected start_session text as host_system 7,
    // shell_version 600 and os_type 0. The same opener is passed twice because it implements both
    // interfaces. The session is not closed here, so its id stays taken after a failure.
    auto session = uplink_->open_session({7, 600, 0}, opener_, std::nullopt, opener_);
    // The peer in these tests does not answer the call, so the callback runs when a failure ends
    // the call. The version is ignored.
    uplink_->get_engine_version(session, zt::GetEngineVersion(), [this](std::exception_ptr error, std::uint32_t) {
      outcomes_.push_back(std::string("call ") + (error ? util::exception_text(error) : "ok"));
    });
  }

  // Work posted to the event loop happens here and not before, so a test can check the state
  // between a call and its posted effect.
  void run() { vx::test::run_ready(io_); }

  vx::test::log_lines_t log_;
  boost::asio::io_context io_;
  opener_t opener_;
  strings_t outcomes_;
  strings_t infos_;
  // Declared last so that it is destroyed first, while the event loop, the opener and the lists
  // its callbacks write to still exist.
  std::unique_ptr<uplink_t> uplink_;
};

TEST_F(Uplink, aux_ids_count_up_from_eight_zero_bytes_across_channels_and_providers) {
  auto provider = install_provider();
  EXPECT_EQ(uplink_->open_aux_session(10)->first, std::string(8, '\0'));
  EXPECT_EQ(uplink_->open_aux_session(10)->first, aux_id(1));
  // Refusing the request fails the two open sessions, yet their ids are not handed out again: the
  // next session gets counter value 2.
  refuse_channel(io_, *provider, std::make_exception_ptr(std::runtime_error("Cannot connect")));
  run();
  install_provider();
  // Opening a session without a provider still takes an id; the missing channel is reported later,
  // through the event loop.
  uplink_->set_provider(nullptr);
  const auto third = uplink_->open_aux_session(10);
  EXPECT_EQ(third->first, aux_id(2));
  uplink_->close_aux_session(third);
  // Closing the session with id 2 does not free the id, so this one gets 3.
  EXPECT_EQ(uplink_->open_aux_session(10)->first, aux_id(3));
  // The id is logged as the hex of its bytes in memory order, so counter value 2 reads 02 followed
  // by zeros on a little-endian host.
  EXPECT_TRUE(log_.has("Debug: ENGINE channel uplink: aux session 0200000000000000: closed"));
}

TEST_F(Uplink, a_new_channel_carries_aux_sessions_with_their_data_then_the_subscription_then_the_engine) {
  auto provider = install_provider();
  // The work is asked for in the reverse of the order expected on the wire: engine, subscription,
  // aux. The expected list therefore shows that the kind of work decides the order, not the time
  // of asking.
  engine_call();
  subscribe();
  const auto a = uplink_->open_aux_session(20000);
  uplink_->send_data(a, data(0, 8192), note("a0"));
  // 11808 is 20000 - 8192, so this Data covers the end of the file and leaves a gap after the
  // first one, which ends at 8192. Offsets are carried as given and need not be adjacent.
  uplink_->send_data(a, data(11808, 8192), note("a1"));
  const auto b = uplink_->open_aux_session(5);
  uplink_->send_data(b, data(0, 5), note("b0"));
  run();
  ASSERT_EQ(provider->requests.size(), 1u);  // one request, however many wait
  // Data queued before there is a channel neither fails nor completes; its callback waits for the
  // write.
  EXPECT_TRUE(outcomes_.empty());

  peer_t peer(give_channel(io_, *provider));
  run();
  EXPECT_TRUE(log_.has("Debug: ENGINE channel uplink: channel created"));
  // Everything of session a comes before the start of session b, so a start always precedes the
  // Data of its own session.
  EXPECT_EQ(peer.take_texts(),
            (strings_t{"aux 0000000000000000 start 20000", "aux 0000000000000000 data 0 8192",
                       "aux 0000000000000000 data 11808 8192", "aux 0100000000000000 start 5",
                       "aux 0100000000000000 data 0 5", "subscribe",
                       "engine session_id: 0 start_session { environment { host_system: 7 shell_version: 600 "
                       "os_type: 0 } supported_callbacks { } }",
                       "engine session_id: 0 call { get_engine_version { } }"}));
  // A Data is reported ok once it has been written, without an answer from the peer. The engine
  // call is missing here because it needs an answer and none came.
  EXPECT_EQ(outcomes_, (strings_t{"a0 ok", "a1 ok", "b0 ok"}));

  // With the channel up, everything goes out at once.
  const auto c = uplink_->open_aux_session(1);
  uplink_->send_data(c, data(0, 1), note("c0"));
  uplink_->close_aux_session(a);
  run();
  // The peer returns what was written since the last call, so the eight messages checked above do
  // not show up again.
  EXPECT_EQ(peer.take_texts(), (strings_t{"aux 0200000000000000 start 1", "aux 0200000000000000 data 0 1",
                                          "aux 0000000000000000 alarm"}));
  EXPECT_EQ(outcomes_.back(), "c0 ok");
  EXPECT_EQ(provider->requests.size(), 1u);
}

TEST_F(Uplink, a_broken_channel_fails_every_queued_data_once_and_late_completions_do_nothing) {
  auto provider = install_provider();
  subscribe();
  const auto a = uplink_->open_aux_session(100);
  peer_t peer(give_channel(io_, *provider));
  run();
  engine_call();
  run();
  // With the write held open, none of the three Data below can complete, so all of them are still
  // pending when the channel breaks.
  peer.script()->hold_sends(true);
  uplink_->send_data(a, data(0, 10), note("a0"));
  uplink_->send_data(a, data(10, 10), note("a1"));
  run();
  uplink_->send_data(a, data(20, 10), note("a2"));  // queued behind the held write
  peer.script()->push_error(std::make_exception_ptr(std::runtime_error("Channel closed by peer")));
  run();

  // Aux Data fail first, in the order they were sent, and the engine call after them. Each name
  // appears once although a write was still under way for the session.
  EXPECT_EQ(outcomes_, (strings_t{"a0 Channel closed by peer", "a1 Channel closed by peer",
                                  "a2 Channel closed by peer", "call Channel closed by peer"}));
  EXPECT_TRUE(log_.has("Error: ENGINE channel uplink: Channel closed by peer"));
  // The uplink's station id went with the channel.
  EXPECT_EQ(infos_, strings_t{"kv_station_id: \"\""});
  EXPECT_TRUE(peer.script()->destroyed());
  EXPECT_FALSE(uplink_->has_channel());

  // Later Data on the failed session hear the same error, posted, even when
  // the uplink has gone meanwhile.
  uplink_->send_data(a, data(30, 10), note("a3"));
  // Still the four outcomes from before, so the callback was not run from inside send_data.
  EXPECT_EQ(outcomes_.size(), 4u);
  // The callback was already posted to the event loop, so it outlives the uplink. Data still
  // queued inside the uplink are treated differently: destruction drops their callbacks.
  uplink_.reset();
  run();
  EXPECT_EQ(outcomes_.back(), "a3 Channel closed by peer");
}

TEST_F(Uplink, without_a_provider_every_need_for_the_channel_fails_with_no_uplink_configured) {
  subscribe();  // waits for a provider without failing anything
  const auto a = uplink_->open_aux_session(10);
  std::exception_ptr before, after;
  uplink_->send_data(a, data(0, 10), [&](std::exception_ptr e) { before = e; });
  engine_call();
  // The failure is posted rather than reported from inside send_data, so a caller is not
  // re-entered while it is still making its calls.
  EXPECT_FALSE(before);
  run();
  ASSERT_TRUE(before);
  EXPECT_EQ(util::exception_text(before), "No uplink configured");
  EXPECT_TRUE(is_provider_error(before));
  EXPECT_EQ(outcomes_, strings_t{"call No uplink configured"});

  // By now the session itself has failed, so this Data takes another path than the first one: it
  // is answered with the stored error, again through the event loop.
  uplink_->send_data(a, data(0, 10), [&](std::exception_ptr e) { after = e; });
  EXPECT_FALSE(after);
  run();
  ASSERT_TRUE(after);
  EXPECT_TRUE(is_provider_error(after));
  // The subscriber is not told of an empty station id, since there was no channel whose station id
  // could be lost.
  EXPECT_TRUE(infos_.empty());
}

TEST_F(Uplink, a_no_uplink_failure_posted_before_a_provider_came_fails_nothing_the_provider_serves) {
  // Without a provider this posts a failure to the event loop. The provider is installed before
  // the loop runs, so the failure is out of date by the time it is handled.
  uplink_->open_aux_session(10);
  auto provider = install_provider();
  const auto b = uplink_->open_aux_session(10);
  uplink_->send_data(b, data(0, 1), note("b0"));
  run();
  EXPECT_TRUE(outcomes_.empty());
  // The session's own error must stay unset too. Otherwise the channel given below would announce
  // the session but its Data would have failed.
  EXPECT_FALSE(b->second.error);
  peer_t peer(give_channel(io_, *provider));
  run();
  EXPECT_EQ(outcomes_, strings_t{"b0 ok"});
}

TEST_F(Uplink, a_failed_channel_request_fails_everything_without_a_station_id_note) {
  auto provider = install_provider();
  subscribe();
  const auto a = uplink_->open_aux_session(10);
  uplink_->send_data(a, data(0, 10), note("a0"));
  engine_call();
  run();
  ASSERT_EQ(provider->requests.size(), 1u);
  refuse_channel(io_, *provider,
                 std::make_exception_ptr(channel_provider_t::error_t("Cannot connect to 0000000B: refused")));
  run();
  // Aux Data come before the engine call, as they do when an existing channel breaks.
  EXPECT_EQ(outcomes_, (strings_t{"a0 Cannot connect to 0000000B: refused", "call Cannot connect to 0000000B: refused"}));
  EXPECT_TRUE(infos_.empty());
  // Nothing is retried on its own.
  run();
  EXPECT_EQ(provider->requests.size(), 1u);
}

// A Data callback run by the failure of all may close its own session and
// one the failure has not reached: a closed session's callbacks never run,
// and a session opened from the callback waits for the next channel.
TEST_F(Uplink, a_failure_callback_may_close_sessions_and_open_one) {
  auto provider = install_provider();
  const auto a = uplink_->open_aux_session(20);
  const auto b = uplink_->open_aux_session(10);
  const auto c = uplink_->open_aux_session(10);
  std::optional<uplink_t::aux_session_t> opened;
  // This callback runs while the uplink is still walking through its failed work, and it changes
  // the sessions being walked. Closing a drops a1, which waits behind this Data, and closing b
  // drops b0 before the failure gets there; c is left alone and still hears the error.
  uplink_->send_data(a, data(0, 10), [&](std::exception_ptr error) {
    note("a0")(error);
    uplink_->close_aux_session(a);
    uplink_->close_aux_session(b);
    opened = uplink_->open_aux_session(5);
  });
  uplink_->send_data(a, data(10, 10), note("a1"));
  uplink_->send_data(b, data(0, 10), note("b0"));
  uplink_->send_data(c, data(0, 10), note("c0"));
  run();
  refuse_channel(io_, *provider, std::make_exception_ptr(channel_provider_t::error_t("Cannot connect to 0000000B")));
  run();
  EXPECT_EQ(outcomes_, (strings_t{"a0 Cannot connect to 0000000B", "c0 Cannot connect to 0000000B"}));
  ASSERT_TRUE(opened);
  // The new session was opened while the failure was being handed out, but it must not inherit
  // that error.
  EXPECT_FALSE((*opened)->second.error);
  // The two are c, which has failed but was not closed, and the session opened from the callback.
  EXPECT_EQ(uplink_->aux_sessions().size(), 2u);
  // The second request is for the session opened from the callback; the failed ones do not ask for
  // a channel.
  EXPECT_EQ(provider->requests.size(), 2u);
}

TEST_F(Uplink, a_new_provider_cancels_everything_and_asks_at_once_only_for_a_subscriber) {
  auto first = install_provider();
  const auto a = uplink_->open_aux_session(10);
  uplink_->send_data(a, data(0, 10), note("a0"));
  peer_t peer(give_channel(io_, *first));
  run();
  engine_call();
  // Held after a0 has been written, so that a1 is still pending when the provider changes while a0
  // is already reported ok.
  peer.script()->hold_sends(true);
  uplink_->send_data(a, data(10, 10), note("a1"));
  run();

  auto second = install_provider();
  // The old provider and its channel are gone as soon as set_provider returns, before the event
  // loop runs. The callbacks of the cancelled work follow in the loop.
  EXPECT_TRUE(first->destroyed);
  EXPECT_TRUE(peer.script()->destroyed());
  run();
  EXPECT_EQ(outcomes_, (strings_t{"a0 ok", "a1 Canceled", "call Canceled"}));
  EXPECT_TRUE(second->requests.empty());  // nobody needs the channel

  subscribe();
  // The request is made inside subscribe, without a turn of the event loop.
  EXPECT_EQ(second->requests.size(), 1u);
  // The subscription is not cancelled with the other work. It moves on to the new provider, so the
  // subscriber need not ask again.
  auto third = install_provider();
  EXPECT_EQ(third->requests.size(), 1u);  // the subscription asks at once
  EXPECT_TRUE(infos_.empty());            // no channel existed
  peer_t again(give_channel(io_, *third));
  run();
  // The failed session is announced again, without data, for its owner to close.
  EXPECT_EQ(again.take_texts(), (strings_t{"aux 0000000000000000 start 10", "subscribe"}));
  uplink_->close_aux_session(a);
  run();
  EXPECT_TRUE(again.take_texts().empty());  // a failed session's close sends nothing
}

TEST_F(Uplink, a_waiting_engine_request_is_kept_across_a_provider_change) {
  auto first = install_provider();
  engine_call();
  run();
  ASSERT_EQ(first->requests.size(), 1u);
  auto second = install_provider();
  run();
  // The call is cancelled, but the engine's wish for a channel is not; it is answered by the next
  // channel that comes.
  EXPECT_EQ(outcomes_, strings_t{"call Canceled"});
  // The next channel, asked for by new work, answers the engine's request;
  // the ended session 0 keeps its id until it is closed.
  engine_call();
  const auto a = uplink_->open_aux_session(3);
  // The engine call and the aux session share one request to the new provider.
  ASSERT_EQ(second->requests.size(), 1u);
  peer_t peer(give_channel(io_, *second));
  run();
  // The cancelled call is not sent again. The new engine session has id 1 because the first one,
  // never closed, still holds 0.
  EXPECT_EQ(peer.take_texts(),
            (strings_t{"aux 0000000000000000 start 3",
                       "engine session_id: 1 start_session { environment { host_system: 7 shell_version: 600 "
                       "os_type: 0 } supported_callbacks { } }",
                       "engine session_id: 1 call { get_engine_version { } }"}));
  uplink_->close_aux_session(a);
}

TEST_F(Uplink, a_second_channel_request_replaces_the_first) {
  auto provider = install_provider();
  // The comma expression opens an aux session first, because that makes the request which
  // give_channel then answers, and yields the provider. The session has no other role here.
  peer_t peer(give_channel(io_, *(uplink_->open_aux_session(1), provider)));
  run();
  strings_t answers;
  // This callback is dropped uncalled when the next get_ipc comes before the event loop has run;
  // it does not even get an error.
  uplink_->get_ipc([&](std::exception_ptr, remote_engine::ipc_t*) { answers.push_back("first"); });
  uplink_->get_ipc([&](std::exception_ptr e, remote_engine::ipc_t* ipc) {
    answers.push_back(std::string("second ") + (e ? "error" : "") + (ipc ? "ipc" : ""));
  });
  run();
  EXPECT_EQ(answers, strings_t{"second ipc"});

  uplink_->set_provider(nullptr);
  // Without a provider the callback gets an error and a null ipc, which is why " ipc" is missing
  // from the expected text.
  uplink_->get_ipc([&](std::exception_ptr e, remote_engine::ipc_t* ipc) {
    answers.push_back(std::string("third ") + util::exception_text(e) + (ipc ? " ipc" : ""));
  });
  run();
  EXPECT_EQ(answers.back(), "third No uplink configured");
}

TEST_F(Uplink, closing_sessions_sends_an_alarm_only_for_a_healthy_session_on_a_channel) {
  auto provider = install_provider();
  const auto waiting = uplink_->open_aux_session(1);
  uplink_->send_data(waiting, data(0, 1), note("w0"));
  uplink_->close_aux_session(waiting);  // no channel: nothing goes out, the callback is dropped
  // The closed session took id 0, so healthy has id 1 and aborted id 2; the alarm and the expected
  // texts below rely on this.
  const auto healthy = uplink_->open_aux_session(2);
  const auto aborted = uplink_->open_aux_session(3);
  peer_t peer(give_channel(io_, *provider));
  run();
  // Discards the two start messages, so that the final check sees just what follows.
  peer.take();
  // The text format reads the escapes as octal bytes. The low byte comes first, so this is counter
  // value 2, the aborted session.
  peer.push("aux { id: \"\\002\\000\\000\\000\\000\\000\\000\\000\" alarm { what: \"Internal server error\" } }");
  run();
  peer.script()->hold_sends(true);
  uplink_->send_data(healthy, data(0, 2), note("h0"));
  run();
  uplink_->close_aux_session(healthy);  // its written-later Data is dropped uncalled
  uplink_->close_aux_session(aborted);
  // Both are needed: new writes are no longer held, and the one already held is completed so that
  // the queue behind it can move.
  peer.script()->hold_sends(false);
  peer.script()->complete_send();
  run();
  // The Data had already been handed to the channel when its session was closed, so it still
  // appears, with the alarm behind it. The aborted session sends no alarm of its own, since the
  // peer ended it.
  EXPECT_EQ(peer.take_texts(), (strings_t{"aux 0100000000000000 data 0 2", "aux 0100000000000000 alarm"}));
  // Neither w0, dropped before there was a channel, nor h0, dropped during its write, was
  // reported.
  EXPECT_TRUE(outcomes_.empty());
  EXPECT_TRUE(uplink_->aux_sessions().empty());
}

TEST_F(Uplink, an_alarm_from_the_uplink_fails_only_its_session) {
  struct case_t {
    std::string alarm;
    std::string error;
  };
  const std::vector<case_t> cases = {
      {"alarm { what: \"Internal server error\" }", "Session aborted by uplink: Internal server error"},
      {"alarm { what: \"\" }", "Session aborted by uplink"},
      {"alarm { }", "Session aborted by uplink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alarm);
    // A new uplink for each case restarts the ids at zero, so the alarm below can name the first
    // session by a fixed text.
    boost::asio::io_context io;
    uplink_t uplink(io);
    auto provider = std::make_shared<provider_record_t>();
    uplink.set_provider(std::make_unique<fake_provider_t>(provider));
    const auto a = uplink.open_aux_session(10);
    const auto b = uplink.open_aux_session(10);
    peer_t peer(give_channel(io, *provider));
    vx::test::run_ready(io);
    // Keeps the Data of session a pending, so that the alarm finds something to fail.
    peer.script()->hold_sends(true);
    strings_t fates;
    uplink.send_data(a, data(0, 1), [&](std::exception_ptr e) { fates.push_back("a " + util::exception_text(e)); });
    peer.push("aux { id: \"\\000\\000\\000\\000\\000\\000\\000\\000\" " + c.alarm + " }");
    vx::test::run_ready(io);
    // The peer's text is added after a colon when there is one. An empty text and a missing one
    // give the same error, without a trailing colon.
    EXPECT_EQ(fates, strings_t{"a " + c.error});
    uplink.send_data(a, data(1, 1), [&](std::exception_ptr e) { fates.push_back("a " + util::exception_text(e)); });
    vx::test::run_ready(io);
    EXPECT_EQ(fates.back(), "a " + c.error);
    EXPECT_FALSE(b->second.error);
    EXPECT_TRUE(uplink.has_channel());
  }
  // One for a session this side does not hold is ignored.
  auto provider = install_provider();
  uplink_->open_aux_session(1);
  peer_t peer(give_channel(io_, *provider));
  run();
  // Octal 011 is 9, an id that was not handed out here; the log line shows it as 09 followed by
  // zeros.
  peer.push("aux { id: \"\\011\\000\\000\\000\\000\\000\\000\\000\" alarm { } }");
  run();
  EXPECT_TRUE(log_.has("Debug: ENGINE channel uplink: Ignoring alarm for session 0900000000000000: session is not open"));
  EXPECT_TRUE(uplink_->has_channel());
}

// The owner of an aux session hears of its failure also when no Data waits:
// the uplink may have dropped bytes it had taken. It hears once, after the
// callbacks of the Data still queued, and not at all once it has closed
// the session.
TEST_F(Uplink, a_failed_aux_session_tells_its_owner_once_also_after_all_data_was_written) {
  // Built as a message rather than from text because the id is raw bytes that differ from case to
  // case: all cases share one uplink, whose counter runs on.
  const auto alarm = [](peer_t& peer, const std::string& id) {
    UplinkMessage message;
    message.mutable_aux()->set_id(id);
    message.mutable_aux()->mutable_alarm()->set_what("Internal server error");
    peer.push(message);
  };
  const std::string aborted = "Session aborted by uplink: Internal server error";
  struct case_t {
    const char* name;
    bool queued;         // a Data still waits to be written when the session fails
    bool close_in_data;  // that Data's callback closes the session
    std::function<void(peer_t&, const std::string& id)> fail;
    strings_t outcomes;
  };
  const auto by_channel = [](peer_t& peer, const std::string&) {
    peer.script()->push_error(std::make_exception_ptr(std::runtime_error("Channel closed by peer")));
  };
  // Installing another provider cancels the session, so the peer is not needed for this failure.
  const auto by_provider = [this](peer_t&, const std::string&) { install_provider(); };
  const std::vector<case_t> cases{
      {"an alarm after every Data was written", false, false, alarm, {"d0 ok", "failed " + aborted}},
      {"an alarm while a Data waits", true, false, alarm, {"d0 " + aborted, "failed " + aborted}},
      {"an alarm while a Data waits whose callback closes the session", true, true, alarm, {"d0 " + aborted}},
      {"the channel breaks after every Data was written", false, false, by_channel,
       {"d0 ok", "failed Channel closed by peer"}},
      {"a new provider after every Data was written", false, false, by_provider, {"d0 ok", "failed Canceled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes_.clear();
    auto provider = install_provider();
    // Held in an optional so that the Data callback can take the handle out when it closes the
    // session. The clean-up at the end of the case then knows whether there is still something to
    // close.
    std::optional<uplink_t::aux_session_t> session = uplink_->open_aux_session(
        100, [this](std::exception_ptr error) { outcomes_.push_back("failed " + util::exception_text(error)); });
    const std::string id = (*session)->first;
    peer_t peer(give_channel(io_, *provider));
    run();
    peer.script()->hold_sends(c.queued);
    uplink_->send_data(*session, data(0, 10), [&](std::exception_ptr error) {
      note("d0")(error);
      // The exchange empties the optional before the session is closed, so the handle cannot be
      // used a second time. In this case the owner's "failed" must not follow, as the session is
      // closed by the time its turn comes.
      if (c.close_in_data) uplink_->close_aux_session(*std::exchange(session, std::nullopt));
    });
    run();
    c.fail(peer, id);
    run();
    EXPECT_EQ(outcomes_, c.outcomes);
    // Nothing more, whatever follows.
    alarm(peer, id);
    run();
    EXPECT_EQ(outcomes_, c.outcomes);
    if (session) uplink_->close_aux_session(*session);
    peer.script()->hold_sends(false);
    peer.script()->complete_send();
    run();
  }
  // A session closed before it fails tells nobody.
  outcomes_.clear();
  auto provider = install_provider();
  const auto closed = uplink_->open_aux_session(1, [this](std::exception_ptr) { outcomes_.push_back("failed"); });
  const std::string id = closed->first;
  peer_t peer(give_channel(io_, *provider));
  run();
  uplink_->close_aux_session(closed);
  // Both kinds of failure are tried on the closed session: an alarm that names it, and below a
  // provider change that cancels whatever is open.
  alarm(peer, id);
  run();
  install_provider();
  run();
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(Uplink, only_usable_engine_information_reaches_the_subscriber) {
  const std::string complete = "core_engine_version: \"11.1\" base_stamp: 5 max_forks: 2 core_fingerprint: \"f\" "
                               "api_version: 3";
  // Lacks order, type and sha1, so each case can add all three or leave one out.
  const std::string base = "path: \"p\" virus_records: 1 version: 4 timestamp: 1 md5: \"m\" load_result: EC_OK";
  // Fields in declaration order, as the one-line text writes them.
  auto with_base = [](const std::string& fields) {
    return "core_engine_version: \"11.1\" virus_base { " + fields +
           " } base_stamp: 5 max_forks: 2 core_fingerprint: \"f\" api_version: 3";
  };
  struct case_t {
    const char* name;
    std::string info;
    std::string delivered;  // empty: nothing
  };
  const std::vector<case_t> cases = {
      {"complete", "ql_info { " + complete + " }", "ql_info { " + complete + " }"},
      {"complete with full bases",
       "ql_info { " + with_base(base + " order: 1 type: 2 sha1: \"s\"") + " }",
       "ql_info { " + with_base(base + " order: 1 type: 2 sha1: \"s\"") + " }"},
      {"no fingerprint", "ql_info { core_engine_version: \"11.1\" base_stamp: 5 max_forks: 2 api_version: 3 }", ""},
      {"no api version", "ql_info { core_engine_version: \"11.1\" core_fingerprint: \"f\" base_stamp: 5 max_forks: 2 }",
       ""},
      {"a base without sha1", "ql_info { " + with_base(base + " order: 1 type: 2") + " }", ""},
      {"a base without order", "ql_info { " + with_base(base + " type: 2 sha1: \"s\"") + " }", ""},
      {"incomplete with a station id", "ql_info { api_version: 3 } kv_station_id: \"S\"", "kv_station_id: \"S\""},
      {"an empty station id", "kv_station_id: \"\"", "kv_station_id: \"\""},
      {"neither", "", ""},
  };
  auto provider = install_provider();
  subscribe();
  peer_t peer(give_channel(io_, *provider));
  run();
  // Also empties the peer's list, so the check after unsubscribe sees that message alone.
  EXPECT_EQ(peer.take_texts(), strings_t{"subscribe"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    infos_.clear();
    // The peer parses and serializes partial messages, so information with required fields missing
    // really reaches the uplink.
    peer.push("info { " + c.info + " }");
    run();
    // An unusable ql_info is removed on its own: a station id beside it is still delivered, even
    // an empty one, because it is present. If nothing is left, the subscriber is not called at
    // all.
    EXPECT_EQ(infos_, c.delivered.empty() ? strings_t{} : strings_t{c.delivered});
  }

  uplink_->unsubscribe();
  run();
  EXPECT_EQ(peer.take_texts(), strings_t{"unsubscribe"});
  infos_.clear();
  peer.push("info { kv_station_id: \"S\" }");
  run();
  EXPECT_TRUE(infos_.empty());
  // Unsubscribing ends the flow of information but leaves the channel up for other work.
  EXPECT_TRUE(uplink_->has_channel());
}

TEST_F(Uplink, a_subscriber_may_unsubscribe_from_within) {
  auto provider = install_provider();
  int calls = 0;
  uplink_->subscribe([&](Info) {
    ++calls;
    // Removes the subscription while its own callback is still running, so the uplink must not
    // depend on the stored callback once this returns.
    uplink_->unsubscribe();
  });
  peer_t peer(give_channel(io_, *provider));
  run();
  peer.push("info { kv_station_id: \"S\" }");
  // Both messages are pushed before the loop runs, so the second is already on its way when the
  // first one unsubscribes; it must be discarded.
  peer.push("info { kv_station_id: \"T\" }");
  run();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(peer.take_texts(), (strings_t{"subscribe", "unsubscribe"}));
}

TEST_F(Uplink, destruction_drops_every_callback_uncalled) {
  auto provider = install_provider();
  subscribe();
  const auto a = uplink_->open_aux_session(10);
  uplink_->send_data(a, data(0, 10), note("a0"));
  engine_call();
  peer_t peer(give_channel(io_, *provider));
  run();
  peer.script()->hold_sends(true);
  uplink_->send_data(a, data(10, 10), note("a1"));
  run();
  // Forgets "a0 ok", which was reported properly before the destruction, so that anything found
  // later comes from the destruction itself.
  outcomes_.clear();
  infos_.clear();
  uplink_.reset();
  // Gives any callback posted during destruction the chance to run and be noticed. Unlike a broken
  // channel, destruction does not send the subscriber an empty station id either.
  run();
  EXPECT_TRUE(outcomes_.empty());
  EXPECT_TRUE(infos_.empty());
  EXPECT_TRUE(provider->destroyed);
  EXPECT_TRUE(peer.script()->destroyed());
}

// Scans wait for their turn beyond the bound and start in the order asked,
// each from its own event-loop step; a waiting scan that is cancelled never
// starts, and none starts once the uplink is gone.
TEST(UplinkScanTurns, scans_past_the_bound_wait_in_order) {
  struct step_t {
    const char* what;
    std::function<void(uplink_t&, std::vector<uplink_t::scan_turn_handle_t>&)> act;
    strings_t started;  // the scans started by this step, in order
    std::size_t running;
    std::size_t waiting;
  };
  boost::asio::io_context io;
  // With two scans allowed per client as well as in total, and none kept back, the total of two is
  // the bound that decides.
  auto uplink = std::make_unique<uplink_t>(
      io, scan_turn_limits_t{.running = 2, .client_running = 2, .kept_for_clients_holding_none = 0});
  strings_t started;
  std::vector<uplink_t::scan_turn_handle_t> turns;
  auto take = [&](uplink_t& u, std::vector<uplink_t::scan_turn_handle_t>& t) {
    const std::string name = "s" + std::to_string(t.size());
    t.push_back(u.take_scan_turn(nullptr, [&started, name] { started.push_back(name); }));
    // A scan that fits is already running when take_scan_turn returns, and its callback is not
    // called: the steps expect "s0 at once" without a further "s0". The callback is for scans that
    // had to wait.
    if (uplink_t::running(t.back())) started.push_back(name + " at once");
  };
  // The steps build on each other, and the index of a handle equals the number in its name. After
  // s2, s3 and s4 have queued, ending s0 starts s2, cancelling s3 takes it out of the queue, and
  // ending s1 and s2 together leaves just s4 to start.
  const std::vector<step_t> steps = {
      {"two fit", [&](auto& u, auto& t) { take(u, t), take(u, t); }, {"s0 at once", "s1 at once"}, 2, 0},
      {"three wait", [&](auto& u, auto& t) { take(u, t), take(u, t), take(u, t); }, {}, 2, 3},
      {"one ends, the first waiting starts", [&](auto& u, auto& t) { u.end_scan_turn(t[0]); }, {"s2"}, 2, 2},
      {"a waiting one is cancelled", [&](auto& u, auto& t) { u.end_scan_turn(t[3]); }, {}, 2, 1},
      {"both running end together", [&](auto& u, auto& t) { u.end_scan_turn(t[1]), u.end_scan_turn(t[2]); }, {"s4"},
       1, 0},
      {"room again: a new one runs at once", [&](auto& u, auto& t) { take(u, t); }, {"s5 at once"}, 2, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    started.clear();
    step.act(*uplink, turns);
    // A waiting scan starts from the event loop and not from inside end_scan_turn, so the loop
    // must run before the lists are compared.
    vx::test::run_ready(io);
    EXPECT_EQ(started, step.started);
    EXPECT_EQ(uplink->running_scans(), step.running);
    EXPECT_EQ(uplink->waiting_scans(), step.waiting);
  }
  // One waits, a running one ends, and the uplink goes before the step runs.
  take(*uplink, turns);
  uplink->end_scan_turn(turns[4]);
  started.clear();
  uplink.reset();
  vx::test::run_ready(io);
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace vx::channel::engine::test
