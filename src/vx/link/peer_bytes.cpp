#include "vx/link/peer_bytes.hpp"

#include <algorithm>
#include <vector>

#include "cf/log_sink.hpp"
#include "io/heap_return.hpp"

namespace vx::link {

struct peer_bytes_t::state_t {
  state_t(const boost::asio::any_io_executor& executor, const share::limits_t& limits)
      : executor(executor), rule(limits) {}

  const share::limits_t& limits() const { return rule.limits(); }
  std::size_t free() const { return limits().node - std::min<std::size_t>(holders.all(), limits().node); }
  // What a party is sure of beside the others that hold some.
  std::size_t share_of(const share::party_t& party) const {
    const std::size_t others = holders.parties() - (holders.held_by(party) > 0 ? 1 : 0);
    return rule.even_share(others);
  }

  bool admits(const account_t& account, std::size_t bytes) const;
  // A party below its even share waits for what keeps it within that share:
  // it is taken as soon as the node has room, and those at their share
  // step aside for it meanwhile.
  bool waits_within_share(const share::party_t& party) const;
  bool other_waits_within_share(const share::party_t& party) const;

  void add(account_t& account, std::size_t bytes);
  void remove(account_t& account, std::size_t bytes);
  void set_waiting_key(const share::party_t& party, std::size_t before);

  void wait(account_t& account, std::size_t bytes, waiter_t waiter);
  // The accounts waiting for their party to come below its share are called
  // once it has.
  void wake_below_share(const share::party_t& party);
  void unwait(account_t& account);
  void wake();
  void give_way_for(const share::party_t& party);

