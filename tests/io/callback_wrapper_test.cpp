/*
 * Checks that a handler made by an owner's `wrap` runs only as long as the owner has neither been
 * destroyed nor dropped it. Tests keep handlers beyond the drop, move or destruction of their
 * owner, and a counter captured by reference shows whether a call got through.
 */
#include "io/callback_wrapper.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// An owner that can drop its handlers, as the acceptor and the link do.
struct owner_t : vx::util::callback_wrapper_t {
  using callback_wrapper_t::callback_wrapper_t;
  void drop() { drop_handlers(); }
};

TEST(callback_wrapper, handler_of_destroyed_owner_does_nothing) {
  int calls = 0;
  std::function<void()> handler;
  {
    owner_t owner;
    handler = owner.wrap([&calls] { ++calls; });
    handler();
    EXPECT_EQ(calls, 1);
  }
  handler();
  EXPECT_EQ(calls, 1);
}

TEST(callback_wrapper, dropping_stops_old_handlers_and_new_ones_run) {
  owner_t owner;
  int a = 0, b = 0;
  auto handler_a = owner.wrap([&a] { ++a; });
  owner.drop();
  auto handler_b = owner.wrap([&b] { ++b; });
  handler_a();
  handler_b();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

TEST(callback_wrapper, copies_share_one_flag) {
  int calls = 0;
  auto owner = std::make_unique<owner_t>();
  auto first = owner->wrap([&calls] { ++calls; });
  auto second = first;
  // The conversion to std::function stores one more copy of the handler, and the single reset of
  // the owner below must silence that copy too.
  std::function<void()> third = second;
  first();
  second();
  third();
  EXPECT_EQ(calls, 3);
  owner.reset();
  first();
  second();
  third();
  EXPECT_EQ(calls, 3);
}

TEST(callback_wrapper, forwards_arguments_unchanged_and_ignores_the_result) {
  owner_t owner;
  std::unique_ptr<std::string> seen;
  std::string* address = nullptr;
  auto handler = owner.wrap([&](std::unique_ptr<std::string> text, int& out) {
    seen = std::move(text);
    out = 7;
    return 42;
  });
  auto text = std::make_unique<std::string>("moved");
  // Taken before the move, so that equal pointers afterwards prove that the same string arrived
  // and not a copy.
  address = text.get();
  int out = 0;
  // decltype does not evaluate the call, so `text` is still full for the real call below.
  static_assert(std::is_void_v<decltype(handler(std::move(text), out))>);
  handler(std::move(text), out);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen.get(), address);
  EXPECT_EQ(out, 7);
}

TEST(callback_wrapper, moved_object_carries_the_handlers_on) {
  int calls = 0;
  std::optional<owner_t> source(std::in_place);
  auto handler = source->wrap([&calls] { ++calls; });
  std::optional<owner_t> target(std::in_place, std::move(*source));
  // Wrapped from the moved-from source, so it stops with the source, while `handler`, wrapped
  // before the move, runs until `target` is reset. The step of 10 tells them apart: a wrong run
  // would leave 11, not 1.
  auto from_source = source->wrap([&calls] { calls += 10; });
  source.reset();
  handler();
  EXPECT_EQ(calls, 1);
  from_source();
  EXPECT_EQ(calls, 1);
  target.reset();
  handler();
  EXPECT_EQ(calls, 1);
}

TEST(callback_wrapper, owner_that_never_wrapped_is_destroyed_quietly) {
  auto owner = std::make_unique<owner_t>();
  owner.reset();
  SUCCEED();
}

}  // namespace
