/*
 * Shares out a limited number of scan turns among clients. A turn is a list node: take() puts it
 * in the running list or in its client's waiting list, end() removes it, and admit() moves a
 * waiting one over. waiting_ must stay the sum of the clients' waiting lists, and each client's
 * own count must match its nodes in running_.
 */
#include "vx/channel/engine/requesting/scan_turns.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vx::channel::engine {

scan_turns_t::handle_t scan_turns_t::take(owner_t owner, std::function<void()> admitted) {
  const auto found = clients_.find(owner);
  const std::size_t waiting = found == clients_.end() ? 0 : found->second.waiting.size();
  if (waiting >= limits_.client_waiting)
    throw scan_refused_t(scan_refused_t::bound_t::client, "Too many scans waiting for this client");
  // With the default limits, once 8192 scans wait, a client with 15 waiting may add one more and a
  // client with 16 is refused.
  if (waiting_ >= limits_.node_waiting && waiting >= limits_.reserved_waiting)
    throw scan_refused_t(scan_refused_t::bound_t::node, "Too many scans waiting on this node");

  client_t& client = found == clients_.end() ? clients_.emplace(owner, client_t{owner, {}, 0}).first->second
                                             : found->second;
  // A new scan must not overtake its client's older ones, nor take a turn owed to a waiting scan.
  if (!owed_ && may_run(client) && client.waiting.empty()) {
    ++client.running;
    last_served_ = owner;
    running_.push_back(turn_t{nullptr, &client, true});
    return std::prev(running_.end());
  }
  client.waiting.push_back(turn_t{std::move(admitted), &client, false});
  ++waiting_;
  return std::prev(client.waiting.end());
}

bool scan_turns_t::end(handle_t turn) {
  client_t& client = *turn->client;
  if (!turn->running) {
    client.waiting.erase(turn);
    --waiting_;
  } else {
    running_.erase(turn);
    --client.running;
    if (waiting_ > 0) owed_ = true;
  }
  // Turns point to their client, so the entry may go only with its last turn.
  if (client.waiting.empty() && client.running == 0) clients_.erase(client.owner);
  return owed_;
}

bool scan_turns_t::may_run(const client_t& client) const {
  if (running_.size() >= limits_.running || client.running >= limits_.client_running) return false;
  // With 8 turns and 2 kept, a client already holding one gets another while 5 run (5 + 2 < 8),
  // but not while 6 run.
  return client.running == 0 || running_.size() + limits_.kept_for_clients_holding_none < limits_.running;
}

std::size_t scan_turns_t::fair_share() const {
  // 8 turns among 3 clients give 2 each; among 10 the division gives 0, and no client would be
  // below its share without the minimum of 1.
  return clients_.empty() ? limits_.running : std::max<std::size_t>(1, limits_.running / clients_.size());
}

scan_turns_t::clients_t::iterator scan_turns_t::next_waiting(const std::function<bool(const client_t&)>& chosen) {
  // Works by key order, so the rotation goes on even when the client served last has been erased.
  const auto start = last_served_ ? clients_.upper_bound(*last_served_) : clients_.begin();
  for (auto entry = start; entry != clients_.end(); ++entry)
    if (!entry->second.waiting.empty() && chosen(entry->second)) return entry;
  for (auto entry = clients_.begin(); entry != start; ++entry)
    if (!entry->second.waiting.empty() && chosen(entry->second)) return entry;
  return clients_.end();
}

std::optional<scan_turns_t::handle_t> scan_turns_t::admit() {
  if (waiting_ == 0 || running_.size() >= limits_.running) {
    owed_ = false;
    return std::nullopt;
  }
  const std::size_t share = fair_share();
  auto next = next_waiting([&](const client_t& client) { return client.running < share && may_run(client); });
  // Nobody below the share can run, so the share is ignored rather than leaving the turn idle.
  if (next == clients_.end()) next = next_waiting([&](const client_t& client) { return may_run(client); });
  if (next == clients_.end()) {
    owed_ = false;
    return std::nullopt;
  }
  client_t& client = next->second;
  const handle_t turn = client.waiting.begin();
  running_.splice(running_.end(), client.waiting, turn);
  turn->running = true;
  --waiting_;
  ++client.running;
  last_served_ = next->first;
  // owed_ is left as it was: call again until nothing is returned, or take() keeps making new
  // scans wait.
  return turn;
}

}  // namespace vx::channel::engine