  boost::asio::any_io_executor executor;
  share::rule_t rule;
  share::holders_t<account_t> holders;
  // Each party's waiting accounts, oldest first.
  std::unordered_map<share::party_t, std::list<account_t*>> lines;
  // The parties with waiters by what they hold, the least first.
  std::set<std::pair<std::size_t, share::party_t>> waiting_parties;
  // What every waiter asks for: nothing is woken while less is free than the
  // smallest.
  std::multiset<std::size_t> waiting_bytes;
  // What the accounts asked to close for others will give back.
  std::size_t closing = 0;
  // Each party's accounts waiting for it to come below its share.
  std::unordered_map<share::party_t, std::list<account_t*>> below_share;
  // The most held since the heap's free pages last went back.
  std::size_t high = 0;
  util::log_throttle_t wait_log;
  util::log_throttle_t displace_log;
};

namespace {

// Whether a Warning of the kind goes out now, and how many were held back
// since the last: a line is built only when it goes out.
std::optional<std::size_t> warning_due(util::log_throttle_t& throttle) {
  if (!util::log_enabled(util::log_warning)) return std::nullopt;
  return throttle.admit();
}

}  // namespace

bool peer_bytes_t::state_t::admits(const account_t& account, std::size_t bytes) const {
  const share::holdings_t held = holders.holdings(account.party_);
  if (held.party >= share_of(account.party_) && other_waits_within_share(account.party_)) return false;
  return rule.check(held, bytes) == share::verdict_t::admit;
}

bool peer_bytes_t::state_t::waits_within_share(const share::party_t& party) const {
  const auto line = lines.find(party);
  if (line == lines.end() || line->second.empty()) return false;
  return holders.held_by(party) + line->second.front()->wanted_ <= share_of(party);
}

bool peer_bytes_t::state_t::other_waits_within_share(const share::party_t& party) const {
  // The parties that hold least come first: one of the first two other than
  // `party` is the one that could be below its share.
  std::size_t looked = 0;
  for (auto it = waiting_parties.begin(); it != waiting_parties.end() && looked < 2; ++it, ++looked) {
    if (it->second != party && waits_within_share(it->second)) return true;
  }
  return false;
}

void peer_bytes_t::state_t::set_waiting_key(const share::party_t& party, std::size_t before) {
  const auto line = lines.find(party);
  if (line == lines.end() || line->second.empty()) return;
  waiting_parties.erase({before, party});
  waiting_parties.insert({holders.held_by(party), party});
}

void peer_bytes_t::state_t::add(account_t& account, std::size_t bytes) {
  if (bytes == 0) return;
  const std::size_t before = holders.held_by(account.party_);
  holders.add(account.party_, bytes);
  if (account.held_ == 0 && !account.closing_ && account.channel_ != nullptr)
    account.member_ = holders.join(account.party_, account.order_, account);
  account.held_ += bytes;
  set_waiting_key(account.party_, before);
  high = std::max(high, holders.all());
}

void peer_bytes_t::state_t::remove(account_t& account, std::size_t bytes) {
  bytes = std::min(bytes, account.held_);
  if (bytes == 0) return;
  const std::size_t before = holders.held_by(account.party_);
  account.held_ -= bytes;
  if (account.held_ == 0 && account.member_) {
    holders.leave(*account.member_);
    account.member_.reset();
  }
  holders.remove(account.party_, bytes);
  if (account.closing_bytes_ != 0) {
    const std::size_t back = std::min(bytes, account.closing_bytes_);
    account.closing_bytes_ -= back;
    closing -= back;
  }
  set_waiting_key(account.party_, before);
  wake_below_share(account.party_);
  if (high - holders.all() >= heap_return_pool_drop) {
    io::return_freed_heap_soon(executor);
    high = holders.all();
  }
}

void peer_bytes_t::state_t::wake_below_share(const share::party_t& party) {
  const auto waiting = below_share.find(party);
  if (waiting == below_share.end() || holders.held_by(party) >= share_of(party)) return;
  std::list<account_t*> woken;
  woken.swap(waiting->second);
  below_share.erase(waiting);
  // They only post: nothing here changes under the loop.
  for (account_t* account : woken) std::exchange(account->below_share_waiter_, nullptr)();
}

void peer_bytes_t::state_t::wait(account_t& account, std::size_t bytes, waiter_t waiter) {
  auto& line = lines[account.party_];
  if (line.empty()) waiting_parties.insert({holders.held_by(account.party_), account.party_});
  account.in_line_ = line.insert(line.end(), &account);
  account.wanted_ = bytes;
  account.waiter_ = std::move(waiter);
  waiting_bytes.insert(bytes);
}

void peer_bytes_t::state_t::unwait(account_t& account) {
  const auto line = lines.find(account.party_);
  line->second.erase(account.in_line_);
  if (line->second.empty()) {
    waiting_parties.erase({holders.held_by(account.party_), account.party_});
    lines.erase(line);
  }
  waiting_bytes.erase(waiting_bytes.find(account.wanted_));
  account.wanted_ = 0;
}

void peer_bytes_t::state_t::wake() {
  if (waiting_parties.empty()) return;
  // A party below its share that waits for more than is free has room made
  // for it; the rest wait for bytes to come back.
  give_way_for(waiting_parties.begin()->second);
  if (free() < *waiting_bytes.begin()) return;
  std::vector<share::party_t> order;
  order.reserve(waiting_parties.size());
  for (const auto& [held, party] : waiting_parties) order.push_back(party);
  std::vector<waiter_t> woken;
  for (const share::party_t& party : order) {
    for (auto line = lines.find(party); line != lines.end();) {
      account_t& first = *line->second.front();
      const std::size_t bytes = first.wanted_;
      if (!admits(first, bytes)) break;
      woken.push_back(std::move(first.waiter_));
      const bool last = line->second.size() == 1;
      unwait(first);
      add(first, bytes);
      if (last) break;
    }
    if (waiting_bytes.empty() || free() < *waiting_bytes.begin()) break;
  }
  // They only post their retries: nothing here changes under the loop.
  for (auto& waiter : woken) waiter();
}

void peer_bytes_t::state_t::give_way_for(const share::party_t& party) {
  if (!limits().gives_way || !waits_within_share(party)) return;
  const account_t& asking = *lines.find(party)->second.front();
  const std::size_t coming = free() + closing;
  if (coming >= asking.wanted_) return;
  std::size_t need = asking.wanted_ - coming;
  const std::size_t share = share_of(party);
  const auto giver = holders.newest_of_most_other_than(party, share);
  if (!giver) return;
  // The newest first, while the one that gives way keeps more than the share.
  std::vector<account_t*> closed;
  std::size_t giver_held = giver->held;
  const auto* members = holders.members_of(giver->party);
  for (auto member = members->rbegin(); member != members->rend() && need > 0 && giver_held > share; ++member) {
    account_t& account = *member->second;
    closed.push_back(&account);
    const std::size_t bytes = std::min(account.held_, giver_held - share);
    need -= std::min(need, bytes);
    giver_held -= bytes;
  }
  if (const auto held_back = warning_due(displace_log)) {
    util::log_parts(util::log_warning, "Peers' messages: closing ", std::to_string(closed.size()),
                    " channels of ", giver->party.text(), " (", std::to_string(giver->held),
                    " bytes, the most), the newest ", closed.front()->channel_->closable_name(), ", for ",
                    asking.channel_->closable_name(), " of ", party.text(), " waiting for ",
                    std::to_string(asking.wanted_), " bytes (", std::to_string(holders.held_by(party)),
                    " from its source, ", std::to_string(holders.all()), " in all, ",
                    std::to_string(holders.parties()), " sources, a share of ", std::to_string(share), ")",
                    util::log_throttle_t::held_back_note(*held_back));
  }
  for (account_t* account : closed) {
    // It goes: what it waits for would only be given back.
    if (account->wanted_ != 0) {
      unwait(*account);
      account->waiter_ = nullptr;
    }
    account->closing_ = true;
    account->closing_bytes_ = account->held_;
    closing += account->held_;
    holders.leave(*account->member_);
    account->member_.reset();
    account->channel_->close_for_bytes();
  }
}

// Account

peer_bytes_t::account_t::account_t(peer_bytes_t& pool, const share::party_t& party, std::uint64_t order,
                                   closable_t& channel)
    : state_(pool.state_), party_(party), order_(order), channel_(&channel) {}

peer_bytes_t::account_t::account_t(peer_bytes_t& pool, const share::party_t& party)
    : state_(pool.state_), party_(party), order_(0), channel_(nullptr) {}

peer_bytes_t::account_t::~account_t() {
  if (below_share_waiter_) {
    auto& waiting = state_->below_share[party_];
    waiting.erase(below_share_place_);
    if (waiting.empty()) state_->below_share.erase(party_);
  }
  if (wanted_ != 0) state_->unwait(*this);
  state_->remove(*this, held_);
  state_->wake();
}

bool peer_bytes_t::account_t::try_take(std::size_t bytes) {
  if (bytes == 0) return true;
  if (closing_ || wanted_ != 0 || state_->lines.count(party_) != 0 || !state_->admits(*this, bytes)) return false;
  state_->add(*this, bytes);
  return true;
}

void peer_bytes_t::account_t::count(std::size_t bytes) { state_->add(*this, bytes); }

bool peer_bytes_t::account_t::take_or_wait(std::size_t bytes, waiter_t waiter) {
  if (try_take(bytes)) return true;
  // One closing waits for nothing: it goes.
  if (closing_) return false;
  state_t& state = *state_;
  if (const auto held_back = warning_due(state.wait_log)) {
    util::log_parts(util::log_warning, "Peers' messages: ", channel_->closable_name(), " waits for ",
                    std::to_string(bytes), " bytes: ", party_.text(), " holds ",
                    std::to_string(state.holders.held_by(party_)), " (sure of ",
                    std::to_string(state.share_of(party_)), "), all peers ", std::to_string(state.holders.all()),
                    " of the ", std::to_string(state.limits().node), util::log_throttle_t::held_back_note(*held_back));
  }
  state.wait(*this, bytes, std::move(waiter));
  state.give_way_for(party_);
  return false;
}

void peer_bytes_t::account_t::cancel_wait() {
  if (wanted_ == 0) return;
  state_->unwait(*this);
  waiter_ = nullptr;
  // Those it stood before may go on now.
  state_->wake();
}

bool peer_bytes_t::account_t::at_share() const {
  return state_->holders.held_by(party_) >= state_->share_of(party_);
}

void peer_bytes_t::account_t::wait_below_share(waiter_t waiter) {
  const bool listed = static_cast<bool>(below_share_waiter_);
  below_share_waiter_ = std::move(waiter);
  if (listed) return;
  auto& waiting = state_->below_share[party_];
  below_share_place_ = waiting.insert(waiting.end(), this);
}

void peer_bytes_t::account_t::give_back(std::size_t bytes) {
  state_->remove(*this, bytes);
  state_->wake();
}

// Pool

peer_bytes_t::peer_bytes_t(const boost::asio::any_io_executor& executor, const share::limits_t& limits)
    : state_(std::make_shared<state_t>(executor, limits)) {}

std::size_t peer_bytes_t::all() const noexcept { return state_->holders.all(); }

std::size_t peer_bytes_t::held_by(const share::party_t& party) const { return state_->holders.held_by(party); }

std::size_t peer_bytes_t::waiting() const noexcept { return state_->waiting_bytes.size(); }

}  // namespace vx::link
