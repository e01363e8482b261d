// The temporary folders claimed on the event loop: a claim that finds the
// lock held alone waits on timers while the loop serves everything else,
// and a folder that cannot be claimed is tried again until it can.

#include "vx/channel/engine/local_files/temp_dir_claims.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/engine/local_files/lone_lock_holder.hpp"

namespace vx::channel::engine {
namespace {

using namespace std::chrono_literals;
using strings_t = std::vector<std::string>;

using test::lone_holder_t;

class TempDirClaims : public ::testing::Test {
protected:
  TempDirClaims() { std::ofstream(dir_.file("tmp-ABCDEF")) << "a live copy, or a killed daemon's"; }

  bool run_until(const std::function<bool()>& done)
  {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_one_for(10ms);
    }
    return true;
  }

  // Runs the loop until a timer set now for `span` has fired: each timer of
  // the claims due before it has run by then, whatever the load.
  bool run_past(std::chrono::milliseconds span)
  {
    boost::asio::steady_timer marker(io_, span);
    bool fired = false;
    marker.async_wait([&](const boost::system::error_code&) { fired = true; });
    return run_until([&] { return fired; });
  }

  std::string quoted() const { return "\"" + dir_.path() + "\""; }

  vx::test::log_lines_t log_;
  vx::test::temp_dir_t dir_;
  boost::asio::io_context io_;
  int changed_ = 0;
};

// While another process holds the lock alone, the claim returns at once and
// the folder is not used; everything else the loop has to do runs meanwhile.
// Once the lock is free the claim shares it and says so through `changed`.
TEST_F(TempDirClaims, a_claim_that_waits_for_the_lock_never_holds_the_loop)
{
  lone_holder_t lister(dir_.path());
  // Far longer than the test runs: the claim ends only when the lock is free.
  temp_dir_claims_t claims(io_, [this] { ++changed_; }, {3600s, 1ms, 3600s});
  claims.claim({dir_.path()});
  EXPECT_FALSE(claims.held(dir_.path()));
  EXPECT_TRUE(log_.lines.empty()) << "nothing is settled yet";

  // A handler posted now, a timer set now and one set later, past several of
  // the claim's own tries, all run while the claim waits.
  bool posted = false;
  bool timer_fired = false;
  boost::asio::post(io_, [&] { posted = true; });
  boost::asio::steady_timer timer(io_, 0ms);
  timer.async_wait([&](const boost::system::error_code&) { timer_fired = true; });
  boost::asio::steady_timer later(io_, 20ms);
  bool later_fired = false;
  later.async_wait([&](const boost::system::error_code&) { later_fired = true; });
  ASSERT_TRUE(run_until([&] { return posted && timer_fired && later_fired; }));
  EXPECT_FALSE(claims.held(dir_.path()));
  EXPECT_EQ(changed_, 0);
  EXPECT_TRUE(log_.lines.empty());

  lister.release();
  ASSERT_TRUE(run_until([&] { return changed_ > 0; }));
  EXPECT_EQ(changed_, 1);
  EXPECT_TRUE(claims.held(dir_.path()));
  // The lister had the folder: what is there may be its live files.
  EXPECT_EQ(log_.lines, strings_t{"Warning: ENGINE channel: temporary folder " + quoted() +
                                  " is in use by another daemon; leftover temporary files are not removed"});
  EXPECT_TRUE(std::filesystem::exists(dir_.file("tmp-ABCDEF")));
}

// A lock kept alone: the folder is refused with one Error, the tries that
// follow fail quietly, and once the lock is free the folder is claimed and
// cleaned without another call. Without a wait no claim is left waiting, so
// the lock is always let go between tries.
TEST_F(TempDirClaims, a_lock_kept_alone_refuses_the_folder_until_a_later_try_claims_it)
{
  lone_holder_t holder(dir_.path());
  temp_dir_claims_t claims(io_, [this] { ++changed_; }, {0ms, 1ms, 10ms});
  claims.claim({dir_.path()});
  EXPECT_EQ(log_.starting_with("Error: "),
            strings_t{"Error: ENGINE channel: Cannot use temporary folder " + quoted() +
                      ": another process kept its lock file locked for more than 0 ms; aux sessions and scans' "
                      "temporary files are refused there until it can be claimed, tried every 10 ms"});
  EXPECT_FALSE(claims.held(dir_.path()));
  // A later try that fails again says so only at Debug.
  ASSERT_TRUE(run_until([&] { return !log_.starting_with("Debug: ").empty(); }));
  EXPECT_FALSE(claims.held(dir_.path()));
  EXPECT_EQ(changed_, 0);

  holder.release();
  ASSERT_TRUE(run_until([&] { return claims.held(dir_.path()); }));
  EXPECT_EQ(changed_, 1);
  EXPECT_EQ(log_.starting_with("Error: ").size(), 1u);
  EXPECT_EQ(log_.starting_with("Notice: "),
            (strings_t{"Notice: ENGINE channel: using temporary folder " + quoted(),
                       "Notice: ENGINE channel: removed 1 leftover temporary files from " + quoted()}));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("tmp-ABCDEF")));
}

