#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "io/send_account.hpp"
#include "share/party.hpp"

namespace vx::channel::engine {

// Where the parties' sessions count what they have waiting for the local
// engine: one account per party, nested in the node's. A party's account
// lives while one of its channels or any of its bytes does, also after every
// channel and link that sent them has gone, so that a peer that closes its
// links and opens new ones still holds what it sent. An account leaves the
// index as it goes, so that finding a party's costs a look-up however many
// parties came and went.
class engine_queues_t {
public:
  engine_queues_t() = default;
  engine_queues_t(const engine_queues_t&) = delete;
  engine_queues_t& operator=(const engine_queues_t&) = delete;

  // The account `party`'s bytes still count in, else a new one.
  std::shared_ptr<io::send_account_t> account(const share::party_t& party);

  // What all parties have waiting.
  std::uint64_t bytes() const noexcept { return total_->bytes(); }
  // Parties whose account lives.
  std::size_t parties() const noexcept { return index_->size(); }

private:
  using index_t = std::unordered_map<share::party_t, std::weak_ptr<io::send_account_t>>;

  std::shared_ptr<io::send_account_t> total_ = std::make_shared<io::send_account_t>();
  // Shared with the accounts' deleters, which may outlive this object in the
  // local engine's queue.
  std::shared_ptr<index_t> index_ = std::make_shared<index_t>();
};

}  // namespace vx::channel::engine
