/*
 * Takes the smallest room left under three bounds and names the bound that sets it.
 */
#include "vx/channel/file/interest_room.hpp"

namespace vx::channel::file {

namespace {

// Past the bound the unsigned subtraction would wrap to a huge room, hence 0.
std::size_t left(std::size_t used, std::size_t bound) { return used < bound ? bound - used : 0; }

}  // namespace

interest_room_t interest_room(std::size_t client_interests, std::size_t link_interests, std::size_t node_interests,
                              const interest_limits_t& limits)
{
  interest_room_t room{left(client_interests, limits.client), interest_bound_t::client};
  // On a tie the earlier bound stays: 5 left for both client and link names client.
  if (const std::size_t link = left(link_interests, limits.link); link < room.files) room = {link, interest_bound_t::link};
  if (const std::size_t node = left(node_interests, limits.node); node < room.files) room = {node, interest_bound_t::node};
  return room;
}

}  // namespace vx::channel::file
