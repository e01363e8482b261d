#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "cf/log_throttle.hpp"
#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"
#include "remote_engine/engine.hpp"
#include "share/party.hpp"
#include "io/send_account.hpp"
#include "vx/channel/engine/serving/aux_file.hpp"
#include "vx/channel/engine/serving/client_ipc.hpp"
#include "vx/channel/engine/serving/info_provider.hpp"
#include "vx/channel/engine/link_bounds.hpp"
#include "vx/channel/party_channels.hpp"
#include "vx/channel/party_share.hpp"
#include "vx/link/link_gate.hpp"
#include "vx/link/peer_descriptors.hpp"
#include "vx/link/startup_gate.hpp"

namespace vx::channel::engine {

// The bounds a clients_t applies; tests lower them. A party is the source
// of a peer's links (party_key), or a link this node opened.
struct link_limits_t {
  // What one link's channels may hold.
  std::size_t sessions = max_link_sessions;
  std::size_t aux_sessions = max_link_aux_sessions;
  // What one party's channels may hold on disk.
  std::uint64_t aux_bytes = max_source_aux_bytes;
  std::size_t node_aux_sessions = max_node_aux_sessions;
  std::uint64_t node_aux_bytes = max_node_aux_bytes;
  // The descriptors an aux file may not take (link::peer_descriptor_reserve).
  std::size_t descriptor_reserve = link::peer_descriptor_reserve;
  std::size_t node_sessions = max_node_sessions;
  // How the parties share the node's engine sessions, aux sessions and aux
  // bytes (party_share_t).
  std::size_t guaranteed_sessions = guaranteed_source_sessions;
  std::size_t session_reserve = node_session_reserve;
  std::size_t guaranteed_aux_sessions = guaranteed_source_sessions;
  std::size_t aux_session_reserve = node_aux_session_reserve;
  std::uint64_t guaranteed_aux_bytes = guaranteed_source_aux_bytes;
  std::uint64_t aux_byte_reserve = node_aux_byte_reserve;
  std::size_t call_depth = max_call_depth;
  // The bytes waiting for the local engine, shared as the aux bytes are.
  std::uint64_t engine_queue_bytes = max_source_engine_queue_bytes;
  std::uint64_t node_engine_queue_bytes = max_node_engine_queue_bytes;
  std::uint64_t guaranteed_engine_queue_bytes = guaranteed_source_engine_queue_bytes;
  std::uint64_t engine_queue_reserve = node_engine_queue_reserve;
  // Where the descriptors leave fewer aux sessions than the node's bound,
  // the reserve left keeps the guaranteed shares of this many parties and
  // one more.
  std::size_t reserve_parties = aux_descriptor_reserve_sources;
  // What one party's channels may hold, all its links together.
  std::size_t party_sessions = max_source_sessions;
  std::size_t party_aux_sessions = max_source_aux_sessions;

  party_share_limits_t session_share() const {
    return {.node = node_sessions, .party = party_sessions, .guaranteed = guaranteed_sessions, .reserve = session_reserve};
  }
  party_share_limits_t aux_session_share() const {
    return {.node = node_aux_sessions,
            .party = party_aux_sessions,
            .guaranteed = guaranteed_aux_sessions,
            .reserve = aux_session_reserve};
  }
  party_share_limits_t aux_byte_share() const {
    return {.node = node_aux_bytes, .party = aux_bytes, .guaranteed = guaranteed_aux_bytes, .reserve = aux_byte_reserve};
  }
  party_share_limits_t engine_queue_share() const {
    return {.node = node_engine_queue_bytes,
            .party = engine_queue_bytes,
            .guaranteed = guaranteed_engine_queue_bytes,
            .reserve = engine_queue_reserve};
  }
};

// The serving side of the ENGINE channel: one client per ENGINE channel that
// a peer has opened to this node. A client runs the peer's engine sessions on
// the local engine, forwards the engine's callbacks to the peer and its
// results back, writes the peer's aux data into sparse temporary files, and
// passes engine information to a subscribed peer. Any protocol error of a
// peer ends that peer's client with all its sessions and aux files, and no
// other.
class clients_t {
public:
  class client_t;
  class session_entry_t;
  // The ENGINE channels of one node link, and those of one party: what
  // they hold is counted together against the link's bounds and the
  // party's share.
  struct held_t {
    std::size_t sessions = 0;
    std::size_t aux_sessions = 0;
  };
  using channels_t = party_channels_t<client_t, held_t>;
  using client_list_t = std::list<std::unique_ptr<client_t>>;
  using client_gone_signal_t =
      boost::signals2::signal_type<void(), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

