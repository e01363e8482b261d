#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vx::channel::engine::os {

// How the private names begin that an act moves a file to, to check it
// there, and that a copy comes in under. A daemon stopped in the middle of
// an act may leave a file under such a name.
inline constexpr std::string_view private_name_prefix = ".vx-engine-act-";
// Private names tried, one after another when each is taken.
inline constexpr int private_name_tries = 8;

// A private name something was put under, or why nothing was.
struct private_name_t {
  // Empty when nothing was put anywhere.
  std::string name;
  // An errno value when `name` is empty.
  int error = 0;
};

// Puts something under a fresh private name: `place` tries one name and
// returns 0 or an errno value, EEXIST for a name taken, which makes it try
// the next. The names come from the system's random source, so that a
// watcher cannot tell them in advance.
private_name_t take_private_name(const std::function<int(const std::string& name)>& place);

}  // namespace vx::channel::engine::os
