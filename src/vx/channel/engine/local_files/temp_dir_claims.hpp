#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io/callback_wrapper.hpp"
#include "vx/channel/engine/local_files/leftovers.hpp"

namespace vx::channel::engine {

struct temp_dir_claim_timing_t {
  std::chrono::milliseconds lock_wait = temp_dir_lock_wait;
  std::chrono::milliseconds lock_retry = temp_dir_lock_retry;
  std::chrono::milliseconds claim_retry = temp_dir_claim_retry;
};

// The temporary folders the ENGINE channel's parts use, claimed on the event
// loop without ever holding it: a claim that finds the lock held alone by
// another daemon is tried again by a timer until `lock_wait` has passed, and
// a folder that cannot be claimed is tried again every `claim_retry`. A
// folder is to be used only while held(); `changed` is called (never from
// within claim()) after a timer's try has settled a claim, so that the owner
// asks again. Every folder claimed stays claimed until clear(): files of
// ours may still be live in it.
class temp_dir_claims_t : public util::callback_wrapper_t {
public:
  temp_dir_claims_t(boost::asio::io_context& io, std::function<void()> changed, temp_dir_claim_timing_t timing = {});

  // The folders the parts use now; each not claimed yet is tried at once,
  // and a failure is said at Error, now or once the claim has waited.
  void claim(const std::vector<std::string>& folders);
  bool held(const std::string& folder) const;
  // Releases every folder and stops trying.
  void clear();

private:
  struct entry_t {
    explicit entry_t(const std::string& folder) : claim(folder) {}

    temp_dir_claim_t claim;
    std::chrono::steady_clock::time_point give_up_at;
    // Made by a try of our own after a failure that was said: its failure
    // is said quietly, its success is.
    bool retry = false;
  };

  void try_claim(const std::string& folder, bool retry);
  // Says what came of a claim that is no longer waiting; an unusable one
  // ends there.
  void settle(std::map<std::string, entry_t>::iterator entry);
  void on_lock_retry();
  void on_claim_retry();
  void arm_timers();
  bool refused(const std::string& folder) const;

  std::function<void()> changed_;
  temp_dir_claim_timing_t timing_;
  std::vector<std::string> wanted_;
  // Held and waiting claims, by folder.
  std::map<std::string, entry_t> claims_;
  boost::asio::steady_timer lock_retry_;
  bool lock_retry_armed_ = false;
  boost::asio::steady_timer claim_retry_;
  bool claim_retry_armed_ = false;
};

}  // namespace vx::channel::engine