  using clock_t = util::log_throttle_t::clock_t;
  // The bounds a peer can meet, each with the throttle of its Warning.
  enum bound_t {
    session_bound,
    aux_session_bound,
    aux_byte_bound,
    node_aux_session_bound,
    node_aux_byte_bound,
    descriptor_bound,
    node_session_bound,
    session_share_bound,
    aux_session_share_bound,
    free_margin_bound,
    aux_byte_share_bound,
    temp_dir_bound,
    call_depth_bound,
    engine_queue_bound,
    node_engine_queue_bound,
    engine_queue_share_bound,
    aux_id_bound,
    supported_callbacks_bound,
    party_session_bound,
    party_aux_session_bound,
    source_descriptor_bound,
    aux_session_given_way,
    bound_count
  };

  // The directory is copied: later changes of the configuration do not reach
  // this object. `now` times the Warnings of the bounds.
  clients_t(remote_engine::engine_t& engine, std::string temp_dir, info_provider_t& info_provider,
            link_limits_t limits = {}, std::function<clock_t::time_point()> now = &clock_t::now);
  // Fires nothing.
  ~clients_t();

  clients_t(const clients_t&) = delete;
  clients_t& operator=(const clients_t&) = delete;

  // The client runs by itself from here on. Channels added with the same
  // link serial (vx::link::link_t::serial) share that link's bounds;
  // without one a channel has them to itself. Those of one `source`
  // (vx::link::link_t::source: where the peer connected from; empty for a
  // link this node opened) are one party: they share every pool of the
  // node, else their link is the party.
  void add(std::unique_ptr<io::message_stream_t> stream, std::string name,
           std::optional<std::uint64_t> link_serial = std::nullopt, std::optional<share::party_t> party = std::nullopt);
  // Ends every client's sessions, firing client_gone once per client, then
  // destroys them; nothing is sent to the peers.
  void stop();

  // Where an aux file takes the descriptor it holds, counted for its link's
  // source, or for the link itself when this node opened it
  // (link::link_store_t::take_file_descriptor); none when that party holds
  // its share. Unset, aux files count nowhere.
  using descriptor_taker_t =
      std::function<std::optional<link::peer_descriptors_t::hold_t>(const share::party_t& party)>;
  void set_descriptor_taker(descriptor_taker_t taker) { take_descriptor_ = std::move(taker); }

  // Fired once for every client that ends through a channel failure or stop.
  client_gone_signal_t& client_gone() { return client_gone_; }
  std::size_t size() const { return clients_.size(); }
  const client_list_t& clients() const { return clients_; }
  const std::string& temp_dir() const { return temp_dir_; }
  // Whether the directory may be used now: only while the daemon holds its
  // claim on it. Aux sessions are refused while it may not.
  void set_temp_dir_usable(bool usable) { temp_dir_usable_ = usable; }
  bool temp_dir_usable() const { return temp_dir_usable_; }
  // What all clients hold together.
  std::size_t sessions() const { return sessions_held_; }
  std::size_t aux_sessions() const { return aux_sessions_held_; }
  std::uint64_t aux_bytes() const;
  // The bytes of all clients' messages that wait for the local engine.
  std::uint64_t engine_queue_bytes() const { return engine_queue_->bytes(); }

private:
  // Whether the refusal at `bound` is logged at Warning: one per interval
  // for each bound, however many peers meet it; the others go at Debug.
  // Empty when held back, else the note on those held back before.
  std::optional<std::string> warning_note(bound_t bound);
  // Where the channels of party `key` count their bytes waiting for the
  // local engine: the account they had while its bytes still wait, though
  // every channel and link that sent them has gone, so that a peer that
  // closes its links and opens new ones still holds what it sent.
  std::shared_ptr<io::send_account_t> engine_queue_account(const channels_t::key_t& key);
  // The aux session (its channel and id) that gives way to one more of
  // `party`, which found the node's aux sessions all held: the last by id
  // of the newest channel of the party that holds most that holds any,
  // where `share` lets `party` take its place; none otherwise.
  std::optional<std::pair<client_t*, std::string>> aux_session_giving_way(const channels_t& party,
                                                                          const party_share_t& share);

