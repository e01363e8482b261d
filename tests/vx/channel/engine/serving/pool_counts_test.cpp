// What the serving side keeps counted as work starts and ends, against
// what it counts: the aux bytes of each channel, party and node against the
// files' own, through writes, drops, the peer's alarms and channel ends; and
// which aux session gives way, whatever empty channels its party opened.

#include <sys/statvfs.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "share/party.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/serving/channel_groups.hpp"
#include "vx/channel/engine/serving/clients.hpp"
#include "vx/channel/engine/serving/engine_queues.hpp"
#include "vx/channel/engine/serving/serving_fixture.hpp"

namespace vx::channel::engine::test {
namespace {

using counted_texts_t = std::vector<std::string>;

std::string counted_start(const std::string& id, std::uint64_t size = std::uint64_t{1} << 30) {
  return "aux { id: \"" + id + "\" start_session { file_size: " + std::to_string(size) + " } }";
}

std::string counted_data(const std::string& id, std::uint64_t offset, std::uint64_t length) {
  return "aux { id: \"" + id + "\" data { offset: " + std::to_string(offset) + " buf: \"" +
         std::string(length, 'c') + "\" } }";
}

std::string counted_alarm(const std::string& id) { return "aux { id: \"" + id + "\" alarm { } }"; }

share::party_t source_party(const std::string& address) {
  return share::party_t::source(boost::asio::ip::make_address(address));
}

// Channels of two sources and of a link this node opened, each aux session
// started named by its id; the counts are read from the node's pools and
// the files are read one by one.
class AuxByteCounts : public serving_test_t {
protected:
  struct channel_t {
    std::uint64_t link;
    std::string source;  // empty: this node opened the link
    script_t script;
    std::vector<std::string> ids;
  };

  // Each chunk written takes a block of the folder's file system.
  static std::uint64_t block_of(const std::string& path) {
    struct statvfs status {};
    return ::statvfs(path.c_str(), &status) == 0 && status.f_frsize >= 4096 ? status.f_frsize : 4096;
  }

  AuxByteCounts()
      : chunk_(block_of(dir_.path())),
        counted_(local_, dir_.path(), info_,
                 link_limits_t{.aux_bytes = 24 * chunk_,
                               .node_aux_bytes = 48 * chunk_,
                               .guaranteed_aux_bytes = 4 * chunk_,
                               .aux_byte_reserve = 8 * chunk_}) {
    for (const auto& [link, source] : std::vector<std::pair<std::uint64_t, std::string>>{
             {1, "192.0.2.1"}, {2, "192.0.2.1"}, {3, "198.51.100.2"}, {4, ""}}) {
      const std::string name = "c" + std::to_string(channels_.size());
      channels_.push_back({link, source, add_link_channel(counted_, link, name, source), {}});
    }
  }

  share::party_t party_of(const channel_t& channel) const {
    return channel.source.empty() ? share::party_t::link(channel.link) : source_party(channel.source);
  }

  // The client of the n-th channel; null once it has ended.
  const clients_t::client_t* client(std::size_t n) const {
    for (const auto& client : counted_.clients())
      if (client->name() == "c" + std::to_string(n)) return client.get();
    return nullptr;
  }

