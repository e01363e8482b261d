#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <utility>

#include "share/party.hpp"

namespace vx::lindle {

// Items waiting by party, taken by turns: one item of each party that has
// any, in the order the parties came, round and round. An item of a party
// that has few waits at most one turn of each other party, however many
// items those have waiting. Each step costs a map look-up, whatever waits.
template <class Item>
class party_turns_t {
public:
  bool empty() const noexcept { return turns_.empty(); }
  std::size_t size() const noexcept { return size_; }
  // Parties with an item waiting.
  std::size_t parties() const noexcept { return turns_.size(); }
  bool has(const share::party_t& party) const { return queues_.contains(party); }

  void push(const share::party_t& party, Item item)
  {
    auto [queue, added] = queues_.try_emplace(party);
    if (added) queue->second.turn = turns_.insert(turns_.end(), queue);
    queue->second.items.push_back(std::move(item));
    ++size_;
  }

  // The item whose turn it is, and its party. Not empty.
  const Item& front() const { return turns_.front()->second.items.front(); }
  const share::party_t& front_party() const { return turns_.front()->first; }

  // Takes the item whose turn it is; its party's next item, if any, waits
  // for the party's next turn. Not empty.
  Item pop()
  {
    const auto queue = turns_.front();
    // Its next item waits for the party's next turn, behind the others.
    if (queue->second.items.size() > 1) pass();
    return take_oldest(queue);
  }

  // The party whose turn it is lets it pass: it takes its next turn behind
  // the others, its items as they were. Not empty.
  void pass() { turns_.splice(turns_.end(), turns_, turns_.begin()); }

  // Takes the oldest item of `party`, out of turn (one that has gone stale
  // there); the party keeps its place while it has more. Not empty for
  // `party`.
  Item pop_oldest_of(const share::party_t& party) { return take_oldest(queues_.find(party)); }

  // Everything, the parties' queues emptied.
  void clear()
  {
    turns_.clear();
    queues_.clear();
    size_ = 0;
  }

private:
  struct queue_t;
  using queues_t = std::map<share::party_t, queue_t>;
  // The parties with items, the one whose turn it is first.
  using turns_t = std::list<typename queues_t::iterator>;
  struct queue_t {
    std::deque<Item> items;
    // Its place in the turns, so that a party that runs dry leaves them
    // without a search.
    typename turns_t::iterator turn;
  };

  Item take_oldest(typename queues_t::iterator queue)
  {
    Item item = std::move(queue->second.items.front());
    queue->second.items.pop_front();
    --size_;
    if (queue->second.items.empty()) {
      turns_.erase(queue->second.turn);
      queues_.erase(queue);
    }
    return item;
  }

  queues_t queues_;
  turns_t turns_;
  std::size_t size_ = 0;
};

}  // namespace vx::lindle
