#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace vx::io {

// Messages under way in an order they can end in, one after another, each
// giving back what it holds as it ends: if any order lets them all end from
// a store of free bytes, this one does. Those that hold bytes go first, the
// one that wants least more first (it can go whenever any of them can);
// those that hold nothing give back nothing, so they go last. need() is the
// smallest store with which they all end.
//
// The holders form a treap in that order whose every node keeps the figure
// for its subtree, so that a message that comes, goes or changes costs a few
// steps along one path, however many are under way. The nodes belong to the
// messages: nothing is allocated for a holder.
class finish_order_t {
public:
  // A message's place in one order. What it wants and holds stay as they
  // were inserted until it is erased.
  struct node_t {
    std::size_t wanted = 0;
    std::size_t held = 0;
    // Tells apart messages that want as much (which of them goes first
    // changes no figure), and gives the node its place in the treap's heap.
    std::uint64_t serial = 0;

  private:
    friend class finish_order_t;
    node_t* left_ = nullptr;
    node_t* right_ = nullptr;
    // Of the node's subtree: all it holds, and the store it needs.
    std::size_t sum_held_ = 0;
    std::size_t need_ = 0;
  };

  finish_order_t() = default;
  finish_order_t(const finish_order_t&) = delete;
  finish_order_t& operator=(const finish_order_t&) = delete;

  bool empty() const noexcept { return root_ == nullptr && empty_handed_.empty(); }
  void insert(node_t& node);
  void erase(node_t& node);
  // The fewest free bytes with which each message in turn finds what it
  // wants among those and those the messages before it gave back.
  std::size_t need() const;

private:
  static node_t* join(node_t* left, node_t* right);
  // The nodes before `key` and the rest.
  struct halves_t {
    node_t* before;
    node_t* rest;
  };
  static halves_t split(node_t* tree, const node_t& key);
  static node_t* insert(node_t* tree, node_t& node);
  static node_t* erase(node_t* tree, const node_t& node);
  static void sum(node_t& node);

  node_t* root_ = nullptr;
  // How many of those that hold nothing want each amount (all they claim):
  // messages often claim alike.
  std::map<std::size_t, std::size_t> empty_handed_;
};

}  // namespace vx::io
