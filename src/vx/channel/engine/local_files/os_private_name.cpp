/*
 * Draws random names and hands them to the caller's callback until one is placed. No name is
 * tested beforehand: the callback's EEXIST alone tells that one is taken.
 */
#include "vx/channel/engine/local_files/os_private_name.hpp"

#include <cerrno>
#include <cstddef>

#include <sys/random.h>

namespace vx::channel::engine::os {

namespace {

// A fresh private name; empty with errno set when the random source fails.
std::string fresh_name() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  static_assert(sizeof letters - 1 == 64);
  unsigned char random[8];
  for (std::size_t got = 0; got < sizeof random;) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  std::string name(private_name_prefix);
  // 256 is a multiple of 64, so each letter is equally likely; byte 200 gives index 8, the letter
  // 'i'.
  for (const unsigned char byte : random) name += letters[byte % 64];
  return name;
}

}  // namespace

private_name_t take_private_name(const std::function<int(const std::string& name)>& place) {
  for (int i = 0; i < private_name_tries; ++i) {
    std::string candidate = fresh_name();
    if (candidate.empty()) return {{}, errno};
    const int error = place(candidate);
    if (error == 0) return {std::move(candidate), 0};
    // Another name would not cure any other error, so the tries end here.
    if (error != EEXIST) return {{}, error};
  }
  return {{}, EEXIST};
}

}  // namespace vx::channel::engine::os
