#pragma once

// How long the daemon's loop keeps a local client waiting: local URL checks
// at a node that has no URL uplink, which its loop answers at once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/steady_timer.hpp>

#include "integration/peer_links.hpp"
#include "integration/process.hpp"
#include "url_check/url_check_client.hpp"  // testbed

namespace vx::test {

// Links whose connections end together end all their channels in one pass
// of their own loop. Sanitized, every free records a stack trace, and ending
// some 12,000 channels takes the daemon about a second whatever its own
// design: the round trips while many channels close are printed there, not
// checked.
inline constexpr bool closing_round_trips_checked = !address_sanitized;

// One check at a time, every 10 ms, on a thread of its own. Each round trip
// is measured twice: in wall time, which the machine's load stretches, and
// as the time the daemon's loop ran meanwhile, which it does not: a loop
// that holds a turn for a while runs that long before it answers, however
// busy the machine.
class local_pinger_t {
public:
  using clock_type = std::chrono::steady_clock;

  local_pinger_t(const std::string& socket, pid_t daemon) : daemon_(daemon)
  {
    thread_.post([this, socket] {
      try {
        client_.emplace(thread_.io(), socket);
      } catch (const std::exception&) {
        failed_ = true;
        return;
      }
      ping();
    });
  }

  ~local_pinger_t()
  {
    thread_.stop([this] {
      pause_.cancel();
      client_.reset();
    });
  }

  local_pinger_t(const local_pinger_t&) = delete;
  local_pinger_t& operator=(const local_pinger_t&) = delete;

  bool failed() const { return failed_; }
  std::size_t answered() const { return answered_; }

  // The slowest round trip since the last take, in seconds of wall time and
  // of the daemon's running; a check still unanswered counts for as long as
  // it has waited.
  struct worst_t {
    double wall = 0;
    double running = 0;
  };
  worst_t take_worst()
  {
    std::lock_guard lock(mutex_);
    worst_t worst = worst_;
    if (waiting_) {
      worst.wall = std::max(worst.wall, seconds_since(sent_));
      worst.running = std::max(worst.running, run_seconds(daemon_) - running_at_send_);
    }
    worst_ = {};
    return worst;
  }

private:
  static double seconds_since(clock_type::time_point from)
  {
    return std::chrono::duration<double>(clock_type::now() - from).count();
  }

  void ping()
  {
    {
      std::lock_guard lock(mutex_);
      running_at_send_ = run_seconds(daemon_);
      sent_ = clock_type::now();
      waiting_ = true;
    }
    client_->check({"http://ping.example/", {}, {}}, [this](const lq::UrlResult&) {
      {
        std::lock_guard lock(mutex_);
        worst_.wall = std::max(worst_.wall, seconds_since(sent_));
        worst_.running = std::max(worst_.running, run_seconds(daemon_) - running_at_send_);
        waiting_ = false;
      }
      ++answered_;
      pause_.expires_after(std::chrono::milliseconds(10));
      pause_.async_wait([this](const boost::system::error_code& error) {
        if (!error) ping();
      });
    });
  }

  const pid_t daemon_;
  peer_thread_t thread_;
  boost::asio::steady_timer pause_{thread_.io()};
  std::optional<vx::testbed::url_check_client_t> client_;
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> answered_{0};
  std::mutex mutex_;
  clock_type::time_point sent_;
  double running_at_send_ = 0;
  bool waiting_ = false;
  worst_t worst_;
};

}  // namespace vx::test
