#pragma once

#include <cstdint>
#include <memory>

namespace vx::io {

// What a message waiting to be written to a local service costs beyond its
// own bytes: its entry in the connection's queue, its completion and its
// hold, each an allocation of its own, some 200 bytes in all. Counted with
// every message, so that a flood of messages of a few bytes each costs the
// node no more than it counts.
inline constexpr std::uint64_t queued_message_overhead = 256;

// What a message of `bytes` counts while it waits.
constexpr std::uint64_t queued_message_cost(std::uint64_t bytes) { return bytes + queued_message_overhead; }

// The bytes one party has waiting to be written to a local service: queued
// on the service's connection until written, or kept by a caller until a
// connection comes. Accounts nest, so that a party's bytes count in the
// total of all parties as well. A hold gives its bytes back when it goes,
// whichever way they leave (written, or dropped with the connection): a
// count never outlives what it counts, and an account lives while any of its
// bytes wait.
class send_account_t : public std::enable_shared_from_this<send_account_t> {
public:
  class hold_t;

  explicit send_account_t(std::shared_ptr<send_account_t> total = nullptr) : total_(std::move(total)) {}

  send_account_t(const send_account_t&) = delete;
  send_account_t& operator=(const send_account_t&) = delete;

  std::uint64_t bytes() const noexcept { return bytes_; }

  // Counts `bytes` here and in every total above until the hold goes. The
  // account must be owned by a shared_ptr.
  hold_t hold(std::uint64_t bytes);

private:
  void add(std::uint64_t bytes) noexcept;
  void remove(std::uint64_t bytes) noexcept;

  std::shared_ptr<send_account_t> total_;
  std::uint64_t bytes_ = 0;
};

class send_account_t::hold_t {
public:
  hold_t() = default;
  hold_t(hold_t&& other) noexcept;
  hold_t& operator=(hold_t&& other) noexcept;
  ~hold_t();

  std::uint64_t bytes() const noexcept { return bytes_; }

private:
  friend class send_account_t;
  hold_t(std::shared_ptr<send_account_t> account, std::uint64_t bytes) noexcept;
  void release() noexcept;

  std::shared_ptr<send_account_t> account_;
  std::uint64_t bytes_ = 0;
};

}  // namespace vx::io
