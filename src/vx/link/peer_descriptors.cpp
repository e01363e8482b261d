#include "vx/link/peer_descriptors.hpp"

namespace vx::link {

peer_descriptors_t::hold_t::hold_t(std::shared_ptr<counts_t> counts, share::party_t source)
    : counts_(std::move(counts)), source_(source) {
  counts_->add(source_);
}

void peer_descriptors_t::hold_t::counts_t::add(const share::party_t& source) {
  std::size_t& count = of_source[source];
  if (count > 0) by_count.erase({count, source});
  ++count;
  by_count.emplace(count, source);
  ++all;
}

void peer_descriptors_t::hold_t::counts_t::remove(const share::party_t& source) {
  const auto found = of_source.find(source);
  if (found == of_source.end()) return;
  by_count.erase({found->second, source});
  if (--found->second == 0)
    of_source.erase(found);
  else
    by_count.emplace(found->second, source);
  --all;
}

peer_descriptors_t::hold_t& peer_descriptors_t::hold_t::operator=(hold_t&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    source_ = other.source_;
  }
  return *this;
}

void peer_descriptors_t::hold_t::release() {
  if (!counts_) return;
  counts_->remove(source_);
  counts_.reset();
}

peer_descriptors_t::peer_descriptors_t() : counts_(std::make_shared<hold_t::counts_t>()) {}

peer_descriptors_t::hold_t peer_descriptors_t::take(const share::party_t& source) { return hold_t(counts_, source); }

std::size_t peer_descriptors_t::all() const noexcept { return counts_->all; }

std::size_t peer_descriptors_t::of_source(const share::party_t& source) const {
  const auto found = counts_->of_source.find(source);
  return found == counts_->of_source.end() ? 0 : found->second;
}

std::size_t peer_descriptors_t::sources() const noexcept { return counts_->of_source.size(); }

std::optional<std::pair<share::party_t, std::size_t>> peer_descriptors_t::most_other(const share::party_t& except) const {
  // At most two steps from the top: the asking source's own entry is one.
  for (auto it = counts_->by_count.rbegin(); it != counts_->by_count.rend(); ++it) {
    if (it->second != except) return std::make_pair(it->second, it->first);
  }
  return std::nullopt;
}

source_holdings_t peer_descriptors_t::holdings(const share::party_t& source) const {
  const std::size_t own = of_source(source);
  return {.of_source = own,
          .all = counts_->all,
          .most_of_another = most_other(source) ? most_other(source)->second : 0,
          .other_sources = sources() - (own > 0 ? 1 : 0)};
}

}  // namespace vx::link
