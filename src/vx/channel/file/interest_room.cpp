#include "vx/channel/file/interest_room.hpp"

namespace vx::channel::file {

interest_room_t interest_room(std::size_t client_interests, std::size_t link_interests,
                              const interest_limits_t& limits)
{
  const std::size_t client = client_interests < limits.client ? limits.client - client_interests : 0;
  const std::size_t link = link_interests < limits.link ? limits.link - link_interests : 0;
  if (client <= link) return {client, interest_bound_t::client};
  return {link, interest_bound_t::link};
}

}  // namespace vx::channel::file
