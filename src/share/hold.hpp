#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "share/holders.hpp"
#include "share/party.hpp"

namespace vx::share {

// One unit of a pool counted for a party until the hold goes (a descriptor,
// a channel): taken as the work starts, given back as it ends, whatever ends
// it. It keeps the index alive, so a hold may outlive the pool that counted
// it. With a member, the unit is also one its party may be asked to give up
// for a party below its share, until it is released or the member is gone.
template <class Member>
class hold_t {
public:
  hold_t() = default;
  // Counts one for `party` at once: the caller decided first.
  hold_t(std::shared_ptr<holders_t<Member>> holders, const party_t& party)
      : holders_(std::move(holders)), party_(party) {
    holders_->add(party);
  }
  ~hold_t() { release(); }
  hold_t(hold_t&& other) noexcept
      : holders_(std::move(other.holders_)), party_(other.party_), member_(std::move(other.member_)) {
    other.member_.reset();
  }
  hold_t& operator=(hold_t&& other) noexcept {
    if (this != &other) {
      release();
      holders_ = std::move(other.holders_);
      party_ = other.party_;
      member_ = std::move(other.member_);
      other.member_.reset();
    }
    return *this;
  }
  hold_t(const hold_t&) = delete;
  hold_t& operator=(const hold_t&) = delete;

  bool held() const noexcept { return holders_ != nullptr; }

  // From now on `member`, of that order among the party's (the greatest the
  // newest), is what the party gives up for this unit. Only while held.
  void join(std::uint64_t order, Member& member) {
    member_gone();
    member_ = holders_->join(*party_, order, member);
  }
  // The member may no longer be given up (it failed, it is closing); the
  // unit stays counted.
  void member_gone() {
    if (!member_) return;
    holders_->leave(*member_);
    member_.reset();
  }
  // Gives the unit back now.
  void release() {
    if (!holders_) return;
    member_gone();
    holders_->remove(*party_);
    holders_.reset();
  }

private:
  std::shared_ptr<holders_t<Member>> holders_;
  std::optional<party_t> party_;
  std::optional<typename holders_t<Member>::position_t> member_;
};

}  // namespace vx::share
