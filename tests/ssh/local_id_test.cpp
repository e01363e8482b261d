#include "ssh/local_id.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/log_capture.hpp"  // tests/ssh

namespace zt::ssh::util {
namespace {

// A script of allocations ("+" names a handle) and releases ("-" a name),
// with the ids the allocations must give and the allocator's state at the end.
struct case_t {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::uint32_t> ids;
  std::uint32_t next;
  std::set<std::uint32_t> freed;
};

const case_t cases[] = {
    {"fresh ids count up", {"+a", "+b", "+c"}, {0, 1, 2}, 3, {}},
    {"a hole is filled first", {"+a", "+b", "+c", "-b", "+d"}, {0, 1, 2, 1}, 3, {}},
    {"the smallest hole first", {"+a", "+b", "+c", "+d", "-c", "-a", "+e", "+f"}, {0, 1, 2, 3, 0, 2}, 4, {}},
    {"freeing the top shrinks", {"+a", "+b", "+c", "-c"}, {0, 1, 2}, 2, {}},
    {"freeing 2, 1, 0 returns to the start", {"+a", "+b", "+c", "-c", "-b", "-a"}, {0, 1, 2}, 0, {}},
    {"freeing 0, 1, 2 returns to the start", {"+a", "+b", "+c", "-a", "-b", "-c"}, {0, 1, 2}, 0, {}},
    {"holes below the top collapse with it", {"+a", "+b", "+c", "+d", "-b", "-c", "-d"}, {0, 1, 2, 3}, 1, {}},
    {"a hole stays while the top is used", {"+a", "+b", "+c", "-a", "-b"}, {0, 1, 2}, 3, {0, 1}},
};

TEST(local_id_allocator, scripted_cases) {
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    local_id_allocator_t allocator;
    std::map<std::string, local_id_t> handles;
    std::vector<std::uint32_t> ids;
    for (const std::string& step : c.steps) {
      const std::string name = step.substr(1);
      if (step[0] == '+') {
        local_id_t id = allocator.allocate();
        ASSERT_TRUE(id.valid());
        ids.push_back(id.value());
        handles[name] = std::move(id);
      } else {
        handles.erase(name);
      }
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(allocator.next_id(), c.next);
    EXPECT_EQ(allocator.freed(), c.freed);
  }
}

TEST(local_id_allocator, moved_handle_frees_once) {
  local_id_allocator_t allocator;
  local_id_t a = allocator.allocate();
  local_id_t b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_TRUE(b.valid());
  EXPECT_EQ(b.value(), 0u);
  {
    local_id_t c(std::move(b));
    EXPECT_EQ(allocator.next_id(), 1u);
  }
  EXPECT_EQ(allocator.next_id(), 0u);
  EXPECT_TRUE(allocator.freed().empty());
}

TEST(local_id_allocator, move_assignment_frees_the_old_id) {
  local_id_allocator_t allocator;
  local_id_t a = allocator.allocate();
  local_id_t b = allocator.allocate();
  a = std::move(b);  // id 0 goes back
  EXPECT_EQ(a.value(), 1u);
  EXPECT_EQ(allocator.freed(), std::set<std::uint32_t>{0});
  a = local_id_t();
  EXPECT_EQ(allocator.next_id(), 0u);
  EXPECT_TRUE(allocator.freed().empty());
}

TEST(local_id_allocator, limit_refuses_once_every_id_is_in_use) {
  local_id_allocator_t allocator(2);
  local_id_t a = allocator.allocate();
  local_id_t b = allocator.allocate();
  EXPECT_FALSE(allocator.allocate().valid());
  b = local_id_t();
  local_id_t c = allocator.allocate();
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(c.value(), 1u);
}

TEST(local_id_allocator, lowered_limit_keeps_freed_ids_above_it_unused) {
  local_id_allocator_t allocator;
  local_id_t a = allocator.allocate();
  local_id_t b = allocator.allocate();
  local_id_t c = allocator.allocate();
  b = local_id_t();
  allocator.set_limit(1);
  EXPECT_FALSE(allocator.allocate().valid());
  a = local_id_t();
  local_id_t d = allocator.allocate();
  ASSERT_TRUE(d.valid());
  EXPECT_EQ(d.value(), 0u);
}

TEST(local_id_allocator, logs_allocation_and_release) {
  test::log_capture_t capture(log_connection, 2);
  local_id_allocator_t allocator;
  { local_id_t a = allocator.allocate(); }
  EXPECT_EQ(capture.lines, (std::vector<std::string>{"Connection: allocating new local channel ID: 0",
                                                     "Connection: freeing local channel ID: 0"}));
}

}  // namespace
}  // namespace zt::ssh::util