  // Each channel's, party's and the node's counts against the bytes of the
  // files that are open.
  void expect_counts_match_the_files(const char* step) {
    std::map<share::party_t, std::uint64_t> of_party;
    std::map<share::party_t, std::uint64_t> sessions_of_party;
    std::uint64_t all = 0;
    std::size_t open = 0;
    for (std::size_t n = 0; n < channels_.size(); ++n) {
      const clients_t::client_t* const channel = client(n);
      if (channel == nullptr) continue;
      std::uint64_t files = 0;
      std::size_t sessions = 0;
      for (const auto& id : channels_[n].ids) {
        if (const aux_file_t* file = channel->open_aux_file(id)) files += file->disk_bytes(), ++sessions;
      }
      EXPECT_EQ(channel->aux_bytes(), files) << step << ": channel " << n;
      EXPECT_EQ(channel->aux_sessions(), sessions) << step << ": channel " << n;
      of_party[party_of(channels_[n])] += files;
      sessions_of_party[party_of(channels_[n])] += sessions;
      all += files;
      open += sessions;
    }
    for (const auto& channel : channels_) {
      const share::party_t party = party_of(channel);
      EXPECT_EQ(counted_.pools().aux_bytes().held_by(party), of_party[party]) << step << ": " << party.text();
      EXPECT_EQ(counted_.pools().aux_sessions().held_by(party), sessions_of_party[party])
          << step << ": " << party.text();
    }
    EXPECT_EQ(counted_.aux_bytes(), all) << step;
    EXPECT_EQ(counted_.aux_sessions(), open) << step;
    EXPECT_EQ(files(), open) << step;
  }