  remote_engine::engine_t& engine_;
  std::string temp_dir_;
  bool temp_dir_usable_ = true;
  info_provider_t& info_provider_;
  link_limits_t limits_;
  party_share_t session_share_;
  party_share_t aux_session_share_;
  party_share_t aux_byte_share_;
  party_share_t engine_queue_share_;
  std::shared_ptr<io::send_account_t> engine_queue_ =
      std::make_shared<io::send_account_t>();
  // By party key.
  std::map<std::string, std::weak_ptr<io::send_account_t>> engine_queues_;
  // What all clients hold, kept by the clients as their tables change.
  std::size_t sessions_held_ = 0;
  std::size_t aux_sessions_held_ = 0;
  // The parties holding aux sessions, by how many they hold.
  std::set<std::pair<std::size_t, const channels_t*>> aux_holders_;
  std::function<clock_t::time_point()> now_;
  descriptor_taker_t take_descriptor_;
  util::log_throttle_t warnings_[bound_count];
  client_list_t clients_;
  client_gone_signal_t client_gone_;
};

// One peer's ENGINE channel.
class clients_t::client_t : public client_ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  client_t(clients_t& owner, client_list_t::iterator position, std::unique_ptr<io::message_stream_t> stream,
           std::string name, std::shared_ptr<channels_t> link, std::shared_ptr<channels_t> party,
           const char* party_word, std::shared_ptr<io::send_account_t> engine_queue);
  ~client_t() override;

  client_t(const client_t&) = delete;
  client_t& operator=(const client_t&) = delete;

  void on_start_session(std::uint32_t session_id, zt::StartSession start) override;
  void on_call_received(std::uint32_t session_id, zt::Call call) override;
  void on_callback_result(std::uint32_t session_id, zt::CallbackResult result) override;
  void on_update_session(std::uint32_t session_id, zt::UpdateSession update) override;
  void on_alarm(std::uint32_t session_id, zt::Alarm alarm) override;
  void on_aux_start(std::string id, StartSession start) override;
  void on_aux_data(std::string id, Data data) override;
  void on_aux_alarm(std::string id, Alarm alarm) override;
  void on_subscribe() override;
  void on_unsubscribe() override;
  // Removes and destroys this client.
  void on_error(std::exception_ptr error) override;

  // The path of the open aux session `id`; empty when it is not open.
  std::optional<std::string> aux_file_path(const std::string& id) const;
  // The file of the open aux session `id`; null when it is not open.
  const aux_file_t* open_aux_file(const std::string& id) const;

  client_ipc_t& ipc() { return *ipc_; }
  remote_engine::engine_t& engine() { return owner_.engine_; }
  // Where this channel's sessions count what they send the local engine;
  // shared by the channels of its party.
  const std::shared_ptr<io::send_account_t>& engine_queue() const { return engine_queue_; }
  const std::string& name() const { return ipc_->name(); }
  std::size_t sessions() const { return sessions_.size(); }
  std::size_t aux_sessions() const { return aux_files_.size(); }
  // The space this channel's aux files take on disk.
  std::uint64_t aux_bytes() const;

  // For stop: every session ends here, the local ones closed.
  void end_sessions();

private:
  friend class clients_t;  // shares link_ and party_ with the next channels
  using sessions_t = std::map<std::uint32_t, std::unique_ptr<session_entry_t>>;

  // The entry of an open session, else logs that the peer's `what` for it is
  // ignored and gives null.
  session_entry_t* find_session(std::uint32_t session_id, const char* what) const;

