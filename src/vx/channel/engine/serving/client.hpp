#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/signals2/connection.hpp>

#include "cf/log_sink.hpp"
#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"
#include "io/send_account.hpp"
#include "remote_engine/engine.hpp"
#include "share/party.hpp"
#include "share/rule.hpp"
#include "vx/channel/engine/serving/aux_sessions.hpp"
#include "vx/channel/engine/serving/client_ipc.hpp"
#include "vx/channel/engine/serving/engine_sessions.hpp"
#include "vx/channel/engine/serving/pools.hpp"
#include "vx/channel/engine/serving/serving_log.hpp"

namespace vx::channel::engine {

class clients_t;

// One peer's ENGINE channel on the serving node: its codec, its engine
// sessions and its aux sessions, and where what they hold counts: its
// link's group, its party and the node. Any protocol error of the peer ends
// this channel with all its sessions and aux files, and no other.
class client_t : public client_ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  using list_t = std::list<std::unique_ptr<client_t>>;

  // Where a channel counts what it holds.
  struct place_t {
    // The node link it came on (vx::link::link_t::serial); none: it counts
    // as a link of its own.
    std::optional<std::uint64_t> link;
    share::party_t party;
    // Whether its aux files' descriptors count for its party; else for
    // nobody.
    bool counts_descriptors = false;
    // The order the channels came in: the greatest is the newest.
    std::uint64_t age = 0;
  };

  client_t(clients_t& owner, list_t::iterator position, std::unique_ptr<io::message_stream_t> stream,
           std::string name, const place_t& place);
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
  const aux_file_t* open_aux_file(const std::string& id) const { return aux_.open_file(id); }

  client_ipc_t& ipc() { return *ipc_; }
  remote_engine::engine_t& engine();
  // Where this channel's sessions count what they send the local engine;
  // shared by the channels of its party.
  const std::shared_ptr<io::send_account_t>& engine_queue() const { return engine_queue_; }
  const std::string& name() const { return ipc_->name(); }
  std::size_t sessions() const { return sessions_.size(); }
  std::size_t aux_sessions() const { return aux_.size(); }
  // The space this channel's aux files take on disk.
  std::uint64_t aux_bytes() const { return aux_.bytes(); }

  // For stop: every session ends here, the local ones closed.
  void end_sessions() { sessions_.end_all(); }

  // What the channel's parts share.
  clients_t& owner() noexcept { return owner_; }
  pools_t& pools() noexcept { return pools_; }
  const share::party_t& party() const noexcept { return place_.party; }
  // Whose share the party is, in the log: "source", or "link".
  const char* party_word() const noexcept { return place_.party.kind_word(); }
  bool counts_descriptors() const noexcept { return place_.counts_descriptors; }
  link_held_t& link() noexcept { return link_.state(); }
  std::uint64_t age() const noexcept { return place_.age; }
  aux_sessions_t& aux() noexcept { return aux_; }

  // Whether the party, holding `held` of the pool that `rule` shares, may
  // take `amount` more; otherwise logs what `refusal()` says is refused,
  // and why. Never in another's place.
  template <class Refusal>
  bool admitted(const share::rule_t& rule, const pool_words_t& words, const share::holdings_t& held,
                share::amount_t amount, const Refusal& refusal) {
    const share::verdict_t verdict = rule.check(held, amount);
    if (verdict == share::verdict_t::admit) return true;
    log_refusal(words.bound(verdict),
                refusal() + ": " + refusal_reason(verdict, rule.limits(), words, party_word(), held));
    return false;
  }
  // Whether the link's channels hold fewer than `limit` of what they hold
  // (`link_holds`); otherwise logs the refusal at `bound`.
  template <class Refusal>
  bool link_admits(std::size_t link_holds, std::size_t limit, const char* units, bound_t bound,
                   const Refusal& refusal) {
    if (link_holds < limit) return true;
    log_refusal(bound, refusal() + ": the link has " + std::to_string(limit) + " " + units + " open, the most it may");
    return false;
  }

  void log(util::log_level_t level, const std::string& text) const;
  // The refusal at `bound`: at Warning when its throttle lets it.
  void log_refusal(bound_t bound, const std::string& text);
  // A line a peer can repeat at will: at Info when its throttle lets it.
  template <class... Parts>
  void log_line(session_line_t line, const Parts&... parts) {
    log_.session_line(lines_.state(), line, name(), parts...);
  }

private:
  clients_t& owner_;
  pools_t& pools_;
  serving_log_t& log_;
  list_t::iterator position_;
  place_t place_;
  link_groups_t::member_t link_;
  party_groups_t::member_t lines_;
  std::shared_ptr<io::send_account_t> engine_queue_;
  engine_sessions_t sessions_;
  aux_sessions_t aux_;
  std::unique_ptr<client_ipc_t> ipc_;
  boost::signals2::scoped_connection appinfo_connection_;
  boost::signals2::scoped_connection station_id_connection_;
};

}  // namespace vx::channel::engine
