#include "vx/channel/file/interest_room.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vx::channel::file;

TEST(interest_room, the_smallest_room_of_the_client_its_link_and_the_node_and_the_bound_that_sets_it)
{
  struct case_t {
    std::size_t client;
    std::size_t link;
    std::size_t node;
    std::size_t files;
    interest_bound_t bound;
  };
  const interest_limits_t limits{4, 10, 30};
  const case_t cases[] = {
      {0, 0, 0, 4, interest_bound_t::client},
      {3, 3, 3, 1, interest_bound_t::client},
      {4, 4, 4, 0, interest_bound_t::client},
      // Past a bound (a smaller limit than the client holds): no room, no wrap.
      {9, 9, 9, 0, interest_bound_t::client},
      {0, 7, 7, 3, interest_bound_t::link},
      {1, 9, 9, 1, interest_bound_t::link},
      // Several leave the same: the narrowest is named.
      {3, 9, 9, 1, interest_bound_t::client},
      {0, 9, 29, 1, interest_bound_t::link},
      {0, 9, 9, 1, interest_bound_t::link},
      {0, 10, 10, 0, interest_bound_t::link},
      {0, 20, 20, 0, interest_bound_t::link},
      {4, 20, 20, 0, interest_bound_t::client},
      // Other links and local clients fill the node.
      {0, 0, 28, 2, interest_bound_t::node},
      {0, 8, 29, 1, interest_bound_t::node},
      {0, 0, 30, 0, interest_bound_t::node},
      {0, 0, 90, 0, interest_bound_t::node},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.client) + " of the client, " + std::to_string(c.link) + " of the link, " +
                 std::to_string(c.node) + " of the node");
    const auto room = interest_room(c.client, c.link, c.node, limits);
    EXPECT_EQ(room.files, c.files);
    EXPECT_EQ(room.bound, c.bound);
  }
  // The bounds in use leave a client alone on its link and node the client's bound.
  EXPECT_LT(max_client_interests, max_link_interests);
  EXPECT_LT(max_link_interests, max_node_interests);
  EXPECT_EQ(interest_room(0, 0, 0, {}).files, max_client_interests);
}

}  // namespace
