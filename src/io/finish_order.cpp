#include "io/finish_order.hpp"

#include <algorithm>

namespace vx::io {

namespace {

// What is still needed once `given` bytes came back: never below none.
constexpr std::size_t less_given(std::size_t needed, std::size_t given) {
  return needed > given ? needed - given : 0;
}

// The treap's heap order: serials come one after another, their mix does
// not, so the tree stays about log n deep whatever order messages come in.
std::uint64_t priority(const finish_order_t::node_t& node) {
  std::uint64_t x = node.serial + 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

bool before(const finish_order_t::node_t& a, const finish_order_t::node_t& b) {
  return a.wanted != b.wanted ? a.wanted < b.wanted : a.serial < b.serial;
}

}  // namespace

void finish_order_t::insert(node_t& node) {
  if (node.held == 0) {
    ++empty_handed_[node.wanted];
  } else {
    root_ = insert(root_, node);
  }
}

void finish_order_t::erase(node_t& node) {
  if (node.held == 0) {
    const auto found = empty_handed_.find(node.wanted);
    if (--found->second == 0) empty_handed_.erase(found);
  } else {
    root_ = erase(root_, node);
  }
}

std::size_t finish_order_t::need() const {
  const std::size_t holders_need = root_ == nullptr ? 0 : root_->need_;
  if (empty_handed_.empty()) return holders_need;
  const std::size_t given = root_ == nullptr ? 0 : root_->sum_held_;
  return std::max(holders_need, less_given(empty_handed_.rbegin()->first, given));
}

// The messages of the left subtree go first and give back what they hold,
// the node's own next, those of the right subtree after both.
void finish_order_t::sum(node_t& node) {
  std::size_t held = 0;
  std::size_t need = 0;
  if (node.left_ != nullptr) {
    held = node.left_->sum_held_;
    need = node.left_->need_;
  }
  need = std::max(need, less_given(node.wanted, held));
  held += node.held;
  if (node.right_ != nullptr) {
    need = std::max(need, less_given(node.right_->need_, held));
    held += node.right_->sum_held_;
  }
  node.sum_held_ = held;
  node.need_ = need;
}

finish_order_t::node_t* finish_order_t::join(node_t* left, node_t* right) {
  if (left == nullptr) return right;
  if (right == nullptr) return left;
  if (priority(*left) > priority(*right)) {
    left->right_ = join(left->right_, right);
    sum(*left);
    return left;
  }
  right->left_ = join(left, right->left_);
  sum(*right);
  return right;
}

finish_order_t::halves_t finish_order_t::split(node_t* tree, const node_t& key) {
  if (tree == nullptr) return {nullptr, nullptr};
  if (before(*tree, key)) {
    const halves_t halves = split(tree->right_, key);
    tree->right_ = halves.before;
    sum(*tree);
    return {tree, halves.rest};
  }
  const halves_t halves = split(tree->left_, key);
  tree->left_ = halves.rest;
  sum(*tree);
  return {halves.before, tree};
}

finish_order_t::node_t* finish_order_t::insert(node_t* tree, node_t& node) {
  if (tree == nullptr || priority(node) > priority(*tree)) {
    const halves_t halves = split(tree, node);
    node.left_ = halves.before;
    node.right_ = halves.rest;
    sum(node);
    return &node;
  }
  if (before(node, *tree)) {
    tree->left_ = insert(tree->left_, node);
  } else {
    tree->right_ = insert(tree->right_, node);
  }
  sum(*tree);
  return tree;
}

finish_order_t::node_t* finish_order_t::erase(node_t* tree, const node_t& node) {
  if (tree == &node) return join(tree->left_, tree->right_);
  if (before(node, *tree)) {
    tree->left_ = erase(tree->left_, node);
  } else {
    tree->right_ = erase(tree->right_, node);
  }
  sum(*tree);
  return tree;
}

}  // namespace vx::io
