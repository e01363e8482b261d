/*
 * Checks the search for a free private name with a callback that records each name offered and
 * answers 0 or an errno in place of a real attempt.
 */
#include "vx/channel/engine/local_files/os_private_name.hpp"

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::channel::engine::os {
namespace {

// A name taken means another name; any other failure ends the search.
TEST(os_private_name, tries_fresh_names_while_they_are_taken) {
  struct case_t {
    std::string name;
    // What each try answers; tries past the list answer 0.
    std::vector<int> answers;
    int tries;
    int error;
  };
  const std::vector<case_t> cases = {
      {"the first name is free", {}, 1, 0},
      {"two names taken", {EEXIST, EEXIST}, 3, 0},
      {"every name taken", std::vector<int>(private_name_tries, EEXIST), private_name_tries, EEXIST},
      {"another failure", {EEXIST, EXDEV}, 2, EXDEV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tried;
    const auto taken = take_private_name([&](const std::string& name) {
      tried.push_back(name);
      // The name is already recorded, so this try's answer is at size - 1. With two EEXIST
      // answers, the third try is past the list, gets 0 and ends the search.
      return tried.size() <= c.answers.size() ? c.answers[tried.size() - 1] : 0;
    });
    EXPECT_EQ(static_cast<int>(tried.size()), c.tries);
    EXPECT_EQ(taken.error, c.error);
    // A failed search hands back an empty name, not the last one tried.
    EXPECT_EQ(taken.name, c.error == 0 ? tried.back() : "");
    for (const auto& name : tried) {
      EXPECT_EQ(name.rfind(private_name_prefix, 0), 0u) << name;
      EXPECT_EQ(name.size(), private_name_prefix.size() + 8) << name;
      EXPECT_EQ(name.find('/'), std::string::npos) << name;
    }
    // A set drops duplicates, so a repeated name would make it smaller than the list.
    EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()).size(), tried.size()) << "each try a fresh name";
  }
}

}  // namespace
}  // namespace vx::channel::engine::os
