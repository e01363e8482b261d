#pragma once

#include <cstddef>

namespace vx::link {

// Bounds on the links peers open to this node. An honest mesh holds one link
// per pair of nodes, two while both ends open one at once, and briefly one
// more while a failed link is still in use; but anyone who reaches the port
// with any RSA key can link, and every link can hold ENGINE sessions, aux
// files and channels of its own.
// Links one peer key may hold here: four times what a pair needs at worst.
// Counted by the key the peer proved, never by the node id it states, which
// anybody can state for any node.
inline constexpr std::size_t max_links_per_key = 8;
// Links peers may hold here in all: far more neighbours than a mesh gives a
// node, and as many as handshakes may be under way.
inline constexpr std::size_t max_accepted_links = 1024;

// Both ends of a pair opening at once, and a failed link still in use.
static_assert(max_links_per_key >= 3);
// One key never holds the whole table.
static_assert(max_links_per_key < max_accepted_links);

struct accepted_link_limits_t {
  std::size_t per_key = max_links_per_key;
  std::size_t total = max_accepted_links;
};

// Decides whether a link that finished its handshake is stored, from the
// links peers hold now. Pure: the caller counts.
class link_gate_t {
public:
  enum class verdict_t { admit, key_full, full };
  static constexpr std::size_t verdict_count = 3;

  explicit link_gate_t(const accepted_link_limits_t& limits = {}) : limits_(limits) {}

  // `links` are the accepted links stored, `links_of_key` those among them
  // whose peer proved the new link's key.
  verdict_t check(std::size_t links, std::size_t links_of_key) const;

  const accepted_link_limits_t& limits() const noexcept { return limits_; }

  // The reason a refused link is given in the log.
  static const char* describe(verdict_t verdict);

private:
  accepted_link_limits_t limits_;
};

}  // namespace vx::link
