/*
 * Counts bytes along a chain of accounts and ties each count to a move-only hold. A hold's bytes
 * are added when it is made, and taken off the same chain when it is destroyed or assigned over.
 */
#include "io/send_account.hpp"

#include <utility>

namespace vx::io {

send_account_t::hold_t send_account_t::hold(std::uint64_t bytes) {
  add(bytes);
  return hold_t(shared_from_this(), bytes);
}

void send_account_t::add(std::uint64_t bytes) noexcept {
  for (send_account_t* account = this; account != nullptr; account = account->total_.get()) account->bytes_ += bytes;
}

void send_account_t::remove(std::uint64_t bytes) noexcept {
  for (send_account_t* account = this; account != nullptr; account = account->total_.get()) account->bytes_ -= bytes;
}

send_account_t::hold_t::hold_t(std::shared_ptr<send_account_t> account, std::uint64_t bytes) noexcept
    : account_(std::move(account)), bytes_(bytes) {}

// The source is left with no account, so its destructor takes nothing off.
send_account_t::hold_t::hold_t(hold_t&& other) noexcept
    : account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0)) {}

send_account_t::hold_t& send_account_t::hold_t::operator=(hold_t&& other) noexcept {
  // A self-move would otherwise give back bytes still waiting.
  if (this != &other) {
    release();
    account_ = std::move(other.account_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

send_account_t::hold_t::~hold_t() { release(); }

void send_account_t::hold_t::release() noexcept {
  // Comes before the reset, which may destroy the account.
  if (account_) account_->remove(bytes_);
  account_.reset();
  bytes_ = 0;
}

}  // namespace vx::io