// Reloads that come again and again while a claim waits, as under a storm of
// SIGHUPs, do not put its end off: the folder is refused once the claim has
// waited its time, and the reloads that follow start claims of their own.
TEST_F(TempDirClaims, reloads_while_a_claim_waits_do_not_put_its_end_off)
{
  lone_holder_t holder(dir_.path());
  temp_dir_claims_t claims(io_, [this] { ++changed_; }, {50ms, 1ms, 3600s});
  claims.claim({dir_.path()});
  // A reload every 5 ms, ten within the wait, until the test ends.
  boost::asio::steady_timer reloads(io_);
  std::function<void()> reload_soon = [&] {
    reloads.expires_after(5ms);
    reloads.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      claims.claim({dir_.path()});
      reload_soon();
    });
  };
  reload_soon();
  ASSERT_TRUE(run_until([&] { return !log_.starting_with("Error: ").empty(); }));
  EXPECT_EQ(log_.starting_with("Error: ").front(),
            "Error: ENGINE channel: Cannot use temporary folder " + quoted() +
                ": another process kept its lock file locked for more than 50 ms; aux sessions and scans' "
                "temporary files are refused there until it can be claimed, tried every 3600 s");
  EXPECT_FALSE(claims.held(dir_.path()));
  reloads.cancel();
}

// What makes a claim settle, and what the claim of a folder that is not
// held any more does: each case settles or drops the waiting claim, and
// the folder's lock is free for another daemon afterwards unless held.
TEST_F(TempDirClaims, a_waiting_claim_ends_with_the_folder_or_the_channel)
{
  struct case_t {
    const char* name;
    std::function<void(temp_dir_claims_t& claims, lone_holder_t& holder, const std::string& other)> act;
    bool held;
  };
  const case_t cases[] = {
      {"the lock is let go", [](auto&, lone_holder_t& holder, const auto&) { holder.release(); }, true},
      {"the channel goes off", [](temp_dir_claims_t& claims, auto&, const auto&) { claims.clear(); }, false},
      {"the parts use another folder", [](temp_dir_claims_t& claims, auto&, const std::string& other) {
         claims.claim({other});
       },
       false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    vx::test::temp_dir_t folder;
    vx::test::temp_dir_t other;
    lone_holder_t holder(folder.path());
    changed_ = 0;
    temp_dir_claims_t claims(io_, [this] { ++changed_; }, {3600s, 1ms, 3600s});
    claims.claim({folder.path(), folder.path()});
    c.act(claims, holder, other.path());
    holder.release();
    // Settled when held; otherwise the claim is gone and its timer tries
    // nothing more, also long after the lock is free: a claim still waiting
    // would share it at its next try. Another claim of the folder now cleans
    // it at once.
    if (c.held) {
      ASSERT_TRUE(run_until([&] { return changed_ > 0; }));
    } else {
      ASSERT_TRUE(run_past(20ms));
    }
    EXPECT_EQ(claims.held(folder.path()), c.held);
    EXPECT_EQ(changed_, c.held ? 1 : 0);
    const temp_dir_claim_t next(folder.path());
    EXPECT_EQ(next.outcome(), c.held ? temp_dir_claim_t::outcome_t::in_use : temp_dir_claim_t::outcome_t::cleaned);
  }
}

}  // namespace
}  // namespace vx::channel::engine
