#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "share/party.hpp"
#include "vx/link/source_share.hpp"

namespace vx::link {

// The descriptors peers hold here, counted by source (source_text): one for
// each handshake under way, each accepted link, and each file kept for a
// link's work (an aux file). What a source holds is weighed against the
// peers' part of the descriptor limit (peer_descriptor_share), so that no
// source keeps another out by holding every descriptor left.
class peer_descriptors_t {
public:
  // One descriptor held for a source until this goes; may outlive the count.
  class hold_t {
  public:
    hold_t() : source_(share::party_t::link(0)) {}
    ~hold_t() { release(); }
    hold_t(hold_t&& other) noexcept : counts_(std::move(other.counts_)), source_(other.source_) {}
    hold_t& operator=(hold_t&& other) noexcept;
    hold_t(const hold_t&) = delete;
    hold_t& operator=(const hold_t&) = delete;

    bool held() const noexcept { return counts_ != nullptr; }
    const share::party_t& source() const noexcept { return source_; }
    // Gives the descriptor back now.
    void release();

  private:
    friend class peer_descriptors_t;
    struct counts_t;
    hold_t(std::shared_ptr<counts_t> counts, share::party_t source);

    std::shared_ptr<counts_t> counts_;
    share::party_t source_;
  };

  peer_descriptors_t();

  // Counts one more descriptor for `source`, whatever the share says: the
  // caller decided with holdings() first.
  hold_t take(const share::party_t& source);

  std::size_t all() const noexcept;
  std::size_t of_source(const share::party_t& source) const;
  // Sources that hold any.
  std::size_t sources() const noexcept;
  // The source other than `except` that holds most, and how many; an empty
  // source and 0 when there is none.
  std::optional<std::pair<share::party_t, std::size_t>> most_other(const share::party_t& except) const;
  // The source that holds most among those `can_give_way` names (one with a
  // link or a handshake to close: a link this node opened counts here for
  // its files, and none of its own is ever closed), and how many.
  template <class Predicate>
  std::optional<std::pair<share::party_t, std::size_t>> most_of(Predicate can_give_way) const;
  // What the peers hold, as source_share_t weighs one more for `source`.
  source_holdings_t holdings(const share::party_t& source) const;

private:
  std::shared_ptr<hold_t::counts_t> counts_;
};

struct peer_descriptors_t::hold_t::counts_t {
  std::map<share::party_t, std::size_t> of_source;
  // The same ordered by count, so that the source holding most is found
  // without a walk over every source at each accept and file.
  std::set<std::pair<std::size_t, share::party_t>> by_count;
  std::size_t all = 0;

  void add(const share::party_t& source);
  void remove(const share::party_t& source);
};

template <class Predicate>
std::optional<std::pair<share::party_t, std::size_t>> peer_descriptors_t::most_of(Predicate can_give_way) const {
  for (auto it = counts_->by_count.rbegin(); it != counts_->by_count.rend(); ++it) {
    if (can_give_way(it->second)) return std::make_pair(it->second, it->first);
  }
  return std::nullopt;
}

}  // namespace vx::link
