#include "vx/link/link_gate.hpp"

namespace vx::link {

link_gate_t::verdict_t link_gate_t::check(std::size_t links, std::size_t links_of_key) const {
  // The key's own bound first: one key past it is told so, even when the
  // whole table is full too.
  if (links_of_key >= limits_.per_key) return verdict_t::key_full;
  if (links >= limits_.total) return verdict_t::full;
  return verdict_t::admit;
}

const char* link_gate_t::describe(verdict_t verdict) {
  switch (verdict) {
    case verdict_t::admit:
      return "admitted";
    case verdict_t::key_full:
      return "its key holds as many links as it may";
    case verdict_t::full:
      return "peers hold as many links as they may";
  }
  return "refused";
}

}  // namespace vx::link
