#include "vx/channel/file/interest_room.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vx::channel::file;

TEST(interest_room, the_smaller_room_of_the_client_and_its_link_and_the_bound_that_sets_it)
{
  struct case_t {
    std::size_t client;
    std::size_t link;
    std::size_t files;
    interest_bound_t bound;
  };
  const interest_limits_t limits{4, 10};
  const case_t cases[] = {
      {0, 0, 4, interest_bound_t::client},
      {3, 3, 1, interest_bound_t::client},
      {4, 4, 0, interest_bound_t::client},
      // Past a bound (a smaller limit than the client holds): no room, no wrap.
      {9, 9, 0, interest_bound_t::client},
      {0, 7, 3, interest_bound_t::link},
      {1, 9, 1, interest_bound_t::link},
      // Both leave the same: the client's own is named.
      {3, 9, 1, interest_bound_t::client},
      {0, 9, 1, interest_bound_t::link},
      {0, 10, 0, interest_bound_t::link},
      {0, 20, 0, interest_bound_t::link},
      {4, 20, 0, interest_bound_t::client},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.client) + " of the client, " + std::to_string(c.link) + " of the link");
    const auto room = interest_room(c.client, c.link, limits);
    EXPECT_EQ(room.files, c.files);
    EXPECT_EQ(room.bound, c.bound);
  }
  // The bounds in use leave a client alone on its link the client's bound.
  EXPECT_LT(max_client_interests, max_link_interests);
  EXPECT_EQ(interest_room(0, 0, {}).files, max_client_interests);
}

}  // namespace
