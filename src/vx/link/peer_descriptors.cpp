#include "vx/link/peer_descriptors.hpp"

#include <utility>

namespace vx::link {

peer_descriptors_t::hold_t::hold_t(std::shared_ptr<holders_t> holders, const share::party_t& party)
    : holders_(std::move(holders)), party_(party) {
  holders_->add(party);
}

peer_descriptors_t::hold_t::hold_t(hold_t&& other) noexcept
    : holders_(std::move(other.holders_)), party_(other.party_), closable_(std::move(other.closable_)) {
  other.closable_.reset();
}

peer_descriptors_t::hold_t& peer_descriptors_t::hold_t::operator=(hold_t&& other) noexcept {
  if (this != &other) {
    release();
    holders_ = std::move(other.holders_);
    party_ = other.party_;
    closable_ = std::move(other.closable_);
    other.closable_.reset();
  }
  return *this;
}

void peer_descriptors_t::hold_t::closable_gone() {
  if (!closable_) return;
  holders_->leave(*closable_);
  closable_.reset();
}

void peer_descriptors_t::hold_t::release() {
  if (!holders_) return;
  closable_gone();
  holders_->remove(*party_);
  holders_.reset();
}

peer_descriptors_t::hold_t peer_descriptors_t::take(const share::party_t& party) { return hold_t(holders_, party); }

peer_descriptors_t::hold_t peer_descriptors_t::take(const share::party_t& party, closable_t& closable,
                                                    std::uint64_t order) {
  hold_t hold(holders_, party);
  hold.closable_ = holders_->join(party, order, closable);
  return hold;
}

}  // namespace vx::link
