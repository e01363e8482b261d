/*
 * Finds a party's live account through a weak index entry or makes a new one, whose deleter takes
 * the entry out again.
 */
#include "vx/channel/engine/serving/engine_queues.hpp"

namespace vx::channel::engine {

std::shared_ptr<io::send_account_t> engine_queues_t::account(const share::party_t& party) {
  std::weak_ptr<io::send_account_t>& known = (*index_)[party];
  if (auto account = known.lock()) return account;
  const auto forget = [index = std::weak_ptr<index_t>(index_), party](io::send_account_t* gone) {
    delete gone;
    if (const auto kept = index.lock()) {
      const auto found = kept->find(party);
      // Only an expired entry is erased, so one that already refers to a newer account of the
      // party stays.
      if (found != kept->end() && found->second.expired()) kept->erase(found);
    }
  };
  std::shared_ptr<io::send_account_t> account(new io::send_account_t(total_), forget);
  known = account;
  return account;
}

}  // namespace vx::channel::engine
