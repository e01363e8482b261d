#include "vx/link/peer_descriptors.hpp"

namespace vx::link {

peer_descriptors_t::hold_t::hold_t(std::shared_ptr<counts_t> counts, std::string source)
    : counts_(std::move(counts)), source_(std::move(source)) {
  ++counts_->of_source[source_];
  ++counts_->all;
}

peer_descriptors_t::hold_t& peer_descriptors_t::hold_t::operator=(hold_t&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    source_ = std::move(other.source_);
  }
  return *this;
}

void peer_descriptors_t::hold_t::release() {
  if (!counts_) return;
  const auto found = counts_->of_source.find(source_);
  if (found != counts_->of_source.end() && --found->second == 0) counts_->of_source.erase(found);
  --counts_->all;
  counts_.reset();
}

peer_descriptors_t::peer_descriptors_t() : counts_(std::make_shared<hold_t::counts_t>()) {}

peer_descriptors_t::hold_t peer_descriptors_t::take(const std::string& source) { return hold_t(counts_, source); }

std::size_t peer_descriptors_t::all() const noexcept { return counts_->all; }

std::size_t peer_descriptors_t::of_source(const std::string& source) const {
  const auto found = counts_->of_source.find(source);
  return found == counts_->of_source.end() ? 0 : found->second;
}

std::size_t peer_descriptors_t::sources() const noexcept { return counts_->of_source.size(); }

std::pair<std::string, std::size_t> peer_descriptors_t::most_other(const std::string& except) const {
  std::pair<std::string, std::size_t> most;
  for (const auto& [source, count] : counts_->of_source) {
    if (source != except && count > most.second) most = {source, count};
  }
  return most;
}

source_holdings_t peer_descriptors_t::holdings(const std::string& source) const {
  const std::size_t own = of_source(source);
  return {.of_source = own,
          .all = counts_->all,
          .most_of_another = most_other(source).second,
          .other_sources = sources() - (own > 0 ? 1 : 0)};
}

}  // namespace vx::link