  // Completions of the calls, bound to the entry of the session they run on.
  remote_engine::engine_t::status_completion_t status_completion(session_entry_t& entry);
  template <class Result>
  remote_engine::engine_t::result_completion_t<Result> result_completion(session_entry_t& entry,
                                                                        Result* (zt::CallResult::*member)());
  remote_engine::engine_t::result_completion_t<zt::ScanSparseFileResult> sparse_completion(session_entry_t& entry);
  remote_engine::engine_t::parted_completion_t parted_completion(session_entry_t& entry);
  void abort_session(std::uint32_t session_id, std::exception_ptr error, zt::Alarm alarm);
  // Names the aux copy in a sparse-file call in place of its aux id, and
  // tells the session that its call reads that copy; false when the aux
  // session is not open.
  template <class Payload>
  bool point_at_copy(session_entry_t& entry, Payload& payload);
  // A sparse-file call naming an aux session that is not open: the peer's
  // aux session was refused or dropped, so only this session ends.
  void refuse_call(std::uint32_t session_id, const std::string& aux_id);
  // Whether a call may nest inside the ones the session runs; otherwise
  // logs why not.
  bool depth_admits(std::uint32_t session_id, const session_entry_t& entry, const std::string& kind);
  // Whether a message of `bytes` more, with its cost in the queue, may wait
  // for the local engine; otherwise logs what `refusal()` says is refused,
  // and why.
  template <class Refusal>
  bool engine_queue_admits(std::uint64_t bytes, const Refusal& refusal);
  // Ends a session the node will not run on: the peer gets an alarm for
  // it, its other sessions go on.
  void end_refused_session(std::uint32_t session_id);
  // Tells the peer that its aux session is dropped and drops it.
  void refuse_aux(const std::string& id);
  // Every entry of the two tables leaves through these, so that the node's
  // counts stay right. erase_aux: whether the aux session was open.
  void erase_session(std::uint32_t session_id);
  bool erase_aux(const std::string& id);
  // A pool the parties share, as its refusals are logged: what it counts and
  // the bounds whose Warnings they take.
  struct share_pool_t {
    const char* party;  // who holds a share of it: "link", or "source"
    const char* units;  // what the pool holds open ("aux sessions"), or null for bytes
    // For bytes: what holds them ("aux files") and where (" on disk", or
    // empty).
    const char* holder;
    const char* place;
    // The Warnings of the party's bound, the node's and the share.
    bound_t party_full, node, share;
  };
  // Why the party may not take more of `pool`, in the words of the log.
  static std::string refusal_reason(party_share_t::verdict_t verdict, const party_share_limits_t& limits,
                                    const share_pool_t& pool, party_share_t::amount_t party_holds,
                                    party_share_t::amount_t node_holds);
  // Whether the party may take `amount` more of the pool that `share`
  // guards, holding `party_holds` of it while the node holds `node_holds`;
  // otherwise logs what `refusal()` says is refused, and why.
  template <class Refusal>
  bool admitted(const party_share_t& share, const share_pool_t& pool, party_share_t::amount_t party_holds,
                party_share_t::amount_t node_holds, party_share_t::amount_t amount, const Refusal& refusal);
  // Whether the link's channels hold fewer than `limit` of what they hold
  // (`link_holds`); otherwise logs the refusal at `bound`.
  template <class Refusal>
  bool link_admits(std::size_t link_holds, std::size_t limit, const char* units, bound_t bound,
                   const Refusal& refusal);
  // Counts `count` more (or fewer) sessions, or aux sessions, for the link,
  // the party and the node.
  void count_sessions(std::ptrdiff_t count);
  void count_aux_sessions(std::ptrdiff_t count);
  // Logs the refusal at `bound`: at Warning when its throttle lets it.
  void log_refusal(bound_t bound, const std::string& text);

  void log(int level, const std::string& text) const;

  clients_t& owner_;
  client_list_t::iterator position_;
  std::shared_ptr<channels_t> link_;
  std::shared_ptr<channels_t> party_;
  // Whose share party_ is, in the log: "source", or "link".
  const char* party_word_;
  std::unique_ptr<client_ipc_t> ipc_;
  sessions_t sessions_;
  std::map<std::string, std::unique_ptr<aux_file_t>> aux_files_;
  // The descriptor of each aux file, counted for descriptor_party_.
  std::map<std::string, link::peer_descriptors_t::hold_t> aux_descriptors_;
  // Where the link's peer connected from; empty for a link this node opened.
  std::optional<share::party_t> party_key_;
  // Whom its aux files' descriptors count for: its source, or its link when
  // this node opened it; empty: nobody.

  std::shared_ptr<io::send_account_t> engine_queue_;
  boost::signals2::scoped_connection appinfo_connection_;
  boost::signals2::scoped_connection station_id_connection_;
};


}  // namespace vx::channel::engine