  const std::uint64_t chunk_;
  clients_t counted_;
  std::vector<channel_t> channels_;
  std::map<const channel_t*, std::size_t> seen_;
};

TEST_F(AuxByteCounts, the_bytes_of_each_channel_party_and_the_node_are_those_of_its_files) {
  struct step_t {
    const char* what;
    std::size_t channel;
    // What the channel's peer sends; none: the channel ends.
    counted_texts_t messages;
    // Aux alarms the peer gets for it.
    std::size_t dropped = 0;
  };
  // Chunks every other block, each a block on disk.
  const auto chunks = [this](const std::string& id, std::uint64_t first, std::uint64_t count) {
    counted_texts_t texts;
    for (std::uint64_t n = first; n < first + count; ++n) texts.push_back(counted_data(id, 2 * n * chunk_, chunk_));
    return texts;
  };
  const auto with = [](counted_texts_t head, const counted_texts_t& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const step_t steps[] = {
      {"a file written a chunk at a time, every other block", 0, with({counted_start("a")}, chunks("a", 0, 3))},
      {"the source's second link writes", 1, with({counted_start("b")}, chunks("b", 0, 2))},
      {"another source writes two files", 2,
       with(with({counted_start("c"), counted_start("d")}, chunks("c", 0, 2)), chunks("d", 5, 1))},
      {"bytes written again take nothing more", 0, chunks("a", 0, 3)},
      {"Data past the file's end writes nothing", 2, {counted_data("d", std::uint64_t{1} << 40, chunk_)}},
      {"Data of a file not open writes nothing", 2, {counted_data("none", 0, chunk_)}},
      {"a source past its share is dropped with its file", 1, chunks("b", 2, 30), 1},
      {"the peer ends a file", 2, {counted_alarm("c")}},
      {"a link this node opened writes", 3, with({counted_start("e")}, chunks("e", 0, 4))},
      {"a file refused at its start holds nothing", 3, {counted_start(std::string(max_aux_id_size + 1, 'f'))}, 1},
      {"a channel ends with its files", 0, {}},
      {"the other link of its source writes again", 1, with({counted_start("g")}, chunks("g", 0, 2))},
  };
  for (const step_t& step : steps) {
    channel_t& channel = channels_[step.channel];
    if (step.messages.empty()) {
      channel.script->push_error(std::make_exception_ptr(std::runtime_error("gone")));
    } else {
      for (const auto& text : step.messages) {
        push(channel.script, text);
        const std::string start_of = "aux { id: \"";
        if (text.find("start_session") != std::string::npos) {
          const std::size_t from = start_of.size();
          channel.ids.push_back(text.substr(from, text.find('"', from) - from));
        }
      }
    }
    run();
    std::size_t alarms = 0;
    for (const auto& answer : sent(channel.script, seen_[&channel]))
      if (answer.find("alarm") != std::string::npos) ++alarms;
    EXPECT_EQ(alarms, step.dropped) << step.what;
    expect_counts_match_the_files(step.what);
  }
  EXPECT_GT(counted_.aux_bytes(), 0u);
  counted_.stop();
  EXPECT_EQ(counted_.aux_bytes(), 0u);
  EXPECT_EQ(counted_.aux_sessions(), 0u);
  for (const auto& channel : channels_) EXPECT_EQ(counted_.pools().aux_bytes().held_by(party_of(channel)), 0u);
}

// A source holding every aux session of the node over its channels, oldest
// first, gives way to another source below its share: the aux session that
// closes is the newest of its newest channel holding any, however many
// empty channels it opened after, and whichever emptied meanwhile; the peer
// chooses the ids, so the newest is the one started last, whatever its id.
using GivingWay = serving_test_t;

TEST_F(GivingWay, the_newest_channel_holding_any_gives_its_newest_aux_session) {
  struct case_t {
    const char* what;
    std::vector<std::size_t> held;     // by the source's channels, oldest first
    std::size_t empty_after;           // channels holding none opened after them
    std::vector<std::size_t> emptied;  // channels whose aux sessions the peer then ends
    std::size_t gives;                 // the channel that gives one up
    std::string id;                    // the aux session it gives up
  };
  const case_t cases[] = {
      {"one channel holding all, many empty channels newer", {4}, 2000, {}, 0, "a0.3"},
      {"the newest holding any, past empty ones among them", {1, 2, 0, 3, 0, 0}, 300, {}, 3, "a3.2"},
      {"a channel that emptied is passed", {2, 1, 1}, 10, {2}, 1, "a1.0"},
      {"channels that emptied, newest first", {1, 2, 1, 1}, 10, {3, 2}, 1, "a1.1"},
      {"the newest, whose id is not the last", {3, 1}, 0, {1}, 0, "a0.0-r0"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    log_.take();
    std::size_t total = 0;
    for (const std::size_t held : c.held) total += held;
    clients_t giving(local_, dir_.path(), info_,
                     link_limits_t{.node_aux_sessions = total,
                                   .guaranteed_aux_sessions = total,
                                   .aux_session_reserve = 0,
                                   .party_aux_sessions = total});
    std::vector<script_t> holders;
    for (std::size_t n = 0; n < c.held.size(); ++n)
      holders.push_back(add_link_channel(giving, n + 1, "a" + std::to_string(n), "192.0.2.1"));
    for (std::size_t n = 0; n < c.empty_after; ++n) add_link_channel(giving, 1000 + n % 8, "empty", "192.0.2.1");
    for (std::size_t n = 0; n < c.held.size(); ++n)
      for (std::size_t k = 0; k < c.held[n]; ++k)
        push(holders[n], counted_start("a" + std::to_string(n) + "." + std::to_string(k), 100));
    run();
    // The emptied channels' sessions end, and the oldest channel takes their
    // places: the node is full again.
    std::size_t refill = 0;
    for (const std::size_t n : c.emptied) {
      for (std::size_t k = 0; k < c.held[n]; ++k)
        push(holders[n], counted_alarm("a" + std::to_string(n) + "." + std::to_string(k)));
      refill += c.held[n];
    }
    // Ids that sort before those the channel holds.
    for (std::size_t k = 0; k < refill; ++k) push(holders[0], counted_start("a0.0-r" + std::to_string(k), 100));
    run();
    ASSERT_EQ(giving.aux_sessions(), total);
    std::vector<std::size_t> seen(holders.size());
    for (std::size_t n = 0; n < holders.size(); ++n) ASSERT_TRUE(sent(holders[n], seen[n]).empty());

    auto taker = add_link_channel(giving, 5000, "b", "198.51.100.2");
    push(taker, counted_start("b.0", 100));
    run();
    std::size_t taker_seen = 0;
    EXPECT_TRUE(sent(taker, taker_seen).empty()) << "the taker is admitted";
    for (std::size_t n = 0; n < holders.size(); ++n)
      EXPECT_EQ(sent(holders[n], seen[n]),
                n == c.gives ? counted_texts_t{"aux { id: \"" + c.id + "\" alarm { what: \"Internal server error\" } }"}
                             : counted_texts_t{})
          << "channel " << n;
    EXPECT_EQ(lines_with(": closing aux session "),
              counted_texts_t{"3 a" + std::to_string(c.gives) + ": closing aux session " + aux_id_text(c.id) +
                              ": its source holds " + std::to_string(total) +
                              " aux sessions, the most, and b below its share takes its place"});
    EXPECT_EQ(giving.aux_sessions(), total);
    EXPECT_EQ(giving.pools().aux_sessions().held_by(source_party("198.51.100.2")), 1u);
    giving.stop();
  }
}

// The channels of one key share one state until the last of them goes,
// whatever comes and goes meanwhile; a channel of no key counts alone.
TEST(ChannelGroups, the_channels_of_one_key_share_a_state_until_the_last_goes) {
  channel_groups_t<std::uint64_t, std::size_t> groups;
  std::vector<std::unique_ptr<channel_groups_t<std::uint64_t, std::size_t>::member_t>> members;
  const auto join = [&](std::optional<std::uint64_t> key) {
    members.push_back(std::make_unique<channel_groups_t<std::uint64_t, std::size_t>::member_t>(groups, key));
    return members.back().get();
  };
  auto* first = join(7);
  ++first->state();
  auto* alone = join(std::nullopt);
  ++alone->state();
  // Many groups after it move no state.
  for (std::uint64_t key = 100; key < 5100; ++key) join(key)->state() = key;
  auto* second = join(7);
  EXPECT_EQ(second->state(), 1u) << "the group's state";
  EXPECT_EQ(alone->state(), 1u);
  EXPECT_EQ(groups.size(), 5001u);
  ++second->state();
  members.erase(members.begin());
  EXPECT_EQ(second->state(), 2u) << "the group stays with a channel in it";
  // All but the lone channel and the second of key 7 go, oldest first.
  members.erase(members.begin() + 1, members.end() - 1);
  EXPECT_EQ(groups.size(), 1u);
  EXPECT_EQ(second->state(), 2u);
  EXPECT_EQ(alone->state(), 1u);
  members.pop_back();
  EXPECT_EQ(groups.size(), 0u);
  EXPECT_EQ(join(7)->state(), 0u) << "a group that came back starts afresh";
}

// What a party has waiting for the local engine counts in one account for as
// long as any of it waits, after its channels went; the index finds it by
// its party and forgets it as it goes, so that parties that come and go
// leave nothing behind.
TEST(EngineQueues, an_account_lives_while_its_bytes_wait_and_leaves_the_index_with_them) {
  engine_queues_t queues;
  const share::party_t party = source_party("192.0.2.1");
  auto account = queues.account(party);
  EXPECT_EQ(queues.account(party), account) << "one account for all channels of a party";
  auto waiting = account->hold(100);
  account.reset();
  ASSERT_EQ(queues.parties(), 1u) << "its bytes still wait";
  auto again = queues.account(party);
  EXPECT_EQ(again->bytes(), 100u) << "a new channel of the party holds what the old one sent";
  EXPECT_EQ(queues.bytes(), 100u);
  again.reset();
  io::send_account_t::hold_t written = std::move(waiting);
  written = {};
  EXPECT_EQ(queues.parties(), 0u);
  EXPECT_EQ(queues.bytes(), 0u);
  for (std::uint64_t n = 0; n < 1000; ++n) queues.account(share::party_t::link(n))->hold(10);
  EXPECT_EQ(queues.parties(), 0u);
  EXPECT_EQ(queues.bytes(), 0u);
  // An account may outlive the index, in the local engine's queue.
  std::optional<io::send_account_t::hold_t> late;
  {
    engine_queues_t gone;
    late = gone.account(party)->hold(7);
  }
  late.reset();
}

}  // namespace
}  // namespace vx::channel::engine::test
